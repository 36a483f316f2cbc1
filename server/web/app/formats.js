// Number, time and media formats of the browsing pages and the dashboard.
// Pure functions: the tests import them directly.

// Halves round upward, as people expect ("2.5 min" is 3 min).
const round = (x) => Math.floor(x + 0.5);
const present = (v) => v !== null && v !== undefined;

// `count / divisor` to one decimal, halves upward. Scaling the count before
// dividing keeps a half a half: 1450 / 1000 is 1.4499… in binary, which
// toFixed would round down.
const oneDecimal = (count, divisor) => (round((count * 10) / divisor) / 10).toFixed(1);

export function ago(unix, now = Date.now() / 1000) {
  const s = Math.max(0, now - unix);
  if (s < 45) return 'just now';
  if (s < 3600) return `${round(s / 60)} min ago`;
  if (s < 86400) return `${round(s / 3600)} h ago`;
  const d = round(s / 86400);
  return d === 1 ? 'yesterday' : `${d} days ago`;
}

export function clock(seconds) {
  if (!present(seconds) || !Number.isFinite(Number(seconds))) return '–';
  const s = round(Number(seconds));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const secs = String(s % 60).padStart(2, '0');
  return hours ? `${hours}:${String(minutes).padStart(2, '0')}:${secs}` : `${minutes}:${secs}`;
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
export function bytes(count) {
  if (!present(count) || !Number.isFinite(Number(count))) return '–';
  const n = Number(count);
  let divisor = 1;
  let unit = 0;
  while (n / divisor >= 1000 && unit < UNITS.length - 1) {
    divisor *= 1000;
    unit += 1;
  }
  const value = n / divisor;
  const text = value >= 100 || unit === 0 ? String(round(value)) : oneDecimal(n, divisor);
  return `${text} ${UNITS[unit]}`;
}

export function bitrate(bps) {
  if (!bps) return null;
  if (bps >= 1_000_000) return `${oneDecimal(bps, 1_000_000)} Mbps`;
  return `${round(bps / 1000)} kbps`;
}

export function uptime(startedAt, now = Date.now() / 1000) {
  const s = now - startedAt;
  if (s < 3600) return `${Math.max(1, round(s / 60))} min`;
  if (s < 172800) return `${round(s / 3600)} h`;
  return `${round(s / 86400)} days`;
}

// A meter's percentage (0 to 100) and tone; a plain meter has no tone.
export function meterValue(fraction, plain = false) {
  const f = Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
  const percent = f * 100;
  const tone = plain ? null : percent > 90 ? 'bad' : percent > 75 ? 'warn' : null;
  return { percent, tone };
}

// ---- items ----

export const displayTitle = (item) => (item.kind === 'episode' ? item.show_title || item.title : item.title);

export function subtitle(item) {
  if (item.kind === 'episode' && present(item.season) && present(item.episode)) return `S${item.season} · E${item.episode}`;
  if (present(item.year) && item.year !== 0) return String(item.year);
  return '';
}

export function resolution(item) {
  const height = item.height ?? 0;
  const width = item.width ?? 0;
  if (!height) return null;
  if (height >= 1600 || width >= 3800) return '4K';
  if (height >= 1000 || width >= 1900) return '1080p';
  if (height >= 700) return '720p';
  return `${height}p`;
}

export function runtime(seconds) {
  if (!seconds) return null;
  const m = round(seconds / 60);
  if (m < 1) return 'under 1m';
  if (m >= 60) return `${Math.floor(m / 60)}h ${m % 60}m`;
  return `${m}m`;
}

export function fileSize(count) {
  const n = Number(count ?? 0);
  if (n >= 1e9) return `${oneDecimal(n, 1e9)} GB`;
  if (n >= 1e6) return `${round(n / 1e6)} MB`;
  return `${Math.max(1, round(n / 1000))} KB`;
}

// Two hues from a title, the same in every browser.
export function hues(title) {
  let x = 0;
  for (const ch of String(title ?? '')) x = (Math.imul(x, 31) + ch.charCodeAt(0)) >>> 0;
  const a = x % 360;
  let b = (x | 0) >> 9;
  b %= 360;
  if (b < 0) b += 360;
  return [a, b];
}

// Films as they are; of the episodes the first one of each show.
export function oneCardPerShow(items) {
  const seen = new Set();
  return items.filter((item) => {
    if (item.kind !== 'episode') return true;
    const show = item.show_title || item.title;
    if (seen.has(show)) return false;
    seen.add(show);
    return true;
  });
}

// The newest items of all the lists together, newest first; items added in
// the same second keep the order they were read in.
export function recentlyAdded(lists, count = 18) {
  return lists
    .flat()
    .map((item, order) => ({ item, order }))
    .sort((x, y) => (y.item.added_at ?? 0) - (x.item.added_at ?? 0) || x.order - y.order)
    .slice(0, count)
    .map((x) => x.item);
}
