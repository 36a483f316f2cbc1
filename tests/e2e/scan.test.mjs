// Scanning libraries of real media made by ffmpeg at test time: the timed
// scan once the server is linked, POST /libraries/{id}/scan with its
// refusals, a changed, a removed and a new file on later scans, link loops,
// unreadable folders that protect their items, a stand-in ffprobe that
// hangs, fails or prints what real media can't, and no ffprobe at all. The
// items come back through both catalogue routes over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  AS_NOBODY,
  databaseFile,
  linkSql,
  nobodyCanRun,
  openConnection,
  request,
  sqlite,
  sqlText,
  startServer,
  tempDir,
} from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];

// ---- fixtures ----

const FIX = {};
const V = ['-f', 'lavfi', '-i', 'testsrc=size=32x32:rate=5:duration=1'];
const A = (ch) => ['-f', 'lavfi', '-i', 'sine=duration=1', '-ac', String(ch)];
const X265 = ['-c:v', 'libx265', '-x265-params', 'log-level=none', '-pix_fmt', 'yuv420p10le', '-color_primaries', 'bt2020', '-colorspace', 'bt2020nc'];

function makeFixtures() {
  const dir = tempDir('quillmar-media-');
  const make = (name, args) => {
    FIX[name] = path.join(dir, name);
    execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, '-shortest', FIX[name]]);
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
  FIX['text.mkv'] = path.join(dir, 'text.mkv');
  writeFileSync(FIX['text.mkv'], 'not a video, whatever its name says\n');
}

// The duration as the server writes it, from ffprobe run here: the shortest
// float text, with ".0" after a whole number.
function durationOf(file) {
  const out = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', file], { encoding: 'utf8' }));
  const v = Number.parseFloat(out.format.duration);
  return Number.isInteger(v) ? `${v}.0` : JSON.stringify(v);
}

