// Scans against the disk's failures: a folder the server's account can't
// read, and a server killed in the middle of a scan.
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
before(async () => {
  makeFixtures();
  s = await startScanStandin();
});
after(async () => {
  await s?.close();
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
    await scanDone(server, 1, 30000);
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
  await waitUntil(() => existsSync(path.join(gate, 'probing')), { intervalMs: 20, message: 'the probe to start' });
  await server.stop(); // SIGKILL in the middle of the walk
  assert.equal(sqlite(databaseFile(root), 'PRAGMA integrity_check;').trim(), 'ok');
  assert.deepEqual(query(server, 'SELECT finished_at, report, error FROM library_scans;'), [{ finished_at: null, report: null, error: null }]);

  writeFileSync(path.join(gate, 'release'), '');
  const again = await startServer({ dataDir: root, env: { QUILLMAR_TESSARY_URL: s.url, ...env } });
  again.serverId = 'srv-kill';
  try {
    await scanDone(again, 1, 30000);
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

