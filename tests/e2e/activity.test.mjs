// GET /api/v1/activity over HTTP/1.1 and HTTP/2: newest first, byte for
// byte, with every rule of `limit`, the query reader's refusals, the roles
// and the empty list; a start that could not listen is not in it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { runServerToExit, runSqlite, sqliteRows, tempDir } from './harness.mjs';
import { OWNER_OR_MANAGER_ONLY, PROTOCOLS, startAdmin } from './admin_support.mjs';

// 600 entries, two to a second, of every kind; the start-up adds one more.
const SEED = `
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)
INSERT INTO activity (id, at, kind, message)
SELECT i, 1700000000 + i / 2,
       CASE i % 6 WHEN 0 THEN 'play' WHEN 1 THEN 'scan' WHEN 2 THEN 'library' WHEN 3 THEN 'people' WHEN 4 THEN 'server' ELSE 'problem' END,
       'entry ' || i || ' "quoted" ∕ é'
FROM n;`;

describe('the activity list', () => {
  let a;
  before(async () => {
    a = await startAdmin({ sql: SEED });
  });
  after(() => a?.close());

  // The newest `n` rows as the route must write them.
  const newest = (n) => JSON.stringify(sqliteRows(a.server.dataDir, `SELECT id, at, kind, message FROM activity ORDER BY id DESC LIMIT ${n};`));

  test('the start-up entry is the newest', () => {
    const [top] = sqliteRows(a.server.dataDir, 'SELECT id, kind, message FROM activity ORDER BY id DESC LIMIT 1;');
    assert.deepEqual(top, { id: 601, kind: 'server', message: 'Quillmar 1.1.0 started' });
  });

  for (const protocol of PROTOCOLS) {
    test(`limits over ${protocol}`, async () => {
      const cases = [
        ['', 100],
        ['?limit=8', 8],
        ['?limit=0', 1],
        ['?limit=-5', 1],
        ['?limit=1000', 500],
        ['?limit=500', 500],
        ['?limit=%2B3', 3], // "+3"
        ['?limit=3&kind=play', 3], // other parameters do not filter
        ['?kind=play', 100],
      ];
      for (const [query, n] of cases) {
        for (const who of ['owner', 'manager']) {
          const r = await a.call(protocol, who, { path: `/api/v1/activity${query}` });
          assert.equal(r.status, 200, query);
          assert.equal(r.headers['content-type'], 'application/json');
          assert.equal(r.text, newest(n), `${who} ${query}`);
        }
      }
    });

    test(`refused limits and the viewer over ${protocol}`, async () => {
      for (const query of ['limit=abc', 'limit=', 'limit=1.5', 'limit=1&limit=2', 'limit=+3', 'limit=99999999999999999999']) {
        // The query reader answers before the role check, for a viewer too.
        for (const who of ['owner', 'viewer']) {
          const r = await a.call(protocol, who, { path: `/api/v1/activity?${query}` });
          assert.equal(r.status, 400, `${who} ${query}`);
          assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
          assert.match(r.text, /^Failed to deserialize query string: /, query);
        }
      }
      const r = await a.call(protocol, 'viewer', { path: '/api/v1/activity?limit=5' });
      assert.equal(r.status, 403);
      assert.equal(r.text, OWNER_OR_MANAGER_ONLY);
    });
  }

  test('an empty table gives []', async () => {
    runSqlite(a.server.dataDir, 'DELETE FROM activity;');
    for (const protocol of PROTOCOLS) {
      const r = await a.call(protocol, 'owner', { path: '/api/v1/activity' });
      assert.equal(r.status, 200);
      assert.equal(r.text, '[]');
    }
  });
});

test('a start whose port is taken is not in the list; the next start, which listens, is there once', async () => {
  const dataDir = path.join(tempDir(), 'data');
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
  let refused;
  try {
    refused = await runServerToExit({ dataDir, env: { QUILLMAR_BIND: `127.0.0.1:${holder.address().port}` } });
  } finally {
    holder.close();
  }
  assert.equal(refused.code, 1);
  assert.match(refused.stderr, /Address already in use/);
  assert.deepEqual(sqliteRows(dataDir, 'SELECT kind, message FROM activity;'), []);

  const a = await startAdmin({ dataDir });
  try {
    const r = await a.call('http/1.1', 'owner', { path: '/api/v1/activity' });
    assert.equal(r.status, 200);
    assert.deepEqual(
      JSON.parse(r.text).map(({ kind, message }) => ({ kind, message })),
      [{ kind: 'server', message: 'Quillmar 1.1.0 started' }],
    );
  } finally {
    await a.close();
  }
});
