// Labels, sentences and small text rules shared by the views. Nothing here
// touches the page, so the tests import this module directly.

export const API = '/api/v1';
export const SESSION_KEY = 'quillmar.session';

// Tessary's claim tokens all begin with this.
export const CLAIM_TOKEN_PREFIX = 'qct_';

export const kindLabel = (kind) => (kind === 'shows' ? 'TV shows' : 'Films');

export const countLabel = (library) =>
  `${Number(library.item_count ?? 0).toLocaleString()} ${library.kind === 'shows' ? 'episodes' : 'films'}`;

export const METHODS = {
  direct_play: 'Direct play',
  remux: 'Repackage',
  transcode_audio: 'Convert audio',
  transcode: 'Transcode',
};

// The label of a playback method, or the method itself when it has none.
export const methodLabel = (method) => (Object.hasOwn(METHODS, method) ? METHODS[method] : String(method ?? ''));

// A server or Tessary message as a sentence for people: capital first letter,
// a full stop unless it already ends like a sentence.
export function sentence(text) {
  if (typeof text !== 'string' || text === '') return 'Something went wrong.';
  const first = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(first) ? first : `${first}.`;
}

// Tessary's API root, from its URL as the identity gives it. Trailing slashes
// go first so that "https://t.example/" does not become "https://t.example//api/v1".
export const tessaryApiBase = (url) => `${String(url ?? '').replace(/\/+$/, '')}/api/v1`;

// The host name shown where the text names the product web site.
export function hostOf(url) {
  try {
    return new URL(url).host;
  } catch {
    return String(url ?? '');
  }
}

// ---- library kinds ----

export const KIND_NAMES = { movies: 'Films', shows: 'TV Shows' };
export const kindName = (kind) => KIND_NAMES[kind] ?? KIND_NAMES.movies;

// The kind a new library most likely has: the other one when only films exist.
export function firstKind(libraries) {
  const kinds = new Set((libraries ?? []).map((l) => l.kind));
  return kinds.has('movies') && !kinds.has('shows') ? 'shows' : 'movies';
}

// Guesses a library's kind from its folder's own name. Gives the folder name
// (the last non-empty part of the path) and the kind, or null without a guess.
export function guessKind(path) {
  const parts = String(path ?? '').split(/[/\\]/).filter((p) => p !== '');
  const folder = parts.length ? parts[parts.length - 1] : '';
  if (/^(tv|tv ?shows?|shows|series|television|anime)$/i.test(folder.replace(/[._-]/g, ' '))) return { folder, kind: 'shows' };
  if (/^(movies?|films?|cinema)$/i.test(folder)) return { folder, kind: 'movies' };
  return { folder, kind: null };
}

// Advice from the server that ends in a grant command: the words before it
// and the command itself, or null for advice without one.
const FIX_COMMAND = /^(.*?)(sudo quillmar grant ".*")$/s;
export function splitFix(fix) {
  const m = FIX_COMMAND.exec(String(fix ?? ''));
  return m ? { note: m[1].trim(), command: m[2] } : null;
}

// The one-line install command for a computer where Quillmar was started by
// hand. It saves the installer to a file over HTTPS before running it, so a
// cut-off download is never run half-way.
export function installerCommand(webUrl) {
  const base = String(webUrl ?? '').replace(/\/+$/, '');
  return `curl --proto '=https' -fsSL -o quillmar-install.sh ${base}/install.sh && sudo sh quillmar-install.sh`;
}

export const INSTALL_LABELS = { native: 'Installed as a service', docker: 'Running in Docker', binary: 'Started by hand' };
export const installLabel = (install) => (Object.hasOwn(INSTALL_LABELS, install) ? INSTALL_LABELS[install] : String(install ?? ''));

// Activity kinds in tab order.
export const ACTIVITY_KINDS = [
  ['play', 'Watching'],
  ['scan', 'Scans'],
  ['library', 'Libraries'],
  ['people', 'People'],
  ['server', 'Server'],
  ['problem', 'Problems'],
];
