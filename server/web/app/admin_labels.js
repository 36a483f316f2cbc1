// Labels and small rules of the dashboard's libraries, people and settings
// pages. Nothing here touches the page, so the tests import it directly.

export const ROLES = { owner: 'Owner', manager: 'Manager', viewer: 'Viewer' };
export const roleLabel = (role) => (Object.hasOwn(ROLES, role) ? ROLES[role] : String(role ?? ''));

// Timed-scan intervals offered, in minutes.
export const SCAN_CHOICES = [
  [0, 'Never, only when I scan'],
  [15, 'Every 15 minutes'],
  [30, 'Every 30 minutes'],
  [60, 'Every hour'],
  [180, 'Every 3 hours'],
  [360, 'Every 6 hours'],
  [720, 'Every 12 hours'],
  [1440, 'Once a day'],
];

// The choices for a server whose interval is `current`: one set elsewhere
// that isn't among them is offered last, so the choice shows what runs.
export function scanChoices(current) {
  const minutes = Number(current);
  if (!Number.isInteger(minutes) || SCAN_CHOICES.some(([m]) => m === minutes)) return SCAN_CHOICES;
  return [...SCAN_CHOICES, [minutes, `Every ${minutes} minutes`]];
}

export const inviteLink = (webUrl, code) => `${String(webUrl ?? '').replace(/\/+$/, '')}/invite/${code}`;

// How much of an invite has been used. Only a link can be used more than once.
export function useCount(invite) {
  if (invite.kind !== 'link') return 'Not used yet';
  const uses = invite.uses ?? 0;
  return invite.max_uses ? `${uses} of ${invite.max_uses} used` : `${uses} used`;
}

// The port of a bind address: what follows its last ":".
export const portOf = (bind) => String(bind ?? '').slice(String(bind ?? '').lastIndexOf(':') + 1);

export const skippedSummary = (count) => `${count} file${count === 1 ? '' : 's'} skipped`;

// A library id by its name in the list, or by its number when the list
// doesn't have it (the person can't see it, or it is gone).
export function libraryName(libraries, id) {
  const found = (libraries ?? []).find((l) => l.id === id);
  return found ? found.name : `Library ${id}`;
}

export function seesLine(person, libraries) {
  if (person.role !== 'viewer') return 'Sees every library';
  const ids = person.library_ids ?? [];
  return `Sees ${ids.length ? ids.map((id) => libraryName(libraries, id)).join(', ') : 'no libraries'}`;
}

// Whether the signed-in person (role `myRole`) may remove `person`: never
// the owner; a manager only viewers.
export const mayRemove = (myRole, person) => person.role !== 'owner' && (myRole === 'owner' || person.role === 'viewer');

// The relay's pill: its text and tone (null for plain).
export function relayPill(settings, system) {
  if (settings.relay_forced_off) return { text: "Off in the server's configuration (QUILLMAR_RELAY=off)", tone: null };
  if (!settings.relay_enabled) return { text: 'Off', tone: null };
  return system.relay_connected ? { text: 'Connected', tone: 'good' } : { text: 'Connecting…', tone: 'warn' };
}

// A library's scan state: "scanning" (a spinner pill), "failed" (a warning
// pill) or "note", with its text.
export function scanState(library, ago) {
  const last = library.last_scan;
  if (library.scanning) return { kind: 'scanning', text: 'Scanning…' };
  if (!last) return { kind: 'note', text: 'Not scanned yet' };
  if (last.error) return { kind: 'failed', text: 'Last scan failed' };
  if (last.finished_at === null || last.finished_at === undefined) return { kind: 'note', text: "Last scan didn't finish" };
  return { kind: 'note', text: `Scanned ${ago(last.finished_at)}` };
}

// The used share of a drive, or null when its size is unknown.
export function usedFraction(space) {
  if (!space || !(space.total_bytes > 0)) return null;
  return 1 - (space.free_bytes ?? 0) / space.total_bytes;
}
