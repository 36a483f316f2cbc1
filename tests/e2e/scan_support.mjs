// Shared pieces of the scan tests: small real media made by ffmpeg, folder
// trees, a stand-in ffprobe, linked servers and the expected answers.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync, copyFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { databaseFile, linkSql, openConnection, request, sqlite, sqlText, startServer, tempDir, waitUntil } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

export const PROTOCOLS = ['http/1.1', 'h2'];

// ---- fixtures ----

export const FIX = {};
const V = ['-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=5:duration=1'];
const A = (ch) => ['-f', 'lavfi', '-i', 'sine=duration=1', '-ac', String(ch)];
const X265 = ['-c:v', 'libx265', '-x265-params', 'log-level=none', '-pix_fmt', 'yuv420p10le', '-color_primaries', 'bt2020', '-colorspace', 'bt2020nc'];

// The media are made once and kept in the temporary folder for every test
// file and later runs; a folder is only ever renamed into place whole.
const MEDIA_CACHE = path.join(os.tmpdir(), 'quillmar-e2e-media-1');
const MEDIA = ['h264aac.mp4', 'h264aac.mov', 'ac3.mkv', 'vp9opus.webm', 'hdr10.mkv', 'hlg.mkv', 'mpeg2.ts', 'mpeg4.avi', 'audio.mp4', 'text.mkv'];

export function makeFixtures() {
  if (!existsSync(path.join(MEDIA_CACHE, 'done'))) {
    const dir = mkdtempSync(`${MEDIA_CACHE}-build-`);
    buildFixtures(dir);
    writeFileSync(path.join(dir, 'done'), '');
    try {
      renameSync(dir, MEDIA_CACHE);
    } catch {
      rmSync(dir, { recursive: true, force: true }); // another test file was first
    }
  }
  for (const name of MEDIA) FIX[name] = path.join(MEDIA_CACHE, name);
}

function buildFixtures(dir) {
  const make = (name, args) => {
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, '-shortest', path.join(dir, name)]);
  };
  make('h264aac.mp4', [...V, ...A(2), '-c:v', 'libx264', '-c:a', 'aac']);
  make('h264aac.mov', [...V, ...A(1), '-c:v', 'libx264', '-c:a', 'aac']);
  make('ac3.mkv', [...V, ...A(6), '-c:v', 'libx264', '-c:a', 'ac3']);
  make('vp9opus.webm', [...V, ...A(2), '-c:v', 'libvpx-vp9', '-c:a', 'libopus']);
  make('hdr10.mkv', [...V, ...X265, '-color_trc', 'smpte2084']);
  make('hlg.mkv', [...V, ...X265, '-color_trc', 'arib-std-b67']);
  make('mpeg2.ts', [...V, '-c:v', 'mpeg2video', '-f', 'mpegts']);
  make('mpeg4.avi', [...V, ...A(2), '-c:v', 'mpeg4', '-c:a', 'pcm_s16le']);
  make('audio.mp4', [...A(2), '-c:a', 'aac']);
  writeFileSync(path.join(dir, 'text.mkv'), 'not a video, whatever its name says\n');
}

// The duration as the server writes it, from ffprobe run here: the shortest
// float text, with ".0" after a whole number.
const durations = new Map();
export function durationOf(file) {
  if (!durations.has(file)) durations.set(file, probeDuration(file));
  return durations.get(file);
}

function probeDuration(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' }));
  const v = Number.parseFloat(out.format.duration);
  return Number.isInteger(v) ? `${v}.0` : JSON.stringify(v);
}

// Builds a folder tree: { 'a/b.mkv': fixture name or { text }, 'loop': { link } }.
export function tree(root, files) {
  mkdirSync(root, { recursive: true });
  for (const [rel, what] of Object.entries(files)) {
    const p = path.join(root, rel);
    mkdirSync(path.dirname(p), { recursive: true });
    if (typeof what === 'string') copyFileSync(FIX[what], p);
    else if (what.link) symlinkSync(what.link, p);
    else writeFileSync(p, what.text);
  }
  return root;
}

