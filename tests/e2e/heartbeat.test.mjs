// The heartbeat and key refresh against the account-service stand-in: the
// first report at start, a rotated key taken over, the new-version notice and
// the WARN lines of failed reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startSeededServer, linkSql, request, readSettings, loggedMessages, waitFor } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const logged = loggedMessages;

const answered = (s, apiPath, after = 0) => s.waitForRequest((q) => q.seq > after && q.apiPath === apiPath && q.status !== null);

const me = (server, token) => request(server.port, { path: '/api/v1/me', headers: { authorization: `Bearer ${token}` } });

test('a claimed server reports at once when it starts: keys first, then its name, version and addresses', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken(), QUILLMAR_NAME: 'Den', QUILLMAR_ADVERTISE_URLS: 'http://10.1.2.3:32600' },
  });
  t.after(() => server.stop());
  const id = s.server.id;
  const beat = await answered(s, `/servers/${id}/heartbeat`);
  const keys = s.requests.filter((q) => q.apiPath === '/keys');
  assert.equal(keys.length, 1);
  assert.ok(keys[0].seq < beat.seq);
  assert.equal(keys[0].method, 'GET');
  assert.equal(keys[0].headers.authorization, undefined);
  assert.equal(keys[0].headers['user-agent'], 'quillmar-server/1.1.0');
  assert.equal(beat.method, 'POST');
  assert.equal(beat.status, 200);
  assert.equal(beat.body, '{"name":"Den","version":"1.1.0","addresses":["http://10.1.2.3:32600"]}');
  assert.equal(beat.headers['content-type'], 'application/json');
  assert.equal(beat.headers.authorization, `Bearer ${s.server.secret}`);
  assert.deepEqual(s.problems, []);
  assert.equal(s.server.heartbeats, 1);
  assert.deepEqual(logged(server, 'WARN', 'quillmar_server'), []);
});

test('a rotated key verifies once a report has fetched it', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const env = { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken({ account: 'ada' }) };
  const first = await startServer({ env });
  await answered(s, `/servers/${s.server.id}/heartbeat`);
  assert.equal((await me(first, s.accessToken({ account: 'ada' }))).status, 200);

  // The service signs with a new key and withdraws the old one.
  const fresh = s.rotateKey({ drop: true });
  const token = s.accessToken({ account: 'ada' });
  assert.equal((await me(first, token)).status, 401);
  await first.stop();

  const mark = s.requests.length;
  const second = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url }, dataDir: first.dataDir });
  t.after(() => second.stop());
  await answered(s, `/servers/${s.server.id}/heartbeat`, mark);
  const r = await me(second, token);
  assert.equal(r.status, 200, r.text);
  assert.equal(JSON.parse(r.text).username, 'ada');
  assert.equal(readSettings(second.dataDir).tessary_keys, JSON.stringify([{ kid: fresh.kid, key: fresh.key }]));
});

test('a newer release is announced once, and shown by /identity', async (t) => {
  const s = await startStandin({ latestVersion: '1.2.0' });
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_WEB_URL: 'https://web.example' } });
  t.after(() => server.stop());
  // A web claim reports at once.
  const r = await request(server.port, {
    method: 'POST',
    path: '/api/v1/setup/claim',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ claim_token: s.mintClaimToken() }),
  });
  assert.equal(r.status, 200);
  await server.waitFor('is available');
  // (The unlinked server's setup banner is a WARN line of its own.)
  const notices = logged(server, 'WARN', 'quillmar_server').filter((m) => m.includes(' is available '));
  assert.deepEqual(notices, ['Quillmar 1.2.0 is available (this server runs 1.1.0); see https://web.example/download']);
  const identity = JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text);
  assert.equal(identity.latest_version, '1.2.0');
  assert.equal(identity.update_available, true);
});

test('the running version or an older one is kept without a notice', async (t) => {
  const s = await startStandin({ latestVersion: '1.1.0' });
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken() } });
  t.after(() => server.stop());
  await answered(s, `/servers/${s.server.id}/heartbeat`);
  // The answer is kept in memory once the heartbeat has been read.
  const identity = await waitFor(
    async () => JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text),
    (seen) => seen.latest_version !== null,
    { message: 'the heartbeat answer kept' },
  );
  assert.equal(identity.latest_version, '1.1.0');
  assert.equal(identity.update_available, false);
  assert.deepEqual(logged(server, 'WARN', 'quillmar_server'), []);
});

test('failed reports are one WARN line each, with their context', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const known = s.addServer({ id: 'srv_known', owner: 'ada' });
  const cases = [
    {
      name: 'a secret the service does not know',
      sql: linkSql({ serverId: 'srv_known', keys: s.keys, secret: 'sec_wrong' }),
      warn: 'reporting to Tessary: Tessary answered 401 Unauthorized: wrong server credentials',
      heartbeat: true,
    },
    {
      name: 'a server the service does not know',
      sql: linkSql({ serverId: 'srv_gone', keys: s.keys, secret: 'sec_any' }),
      warn: 'reporting to Tessary: Tessary answered 404 Not Found: unknown server',
      heartbeat: true,
    },
    {
      name: 'a link stored without its secret',
      sql: linkSql({ serverId: 'srv_known', keys: s.keys, secret: known.secret }) + "\nDELETE FROM settings WHERE key = 'server_secret';",
      warn: "reporting to Tessary: server isn't claimed yet",
      heartbeat: false,
    },
    {
      name: 'a key list refused',
      sql: linkSql({ serverId: 'srv_known', keys: s.keys, secret: known.secret }),
      script: ['GET', '/keys', { status: 503, body: { error: 'maintenance' } }],
      warn: "fetching Tessary's keys: Tessary answered 503 Service Unavailable: maintenance",
      heartbeat: false,
    },
    {
      name: 'a key list that does not read',
      sql: linkSql({ serverId: 'srv_known', keys: s.keys, secret: known.secret }),
      script: ['GET', '/keys', { status: 200, body: [{ kid: 'k' }] }],
      warn: "fetching Tessary's keys: missing field `key`",
      heartbeat: false,
    },
  ];
  for (const c of cases) {
    if (c.script) s.script(...c.script);
    const mark = s.requests.length;
    const server = await startSeededServer({ sql: c.sql, env: { QUILLMAR_TESSARY_URL: s.url } });
    try {
      await server.waitFor(/ WARN quillmar_server: /);
      const warns = logged(server, 'WARN', 'quillmar_server');
      assert.equal(warns.length, 1, c.name);
      assert.ok(warns[0].startsWith(c.warn), `${c.name}: ${warns[0]}`);
      const calls = s.requests.slice(mark);
      assert.equal(calls[0].apiPath, '/keys', c.name);
      assert.equal(calls.some((q) => q.apiPath.endsWith('/heartbeat')), c.heartbeat, c.name);
      assert.ok(!server.stdout.includes(known.secret), c.name);
    } finally {
      await server.stop();
    }
  }
});
