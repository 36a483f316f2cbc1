// What the dashboard reads out of the server's answers: the problems that
// need the owner's attention, the figures of the overview's tiles and
// gauges, and a stream's position. Pure functions: the tests import them
// directly.
import { bytes, clock } from './formats.js';

// At most one problem per library, then the server's own.
export function collectProblems(system, libraries) {
  const problems = [];
  for (const l of libraries ?? []) {
    const scan = l.last_scan;
    const unreadable = scan?.report?.unreadable ?? 0;
    if (l.problem) {
      problems.push({ title: `Quillmar can't open ${l.name}`, text: `${l.path}: ${l.problem}.`, fix: l.fix ?? null });
    } else if (scan?.error) {
      problems.push({ title: `The last scan of ${l.name} failed`, text: scan.error, fix: null });
    } else if (unreadable) {
      const example = scan.report.unreadable_examples?.[0] ?? '';
      problems.push({
        title: `Some of ${l.name} couldn't be read`,
        text: `${unreadable} folders or files, like ${example}.`,
        fix: system?.install === 'native' ? `Give Quillmar access by running this on the server: sudo quillmar grant "${l.path}"` : null,
      });
    }
  }
  if (system && !system.host?.ffmpeg) {
    problems.push({
      title: "FFmpeg isn't installed",
      text: "Quillmar uses it to read what's in each file, like length, resolution and audio. Install the ffmpeg package on the server, then scan your libraries again.",
      fix: null,
    });
  }
  if (system?.relay_enabled && system.linked && !system.relay_connected) {
    problems.push({
      title: "Can't reach the Quillmar relay",
      text: "Apps away from home can't reach this server until it reconnects. It keeps trying; check the server's internet connection if this lasts.",
      fix: null,
    });
  }
  return problems;
}

// The distinct names of the people watching, in order of first appearance.
export function watchers(streams) {
  const names = [];
  for (const s of streams ?? []) if (!names.includes(s.username)) names.push(s.username);
  return names.join(', ') || 'Nobody right now';
}

export const remoteAccess = (system) => (system.relay_enabled ? (system.relay_connected ? 'On' : 'Connecting') : 'Off');

// Where a stream plays, as the stream row says it.
export const whereFrom = (stream) => (stream.away ? (stream.via_relay ? 'away, through the relay' : 'away') : 'at home');

// The overview's gauges: text, the fraction of the meter and its label. A
// gauge whose figures are missing, or whose denominator is 0, is left out
// rather than drawn as NaN or Infinity.
export function gauges(system) {
  const host = system?.host ?? {};
  const out = [];
  const load = Array.isArray(host.load) ? host.load[0] : null;
  if (Number.isFinite(load) && host.cpus > 0) {
    const fraction = load / host.cpus;
    out.push({ text: `CPU load ${Math.round(fraction * 100)}% of ${host.cpus} cores`, fraction, label: 'CPU load' });
  }
  if (host.memory_total_bytes > 0) {
    const used = host.memory_total_bytes - (host.memory_available_bytes ?? 0);
    out.push({ text: `Memory ${bytes(used)} of ${bytes(host.memory_total_bytes)}`, fraction: used / host.memory_total_bytes, label: 'Memory used' });
  }
  const space = system?.data_space;
  if (space && space.total_bytes > 0) {
    out.push({
      text: `Data drive ${bytes(space.free_bytes)} free`,
      fraction: (space.total_bytes - space.free_bytes) / space.total_bytes,
      label: 'Data drive used',
    });
  }
  return out;
}

// How far a stream has played, or null when its position or length is unknown.
export function streamPosition(stream) {
  const position = stream?.position_secs;
  if (position === null || position === undefined || !(stream.duration_secs > 0)) return null;
  return { fraction: position / stream.duration_secs, text: `about ${clock(position)} of ${clock(stream.duration_secs)}` };
}