// Builds a folder tree: { 'a/b.mkv': fixture name or { text }, 'loop': { link } }.
function tree(root, files) {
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
function fakeProbe(dir) {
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
const NO_PROBE = { duration: null, container: null, video_codec: null, width: null, height: null, hdr: null, audio_codec: null, audio_channels: null };

// The item JSON from the stored row's id, library, size and added_at and
// the expected names and probe columns; `duration` is ready-made JSON text.
function itemJson(row, want) {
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

function rowsOf(server, libraryId) {
  const out = sqlite(databaseFile(server.dataDir), `SELECT id, library_id, path, size_bytes, added_at, title FROM items WHERE library_id = ${libraryId} ORDER BY added_at DESC, COALESCE(show_title, title), season, episode;`, { json: true }).trim();
  return out === '' ? [] : JSON.parse(out);
}

function query(server, sql) {
  const out = sqlite(databaseFile(server.dataDir), sql, { json: true }).trim();
  return out === '' ? [] : JSON.parse(out);
}

// The expected list answer of a library: `want` maps each path to its names and columns.
function listJson(server, libraryId, want) {
  const rows = rowsOf(server, libraryId);
  assert.deepEqual(rows.map((r) => r.path).sort(), Object.keys(want).sort());
  return `[${rows.map((r) => itemJson(r, want[r.path])).join(',')}]`;
}

const report = (r) =>
  JSON.stringify({ updated: 0, unchanged: 0, removed: 0, skipped: 0, unreadable: 0, skipped_examples: [], unreadable_examples: [], ...r });

// ---- the servers ----

let s;
let main;
let fake;
let films;
let shows;
const bearer = (login, serverId = 'srv-scan') => ({ authorization: `Bearer ${s.accessToken({ account: login, serverId })}` });

function people(record) {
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
async function linkedServer({ serverId, libraries, env, prefix, dataDir, uid }) {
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

const scanFinished = (id) => new RegExp(`INFO quillmar_server: scan finished library=${id} r=`);

function scan(server, id, who = 'owner') {
  return request(server.port, { method: 'POST', path: `/api/v1/libraries/${id}/scan`, headers: bearer(who, server.serverId) });
}

// One GET over HTTP/1.1 or HTTP/2.
async function get(server, p, who, protocol = 'http/1.1') {
  const conn = openConnection(server.port, protocol);
  try {
    return await conn.request({ path: p, headers: who ? bearer(who, server.serverId) : {} });
  } finally {
    conn.close();
  }
}

before(async () => {
  makeFixtures();
  s = await startStandin();
  for (const login of ['manager', 'viewer', 'waiting']) s.addAccount({ username: login });

  const media = tempDir('quillmar-libs-');
  films = tree(path.join(media, 'films'), {
    'Heat (1995)/heat.mkv': 'ac3.mkv',
    'Misc/heat.mov': 'h264aac.mov',
    'Zed.2001.1080p.webm': 'vp9opus.webm',
    'hdr/Blade Runner 2049 (2017).mkv': 'hdr10.mkv',
    'hdr/hlg.mkv': 'hlg.mkv',
    'old.avi': 'mpeg4.avi',
    'broadcast.ts': 'mpeg2.ts',
    'clip.M2TS': 'mpeg2.ts',
    'sound.mp4': 'audio.mp4',
    'fake.mkv': 'text.mkv',
    'dolby.mkv': 'text.mkv',
    'badjson.mkv': 'text.mkv',
    'fail.mkv': 'text.mkv',
    'notes.txt': { text: 'x' },
    'movie.mkv.part': 'ac3.mkv',
    '.mkv': 'ac3.mkv',
    'loop': { link: '.' },
  });
  shows = tree(path.join(media, 'shows'), {
    'Show Name/Season 1/Show.Name.S01E02.mkv': 'ac3.mkv',
    'Show Name/Season 2/Show.Name.s02e10.mp4': 'h264aac.mp4',
    'Show Name/extras/behind.the.scenes.mkv': 'ac3.mkv',
    'Other.Show.1x03.webm': 'vp9opus.webm',
    'Season 3/Lost.S03E104.mkv': 'ac3.mkv',
  });

  const probeDir = fakeProbe(path.join(media, 'fakebin'));
  fake = probeDir;
  ({ server: main } = await linkedServer({
    serverId: 'srv-scan',
    libraries: [
      { id: 1, name: 'Films', kind: 'movies', path: films },
      { id: 2, name: 'Shows', kind: 'shows', path: shows },
    ],
    env: { PATH: `${probeDir}:${process.env.PATH}`, FAKE_PROBE_DIR: probeDir },
  }));
  // The timed scan runs at once on a linked server.
  await main.waitFor(scanFinished(1), 60000);
  await main.waitFor(scanFinished(2), 60000);
});

after(async () => {
  await main?.stop();
  await s?.close();
});

// ---- the films library ----

function filmsWanted() {
  const h264 = (f, audio) => ({ container: f.endsWith('.mkv') ? 'mkv' : 'mp4', video_codec: 'h264', width: 32, height: 32, hdr: null, ...audio });
  return {
    [`${films}/Heat (1995)/heat.mkv`]: { title: 'Heat', year: 1995, duration: durationOf(FIX['ac3.mkv']), ...h264('x.mkv', { audio_codec: 'ac3', audio_channels: 6 }) },
    [`${films}/Misc/heat.mov`]: { title: 'heat', duration: durationOf(FIX['h264aac.mov']), ...h264('x.mov', { audio_codec: 'aac', audio_channels: 1 }) },
    [`${films}/Zed.2001.1080p.webm`]: { title: 'Zed', year: 2001, duration: durationOf(FIX['vp9opus.webm']), container: 'webm', video_codec: 'vp9', width: 32, height: 32, hdr: null, audio_codec: 'opus', audio_channels: 2 },
    [`${films}/hdr/Blade Runner 2049 (2017).mkv`]: { title: 'Blade Runner 2049', year: 2017, duration: durationOf(FIX['hdr10.mkv']), container: 'mkv', video_codec: 'hevc', width: 32, height: 32, hdr: 'HDR10', audio_codec: null, audio_channels: null },
    [`${films}/hdr/hlg.mkv`]: { title: 'hlg', duration: durationOf(FIX['hlg.mkv']), container: 'mkv', video_codec: 'hevc', width: 32, height: 32, hdr: 'HLG', audio_codec: null, audio_channels: null },
    [`${films}/old.avi`]: { title: 'old', duration: durationOf(FIX['mpeg4.avi']), container: 'avi', video_codec: 'mpeg4', width: 32, height: 32, hdr: null, audio_codec: 'pcm_s16le', audio_channels: 2 },
    [`${films}/broadcast.ts`]: { title: 'broadcast', duration: durationOf(FIX['mpeg2.ts']), container: 'ts', video_codec: 'mpeg2video', width: 32, height: 32, hdr: null, audio_codec: null, audio_channels: null },
    [`${films}/clip.M2TS`]: { title: 'clip', duration: durationOf(FIX['mpeg2.ts']), container: 'ts', video_codec: 'mpeg2video', width: 32, height: 32, hdr: null, audio_codec: null, audio_channels: null },
    [`${films}/sound.mp4`]: { title: 'sound', duration: durationOf(FIX['audio.mp4']), container: 'mp4', video_codec: null, width: null, height: null, hdr: null, audio_codec: 'aac', audio_channels: 2 },
    [`${films}/fake.mkv`]: { title: 'fake', ...NO_PROBE },
    [`${films}/dolby.mkv`]: { title: 'dolby', duration: null, container: 'mkv', video_codec: 'hevc', width: 3840, height: 2160, hdr: 'Dolby Vision', audio_codec: 'eac3', audio_channels: 6 },
    [`${films}/badjson.mkv`]: { title: 'badjson', ...NO_PROBE },
    [`${films}/fail.mkv`]: { title: 'fail', ...NO_PROBE },
  };
}

test('the timed scan fills the catalogue once the server is linked', async () => {
  const loop = `${films}/loop`;
  const first = report({ updated: 13, unreadable: 1, unreadable_examples: [loop] });
  const [row] = query(main, 'SELECT report, error, finished_at >= started_at AS ordered FROM library_scans WHERE library_id = 1;');
  assert.deepEqual(row, { report: first, error: null, ordered: 1 });
  assert.ok(
    main.lines().some((l) => l.endsWith(` INFO quillmar_server: scan finished library=1 r=ScanReport { updated: 13, unchanged: 0, removed: 0, skipped: 0, unreadable: 1, skipped_examples: [], unreadable_examples: [${JSON.stringify(loop)}] }`)),
    main.stdout,
  );
  const activity = query(main, "SELECT kind, message FROM activity WHERE kind IN ('scan', 'problem') ORDER BY id;");
  assert.deepEqual(activity, [
    { kind: 'problem', message: 'Scanned Films: 13 added or updated, 1 couldn\'t be read' },
    { kind: 'scan', message: 'Scanned Shows: 4 added or updated, 1 skipped' },
  ]);
  // ffprobe is asked for the format and streams of exactly one path.
  const args = readFileSync(path.join(fake, 'last-args'), 'utf8').split('\n').slice(0, 6);
  assert.deepEqual(args, ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams']);

  const expected = listJson(main, 1, filmsWanted());
  for (const protocol of PROTOCOLS) {
    const conn = openConnection(main.port, protocol);
    try {
      for (const who of ['owner', 'manager', 'viewer']) {
        const r = await conn.request({ path: '/api/v1/libraries/1/items', headers: bearer(who) });
        assert.equal(r.status, 200, `${protocol} ${who}`);
        assert.equal(r.text, expected, `${protocol} ${who}`);
      }
      const [dolby] = rowsOf(main, 1).filter((x) => x.path.endsWith('/dolby.mkv'));
      const one = await conn.request({ path: `/api/v1/items/${dolby.id}`, headers: bearer('viewer') });
      assert.equal(one.text, itemJson(dolby, filmsWanted()[dolby.path]));
    } finally {
      conn.close();
    }
  }
});

test('episodes take their show from the top folder or the name, and names without a mark are skipped', async () => {
  const skipped = `${shows}/Show Name/extras/behind.the.scenes.mkv`;
  const [row] = query(main, 'SELECT report FROM library_scans WHERE library_id = 2;');
  assert.equal(row.report, report({ updated: 4, skipped: 1, skipped_examples: [skipped] }));
  const mkv = { container: 'mkv', video_codec: 'h264', width: 32, height: 32, hdr: null, audio_codec: 'ac3', audio_channels: 6, duration: durationOf(FIX['ac3.mkv']) };
  const want = {
    [`${shows}/Show Name/Season 1/Show.Name.S01E02.mkv`]: { kind: 'episode', title: 'Show Name S01E02', show_title: 'Show Name', season: 1, episode: 2, ...mkv },
    [`${shows}/Show Name/Season 2/Show.Name.s02e10.mp4`]: { kind: 'episode', title: 'Show Name S02E10', show_title: 'Show Name', season: 2, episode: 10, container: 'mp4', video_codec: 'h264', width: 32, height: 32, hdr: null, audio_codec: 'aac', audio_channels: 2, duration: durationOf(FIX['h264aac.mp4']) },
    [`${shows}/Other.Show.1x03.webm`]: { kind: 'episode', title: 'Other Show S01E03', show_title: 'Other Show', season: 1, episode: 3, container: 'webm', video_codec: 'vp9', width: 32, height: 32, hdr: null, audio_codec: 'opus', audio_channels: 2, duration: durationOf(FIX['vp9opus.webm']) },
    [`${shows}/Season 3/Lost.S03E104.mkv`]: { kind: 'episode', title: 'Lost S03E104', show_title: 'Lost', season: 3, episode: 104, ...mkv },
  };
  const expected = listJson(main, 2, want);
  const r = await get(main, '/api/v1/libraries/2/items', 'manager', 'h2');
  assert.equal(r.text, expected);
});

test('rescans: a changed file is probed again in place, a removed one goes, a new one comes, the rest stays', async () => {
  const before = Object.fromEntries(rowsOf(main, 1).map((r) => [r.path, r]));
  const hlgBefore = query(main, `SELECT * FROM items WHERE path = ${sqlText(`${films}/hdr/hlg.mkv`)};`);
  copyFileSync(FIX['h264aac.mp4'], `${films}/Misc/heat.mov`); // another size: probed again
  rmSync(`${films}/broadcast.ts`);
  tree(films, { 'New Film (2020)/new.mp4': 'h264aac.mp4' });
  // The same size with other bytes counts as unchanged and keeps its columns.
  writeFileSync(`${films}/hdr/hlg.mkv`, Buffer.alloc(readFileSync(FIX['hlg.mkv']).length, 7));

  const loop = `${films}/loop`;
  const r = await scan(main, 1, 'manager');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  assert.equal(r.text, report({ updated: 2, unchanged: 11, removed: 1, unreadable: 1, unreadable_examples: [loop] }));

  const after = Object.fromEntries(rowsOf(main, 1).map((x) => [x.path, x]));
  const moved = `${films}/Misc/heat.mov`;
  assert.equal(after[moved].id, before[moved].id);
  assert.equal(after[moved].added_at, before[moved].added_at);
  assert.deepEqual(query(main, `SELECT * FROM items WHERE path = ${sqlText(`${films}/hdr/hlg.mkv`)};`), hlgBefore);

  const want = filmsWanted();
  delete want[`${films}/broadcast.ts`];
  want[moved] = { ...want[moved], audio_codec: 'aac', audio_channels: 2, duration: durationOf(FIX['h264aac.mp4']) };
  want[`${films}/New Film (2020)/new.mp4`] = { title: 'New Film', year: 2020, duration: durationOf(FIX['h264aac.mp4']), container: 'mp4', video_codec: 'h264', width: 32, height: 32, hdr: null, audio_codec: 'aac', audio_channels: 2 };
  const list = await get(main, '/api/v1/libraries/1/items', 'owner');
  assert.equal(list.text, listJson(main, 1, want));

  // Nothing changed and the same problem as before: the same report shape, no new entry.
  const entries = query(main, 'SELECT COUNT(*) AS n FROM activity;')[0].n;
  const again = await scan(main, 1);
  assert.equal(again.text, report({ unchanged: 13, unreadable: 1, unreadable_examples: [loop] }));
  assert.equal(query(main, 'SELECT COUNT(*) AS n FROM activity;')[0].n, entries);
  const last = query(main, "SELECT kind, message FROM activity WHERE kind IN ('scan', 'problem') ORDER BY id DESC LIMIT 1;");
  assert.deepEqual(last, [{ kind: 'problem', message: "Scanned Films: 2 added or updated, 1 removed, 1 couldn't be read" }]);
});

test('the scan route refuses viewers, pending people and unknown libraries before scanning', async () => {
  const rows = query(main, 'SELECT COUNT(*) AS n FROM library_scans;')[0].n;
  const cases = [
    ['viewer', 1, 403, '{"code":"not_allowed","error":"only the owner or a manager can do that"}'],
    ['viewer', 99, 403, '{"code":"not_allowed","error":"only the owner or a manager can do that"}'],
    ['waiting', 1, 403, '{"code":"pending","error":"the owner hasn\'t approved you yet"}'],
    ['owner', 99, 404, '{"code":"not_found","error":"library not found"}'],
  ];
  for (const [who, id, status, body] of cases) {
    const r = await scan(main, id, who);
    assert.equal(r.status, status, `${who} ${id}`);
    assert.equal(r.text, body, `${who} ${id}`);
  }
  const anonymous = await request(main.port, { method: 'POST', path: '/api/v1/libraries/x/scan' });
  assert.equal(anonymous.status, 401);
  const bad = await request(main.port, { method: 'POST', path: '/api/v1/libraries/x/scan', headers: bearer('owner') });
  assert.equal(bad.status, 400);
  assert.match(bad.text, /^Invalid URL: /);
  assert.equal(query(main, 'SELECT COUNT(*) AS n FROM library_scans;')[0].n, rows);
});

// Adds a library to the running server's database (the timed scan has passed already).
function addLibrary(server, { id, name, kind = 'movies', path: p }) {
  sqlite(databaseFile(server.dataDir), `INSERT INTO libraries (id, name, kind, path) VALUES (${id}, ${sqlText(name)}, ${sqlText(kind)}, ${sqlText(p)});`);
}

test('a second scan of a library being scanned is refused at once', async () => {
  const dir = tree(path.join(tempDir(), 'gate'), { 'gate.mkv': 'ac3.mkv' });
  addLibrary(main, { id: 3, name: 'Gate', path: dir });
  const first = scan(main, 3);
  while (!existsSync(path.join(fake, 'probing'))) await new Promise((r) => setTimeout(r, 20));
  const second = await scan(main, 3, 'manager');
  assert.equal(second.status, 400);
  assert.equal(second.text, '{"code":"bad_request","error":"this library is already being scanned"}');
  writeFileSync(path.join(fake, 'release'), '');
  const done = await first;
  assert.equal(done.status, 200);
  assert.equal(done.text, report({ updated: 1 }));
  // The mark is gone with the job.
  assert.equal((await scan(main, 3)).text, report({ unchanged: 1 }));
});

// The time limit is cut to 3 s here (QUILLMAR_PROBE_TIME_LIMIT_SECS); the
// stand-in answers the dolby file at once, so only the hung probe is cut off.
test('a probe that hangs is killed at its time limit and the walk goes on', async () => {
  const bin = fakeProbe(path.join(tempDir(), 'hangbin'));
  const dir = tree(path.join(tempDir(), 'stuck'), { 'a/hang.mkv': 'ac3.mkv', 'b/Good (2000) dolby.mkv': 'text.mkv' });
  const env = { PATH: `${bin}:${process.env.PATH}`, FAKE_PROBE_DIR: bin, QUILLMAR_PROBE_TIME_LIMIT_SECS: '3' };
  const { server } = await linkedServer({ serverId: 'srv-hang', libraries: [{ id: 1, name: 'Stuck', kind: 'movies', path: dir }], env });
  try {
    await server.waitFor(scanFinished(1), 60000);
    assert.deepEqual(query(server, 'SELECT report FROM library_scans;'), [{ report: report({ updated: 2 }) }]);
    const rows = query(server, 'SELECT title, year, duration_secs, container, video_codec, hdr FROM items ORDER BY title;');
    assert.deepEqual(rows, [
      { title: 'Good', year: 2000, duration_secs: null, container: 'mkv', video_codec: 'hevc', hdr: 'Dolby Vision' },
      { title: 'hang', year: null, duration_secs: null, container: null, video_codec: null, hdr: null },
    ]);
  } finally {
    await server.stop();
  }
});

test('a library folder that has gone fails the scan and keeps its items', async () => {
  const gone = path.join(tempDir(), 'gone');
  addLibrary(main, { id: 4, name: 'Gone', path: gone });
  sqlite(databaseFile(main.dataDir), `INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (4, 'movie', 'kept', ${sqlText(`${gone}/kept.mkv`)}, 1);`);
  const message = `can't open ${gone}: it doesn't exist on this server`;
  const r = await scan(main, 4);
  assert.equal(r.status, 400);
  assert.equal(r.text, JSON.stringify({ code: 'bad_request', error: message }));
  assert.deepEqual(query(main, 'SELECT report, error FROM library_scans WHERE library_id = 4;'), [{ report: null, error: message }]);
  assert.deepEqual(query(main, 'SELECT title FROM items WHERE library_id = 4;'), [{ title: 'kept' }]);
  assert.deepEqual(query(main, "SELECT kind, message FROM activity ORDER BY id DESC LIMIT 1;"), [{ kind: 'problem', message: `Couldn't scan Gone: ${message}` }]);
  await main.waitFor(`ERROR quillmar_server: scan failed: ${message} library=4`);
});

test('without ffprobe on PATH every file is still stored, with no probe data', async () => {
  const dir = tree(path.join(tempDir(), 'noprobe'), { 'a.mkv': 'ac3.mkv', 'b/Film (1999).mp4': 'h264aac.mp4' });
  const { server } = await linkedServer({ serverId: 'srv-noprobe', libraries: [{ id: 1, name: 'Films', kind: 'movies', path: dir }], env: { PATH: path.join(tempDir(), 'empty') } });
  try {
    await server.waitFor(scanFinished(1), 30000);
    const rows = query(server, 'SELECT title, year, size_bytes, duration_secs, container, video_codec, width, height, hdr, audio_codec, audio_channels FROM items ORDER BY title;');
    const nulls = { duration_secs: null, container: null, video_codec: null, width: null, height: null, hdr: null, audio_codec: null, audio_channels: null };
    assert.deepEqual(rows, [
      { title: 'Film', year: 1999, size_bytes: readFileSync(FIX['h264aac.mp4']).length, ...nulls },
      { title: 'a', year: null, size_bytes: readFileSync(FIX['ac3.mkv']).length, ...nulls },
    ]);
    assert.deepEqual(query(server, 'SELECT report FROM library_scans;'), [{ report: report({ updated: 2 }) }]);
  } finally {
    await server.stop();
  }
});

test('an unreadable folder protects its items from removal while gone files elsewhere are removed', async (t) => {
  if (!nobodyCanRun()) {
    t.skip('the binary cannot be run as uid 65534 here');
    return;
  }
  const base = tempDir();
  chmodSync(base, 0o755);
  const dir = tree(path.join(base, 'lib'), { 'A/a.mkv': 'ac3.mkv', 'A/b.mkv': 'ac3.mkv', 'B/c.mkv': 'ac3.mkv', 'd.mkv': 'ac3.mkv' });
  const dataDir = path.join(base, 'data');
  mkdirSync(dataDir);
  const { server } = await linkedServer({ serverId: 'srv-nobody', dataDir, prefix: AS_NOBODY, uid: 65534, libraries: [{ id: 1, name: 'Films', kind: 'movies', path: dir }] });
  try {
    await server.waitFor(scanFinished(1), 30000);
    assert.deepEqual(query(server, 'SELECT report FROM library_scans;'), [{ report: report({ updated: 4 }) }]);
    chmodSync(path.join(dir, 'A'), 0o000);
    rmSync(path.join(dir, 'B/c.mkv'));
    const r = await scan(server, 1);
    assert.equal(r.text, report({ unchanged: 1, removed: 1, unreadable: 1, unreadable_examples: [`${dir}/A`] }));
    assert.deepEqual(query(server, 'SELECT title FROM items ORDER BY title;'), [{ title: 'a' }, { title: 'b' }, { title: 'd' }]);
  } finally {
    chmodSync(path.join(dir, 'A'), 0o755);
    await server.stop();
  }
});

test('killing the server during a scan leaves a sound database, and a restart scans to the same rows', async () => {
  const gate = fakeProbe(path.join(tempDir(), 'gatebin'));
  const dir = tree(path.join(tempDir(), 'killed'), { 'a (2001).mkv': 'ac3.mkv', 'gate.mkv': 'ac3.mkv', 'z.mp4': 'h264aac.mp4' });
  const env = { PATH: `${gate}:${process.env.PATH}`, FAKE_PROBE_DIR: gate };
  const { server, root } = await linkedServer({ serverId: 'srv-kill', libraries: [{ id: 1, name: 'Films', kind: 'movies', path: dir }], env });
  while (!existsSync(path.join(gate, 'probing'))) await new Promise((r) => setTimeout(r, 20));
  await server.stop(); // SIGKILL in the middle of the walk
  assert.equal(sqlite(databaseFile(root), 'PRAGMA integrity_check;').trim(), 'ok');
  assert.deepEqual(query(server, 'SELECT finished_at, report, error FROM library_scans;'), [{ finished_at: null, report: null, error: null }]);

  writeFileSync(path.join(gate, 'release'), '');
  const again = await startServer({ dataDir: root, env: { QUILLMAR_TESSARY_URL: s.url, ...env } });
  again.serverId = 'srv-kill';
  try {
    await again.waitFor(scanFinished(1), 30000);
    const rows = query(again, 'SELECT path, title, year, container, audio_channels FROM items ORDER BY path;');
    assert.deepEqual(rows, [
      { path: `${dir}/a (2001).mkv`, title: 'a', year: 2001, container: 'mkv', audio_channels: 6 },
      { path: `${dir}/gate.mkv`, title: 'gate', year: null, container: 'mkv', audio_channels: 6 },
      { path: `${dir}/z.mp4`, title: 'z', year: null, container: 'mp4', audio_channels: 2 },
    ]);
  } finally {
    await again.stop();
  }
});
