// What the dashboard's overview reads out of the server's answers: the
// problems that need the owner's attention and the figures of its tiles.
// Pure functions: the tests import them directly.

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