// A stand-in ffprobe first on PATH: it keeps its arguments, then by the
// file's name hangs, waits for a gate, fails, prints what real media can't,
// or runs the real ffprobe.
export function fakeProbe(dir) {
  mkdirSync(dir, { recursive: true });
  const dv = JSON.stringify({
    streams: [
      { index: 0, codec_type: 'video', codec_name: 'hevc', width: 3840, height: 2160, color_transfer: 'smpte2084', side_data_list: [{ side_data_type: 'DOVI configuration record', dv_profile: 8, extra: { nested: [1, 2] } }] },
      { codec_type: 'audio', codec_name: 'eac3', channels: 6 },
    ],
    format: { format_name: 'matroska,webm', duration: 'N/A', tags: { title: 'x' } },
  });
  writeFileSync(
    path.join(dir, 'ffprobe'),
    `#!/bin/sh
printf '%s\\n' "$@" > "$FAKE_PROBE_DIR/last-args"
case "\${7##*/}" in
  *hang*) exec sleep 600 ;;
  *gate*) touch "$FAKE_PROBE_DIR/probing"; while [ ! -e "$FAKE_PROBE_DIR/release" ]; do sleep 0.05; done ;;
  *dolby*) printf '%s' '${dv}'; exit 0 ;;
  *badjson*) printf '{"streams":[{"codec_type":"video","width":1920.0}]}'; exit 0 ;;
  *fail*) printf '{"streams":[{"codec_type":"video","codec_name":"h264"}]}'; exit 1 ;;
esac
exec /usr/bin/ffprobe "$@"
`,
    { mode: 0o755 },
  );
  return dir;
}

// ---- expected answers ----

const ITEM_KEYS = ['id', 'library_id', 'kind', 'title', 'year', 'show_title', 'season', 'episode', 'size_bytes', 'duration_secs', 'container', 'video_codec', 'width', 'height', 'hdr', 'audio_codec', 'audio_channels', 'added_at'];
export const NO_PROBE = { duration: null, container: null, video_codec: null, width: null, height: null, hdr: null, audio_codec: null, audio_channels: null };

// The item JSON from the stored row's id, library, size and added_at and
// the expected names and probe columns; `duration` is ready-made JSON text.
export function itemJson(row, want) {
  const v = {
    id: row.id,
    library_id: row.library_id,
    kind: want.kind ?? 'movie',
    title: want.title,
    year: want.year ?? null,
    show_title: want.show_title ?? null,
    season: want.season ?? null,
    episode: want.episode ?? null,
    size_bytes: row.size_bytes,
    duration_secs: '@',
    container: want.container,
    video_codec: want.video_codec,
    width: want.width,
    height: want.height,
    hdr: want.hdr,
    audio_codec: want.audio_codec,
    audio_channels: want.audio_channels,
    added_at: row.added_at,
  };
  assert.deepEqual(Object.keys(v), ITEM_KEYS);
  return JSON.stringify(v).replace('"duration_secs":"@"', `"duration_secs":${want.duration ?? 'null'}`);
}

export function rowsOf(server, libraryId) {
  const out = sqlite(databaseFile(server.dataDir), `SELECT id, library_id, path, size_bytes, added_at, title FROM items WHERE library_id = ${libraryId} ORDER BY added_at DESC, COALESCE(show_title, title), season, episode;`, { json: true }).trim();
  return out === '' ? [] : JSON.parse(out);
}

export function query(server, sql) {
  const out = sqlite(databaseFile(server.dataDir), sql, { json: true }).trim();
  return out === '' ? [] : JSON.parse(out);
}

// The expected list answer of a library: `want` maps each path to its names and columns.
export function listJson(server, libraryId, want) {
  const rows = rowsOf(server, libraryId);
  assert.deepEqual(rows.map((r) => r.path).sort(), Object.keys(want).sort());
  return `[${rows.map((r) => itemJson(r, want[r.path])).join(',')}]`;
}

