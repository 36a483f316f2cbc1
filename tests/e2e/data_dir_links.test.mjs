// Links in a library folder that lead into the server's own data directory:
// the walk doesn't index them and the stream route doesn't serve them,
// while links to media elsewhere are still followed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, linkSync, mkdirSync, readFileSync, renameSync, symlinkSync } from 'node:fs';
import path from 'node:path';
import { databaseFile, request, sqlite, tempDir } from './harness.mjs';
import { FIX, bearer, linkedServer, makeFixtures, query, report, scan, scanDone, startScanStandin } from './scan_support.mjs';

let s;
before(async () => {
  makeFixtures();
  s = await startScanStandin();
});
after(async () => {
  await s?.close();
});

const stream = (server, id, who = 'viewer') => request(server.port, { path: `/api/v1/items/${id}/stream`, headers: bearer(who, server.serverId) });

// The database answers and takes a write after what the test did.
async function assertDatabaseSound(server, root) {
  assert.equal(sqlite(databaseFile(root), 'PRAGMA integrity_check;').trim(), 'ok');
  const renamed = await request(server.port, {
    method: 'PATCH',
    path: '/api/v1/settings',
    headers: { ...bearer('owner', server.serverId), 'content-type': 'application/json' },
    body: JSON.stringify({ name: 'After the links' }),
  });
  assert.equal(renamed.status, 200, renamed.text);
  assert.deepEqual(query(server, "SELECT value FROM settings WHERE key = 'name';"), [{ value: 'After the links' }]);
}

test('a scan skips links into the data directory and indexes and serves a film linked from elsewhere', { timeout: 60000 }, async () => {
  const base = tempDir();
  const elsewhere = path.join(base, 'other-drive');
  mkdirSync(elsewhere);
  copyFileSync(FIX['h264aac.mp4'], path.join(elsewhere, 'film.mp4'));
  const films = path.join(base, 'Films');
  mkdirSync(films);
  const root = path.join(base, 'data');
  mkdirSync(root);
  const lib = [{ id: 1, name: 'Films', kind: 'movies', path: films }];
  const { server } = await linkedServer({ serverId: 'srv-own-scan', dataDir: root, libraries: lib });
  try {
    await scanDone(server, 1);
    symlinkSync(databaseFile(root), path.join(films, 'Home Video (2003).mkv'));
    symlinkSync(root, path.join(films, 'Backups'));
    linkSync(databaseFile(root), path.join(films, 'Hard Copy (2004).mkv'));
    symlinkSync(path.join(elsewhere, 'film.mp4'), path.join(films, 'Elsewhere (2001).mp4'));
    mkdirSync(path.join(root, 'extra'));
    copyFileSync(FIX['ac3.mkv'], path.join(root, 'extra', 'inside.mkv'));

    const r = await scan(server, 1, 'owner');
    assert.equal(r.status, 200, r.text);
    const skipped = JSON.parse(r.text).skipped_examples.sort();
    assert.deepEqual(skipped, [`${films}/Backups/extra/inside.mkv`, `${films}/Hard Copy (2004).mkv`, `${films}/Home Video (2003).mkv`]);
    assert.equal(r.text, report({ updated: 1, skipped: 3, skipped_examples: JSON.parse(r.text).skipped_examples }));

    const rows = query(server, 'SELECT id, path FROM items;');
    assert.deepEqual(rows.map((row) => row.path), [`${films}/Elsewhere (2001).mp4`]);
    const served = await stream(server, rows[0].id);
    assert.equal(served.status, 200);
    assert.ok(served.body.equals(readFileSync(FIX['h264aac.mp4'])));
    await assertDatabaseSound(server, root);
  } finally {
    await server.stop();
  }
});

test('a link swapped to the database after its scan is answered as a missing file', { timeout: 60000 }, async () => {
  const base = tempDir();
  const elsewhere = path.join(base, 'other-drive');
  mkdirSync(elsewhere);
  copyFileSync(FIX['h264aac.mp4'], path.join(elsewhere, 'film.mp4'));
  const films = path.join(base, 'Films');
  mkdirSync(films);
  const link = path.join(films, 'Home Video (2003).mkv');
  symlinkSync(path.join(elsewhere, 'film.mp4'), link);
  const root = path.join(base, 'data');
  mkdirSync(root);
  const lib = [{ id: 1, name: 'Films', kind: 'movies', path: films }];
  const { server } = await linkedServer({ serverId: 'srv-own-swap', dataDir: root, libraries: lib });
  try {
    await scanDone(server, 1);
    const [{ id }] = query(server, 'SELECT id FROM items;');
    const first = await stream(server, id);
    assert.equal(first.status, 200);
    assert.ok(first.body.equals(readFileSync(FIX['h264aac.mp4'])));

    // The target is replaced in one rename, as an attacker would.
    for (const [target, name] of [[databaseFile(root), 'db'], [`${databaseFile(root)}-wal`, 'wal'], [root, 'dir']]) {
      const next = path.join(films, `.swap-${name}`);
      symlinkSync(target, next);
      renameSync(next, link);
      const refused = await stream(server, id);
      assert.equal(refused.status, 404, `${name}: ${refused.text}`);
      assert.equal(refused.body.length, 0);
    }
    const owner = await stream(server, id, 'owner');
    assert.equal(owner.status, 404);

    // A film linked back in is served again.
    const back = path.join(films, '.swap-back');
    symlinkSync(path.join(elsewhere, 'film.mp4'), back);
    renameSync(back, link);
    assert.equal((await stream(server, id)).status, 200);
    await assertDatabaseSound(server, root);
  } finally {
    await server.stop();
  }
});
