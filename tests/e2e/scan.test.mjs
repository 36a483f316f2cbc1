// Scanning libraries of real media made by ffmpeg at test time: the timed
// scan once the server is linked, POST /libraries/{id}/scan with its
// refusals, a changed, a removed and a new file on later scans, link loops,
// and a stand-in ffprobe that fails or prints what real media can't. The
// items come back through both catalogue routes over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { AS_NOBODY, databaseFile, nobodyCanRun, openConnection, request, sqlite, sqlText, startServer, tempDir, waitUntil } from './harness.mjs';
import {
  FIX, NO_PROBE, PROTOCOLS, addLibrary, bearer, durationOf, fakeProbe, get, itemJson, linkedServer, listJson,
  makeFixtures, query, report, rowsOf, scan, scanDone, startScanStandin, tree,
} from './scan_support.mjs';

let s;
let main;
let fake;
let films;
let shows;

before(async () => {
  makeFixtures();
  s = await startScanStandin();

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
  await scanDone(main, 1, 60000);
  await scanDone(main, 2, 60000);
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
      // The shows are not granted to the viewer; a pending person sees nothing.
      const [episode] = rowsOf(main, 2);
      const refused = [
        ['viewer', '/api/v1/libraries/2/items', 404, '{"code":"not_found","error":"library not found"}'],
        ['viewer', `/api/v1/items/${episode.id}`, 404, '{"code":"not_found","error":"item not found"}'],
        ['waiting', '/api/v1/libraries/1/items', 403, '{"code":"pending","error":"the owner hasn\'t approved you yet"}'],
        ['waiting', `/api/v1/items/${dolby.id}`, 403, '{"code":"pending","error":"the owner hasn\'t approved you yet"}'],
      ];
      for (const [who, p, status, text] of refused) {
        const r = await conn.request({ path: p, headers: bearer(who) });
        assert.equal(r.status, status, `${protocol} ${who} ${p}`);
        assert.equal(r.text, text, `${protocol} ${who} ${p}`);
      }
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

test('a second scan of a library being scanned is refused at once', async () => {
  const dir = tree(path.join(tempDir(), 'gate'), { 'gate.mkv': 'ac3.mkv' });
  addLibrary(main, { id: 3, name: 'Gate', path: dir });
  const first = scan(main, 3);
  await waitUntil(() => existsSync(path.join(fake, 'probing')), { intervalMs: 20, message: 'the probe to start' });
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