export const report = (r) =>
  JSON.stringify({ updated: 0, unchanged: 0, removed: 0, skipped: 0, unreadable: 0, skipped_examples: [], unreadable_examples: [], ...r });

// ---- the servers ----

let s;
// The stand-in account service every server of the calling test file links to.
export async function startScanStandin() {
  s = await startStandin();
  for (const login of ['manager', 'viewer', 'waiting']) s.addAccount({ username: login });
  return s;
}
export const bearer = (login, serverId = 'srv-scan') => ({ authorization: `Bearer ${s.accessToken({ account: login, serverId })}` });

export function people(record) {
  const acc = (login) => s.findAccount(login).id;
  return [
    { id: 1, account_id: record.owner.id, username: 'owner', email: 'o@example.test', role: 'owner' },
    { id: 2, account_id: acc('manager'), username: 'manager', email: 'm@example.test', role: 'manager' },
    { id: 3, account_id: acc('viewer'), username: 'viewer', email: 'v@example.test', role: 'viewer', library_ids: [1] },
    { id: 4, account_id: acc('waiting'), username: 'waiting', email: 'w@example.test', role: 'manager', status: 'pending' },
  ];
}

// A linked server on a seeded data directory with these libraries.
// `uid` owns the data directory (for a server run through AS_NOBODY).
export async function linkedServer({ serverId, libraries, env, prefix, dataDir, uid }) {
  const record = s.addServer({ id: serverId, owner: 'owner' });
  const root = dataDir ?? path.join(tempDir(), 'data');
  mkdirSync(root, { recursive: true });
  const schema = readFileSync(new URL('../../server/sql/schema.sql', import.meta.url), 'utf8');
  sqlite(databaseFile(root), `${schema}\n${linkSql({ serverId, keys: s.keys, secret: record.secret, libraries, people: people(record) })}\n`);
  if (uid !== undefined) {
    chownSync(root, uid, uid);
    chownSync(databaseFile(root), uid, uid);
  }
  const server = await startServer({ dataDir: root, prefix, env: { QUILLMAR_TESSARY_URL: s.url, ...env } });
  server.serverId = serverId;
  return { server, root };
}

export const scanFinished = (id) => new RegExp(`INFO quillmar_server: scan finished library=${id} r=`);

// Waits for the scan of library `id` to be over: its log line comes before
// its scan row is finished and its activity written, so then the owner's
// library list is polled until the library is no longer being scanned.
export async function scanDone(server, id, timeoutMs = 30000) {
  await server.waitFor(scanFinished(id), timeoutMs);
  let text;
  await waitUntil(
    async () => {
      text = (await request(server.port, { path: '/api/v1/libraries', headers: bearer('owner', server.serverId) })).text;
      const entry = JSON.parse(text).find((l) => l.id === id);
      return entry && !entry.scanning;
    },
    { timeoutMs, intervalMs: 20, message: () => `library ${id} to be scanned: ${text}` },
  );
}

export function scan(server, id, who = 'owner') {
  return request(server.port, { method: 'POST', path: `/api/v1/libraries/${id}/scan`, headers: bearer(who, server.serverId) });
}

// One GET over HTTP/1.1 or HTTP/2.
export async function get(server, p, who, protocol = 'http/1.1') {
  const conn = openConnection(server.port, protocol);
  try {
    return await conn.request({ path: p, headers: who ? bearer(who, server.serverId) : {} });
  } finally {
    conn.close();
  }
}

// Adds a library to a running server's database (after its timed scan has passed).
export function addLibrary(server, { id, name, kind = 'movies', path: p }) {
  sqlite(databaseFile(server.dataDir), `INSERT INTO libraries (id, name, kind, path) VALUES (${id}, ${sqlText(name)}, ${sqlText(kind)}, ${sqlText(p)});`);
}
