// Claiming the server against the account-service stand-in: the setup
// route, the start-up token, refusals, concurrency, restarts, TLS and proxies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import http2 from 'node:http2';
import { startServer, request, readSettings, sqliteRows, h2connect, loggedMessages } from './harness.mjs';
import { startStandin, startProxy } from '../../tools/tessary-standin/standin.mjs';

const JSON_TYPE = { 'content-type': 'application/json' };
const NOT_LOCAL = '{"code":"not_local","error":"set this server up from a device on the same network as it"}';
const ALREADY = '{"code":"already_claimed","error":"this server is already set up"}';

const postClaim = (server, body) =>
  request(server.port, { method: 'POST', path: '/api/v1/setup/claim', headers: JSON_TYPE, body: typeof body === 'string' ? body : JSON.stringify(body) });

const cantReach = (s) =>
  JSON.stringify({ code: 'bad_request', error: `this server can't reach Quillmar at ${s.url}; check its internet connection and try again` });

const logged = loggedMessages;

const claimRequests = (s) => s.requests.filter((r) => r.method === 'POST' && r.apiPath === '/servers/claim');

const identity = async (server) => JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text);

test('a web claim links the server, answers its id and owner, then reports at once', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_NAME: 'Old name', QUILLMAR_ADVERTISE_URLS: 'http://192.168.1.20:32600, http://[fd00::5]:32600' },
  });
  t.after(() => server.stop());
  const token = s.mintClaimToken({ account: 'ada' });

  const r = await postClaim(server, { claim_token: ` ${token}\n`, name: '  Living room  ' });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  const id = s.server.id;
  assert.equal(r.text, `{"server_id":"${id}","owner":"ada"}`);

  const [sent] = claimRequests(s);
  assert.equal(
    sent.body,
    `{"addresses":["http://192.168.1.20:32600","http://[fd00::5]:32600"],"claim_token":"${token}","name":"Living room","version":"1.1.0"}`,
  );
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.equal(sent.headers['user-agent'], 'quillmar-server/1.1.0');
  assert.equal(sent.headers.authorization, undefined);

  // The report starts right after the claim: keys, then the heartbeat with the new name.
  const beat = await s.waitForRequest((q) => q.method === 'POST' && q.apiPath === `/servers/${id}/heartbeat` && q.status !== null);
  const keys = s.requests.find((q) => q.apiPath === '/keys');
  assert.ok(keys && keys.seq > sent.seq && keys.seq < beat.seq);
  assert.equal(beat.status, 200);
  assert.equal(beat.body, '{"name":"Living room","version":"1.1.0","addresses":["http://192.168.1.20:32600","http://[fd00::5]:32600"]}');
  assert.equal(beat.headers.authorization, `Bearer ${s.server.secret}`);
  assert.deepEqual(s.problems, []);

  assert.deepEqual(logged(server, 'INFO', 'quillmar_server::setup'), ["this server is now linked to ada's Quillmar account"]);
  const settings = readSettings(server.dataDir);
  assert.equal(settings.server_id, id);
  assert.equal(settings.server_secret, s.server.secret);
  assert.equal(settings.name, 'Living room');
  assert.deepEqual(sqliteRows(server.dataDir, "SELECT username, role, status FROM users"), [{ username: 'ada', role: 'owner', status: 'active' }]);
  assert.deepEqual(
    sqliteRows(server.dataDir, "SELECT kind, message FROM activity WHERE message LIKE 'Linked%'"),
    [{ kind: 'server', message: "Linked to ada's Quillmar account" }],
  );
  assert.equal((await identity(server)).server_id, id);

  // Claimed once, the server refuses every further claim without asking.
  const again = await postClaim(server, { claim_token: s.mintClaimToken() });
  assert.equal(again.status, 403);
  assert.equal(again.text, ALREADY);
  assert.equal(claimRequests(s).length, 1);
  // The secret and the token never reach the log.
  assert.ok(!server.stdout.includes(s.server.secret));
  assert.ok(!server.stdout.includes(token));
});

test('refusals with a message pass through; everything else is "can\'t reach" with one WARN line', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url } });
  t.after(() => server.stop());

  const used = s.mintClaimToken();
  s.claimTokens.get(used).used = true;
  const expired = s.mintClaimToken({ expiresInSeconds: -10 });
  const cases = [
    { token: 'qct_unknown', body: '{"code":"bad_request","error":"this claim token doesn\'t exist"}', warn: null },
    { token: used, body: '{"code":"bad_request","error":"this claim token was already used"}', warn: null },
    { token: expired, body: '{"code":"bad_request","error":"this claim token has expired"}', warn: null },
    { script: { status: 500, body: { error: 'boom' } }, body: cantReach(s), warn: "couldn't claim this server: Tessary answered 500 Internal Server Error: boom" },
    { script: { status: 404, body: {} }, body: cantReach(s), warn: "couldn't claim this server: Tessary answered 404 Not Found: " },
    { script: { status: 403, body: { error: '' } }, body: cantReach(s), warn: "couldn't claim this server: Tessary answered 403 Forbidden: " },
    { script: { status: 599, body: '<html>odd</html>' }, body: cantReach(s), warn: "couldn't claim this server: Tessary answered 599 <unknown status code>: " },
    { script: { status: 200, body: { server_id: 'srv_x', server_secret: 'sec_x', owner: { id: 'a', username: 'u', email: 'e' } } }, body: cantReach(s), warn: "couldn't claim this server: missing field `keys`" },
    // Dropped twice: a request that dies on a reused connection is sent once more on a new one.
    { script: { destroy: true, times: 2 }, body: cantReach(s), warn: `couldn't claim this server: error sending request for url (${s.url}/api/v1/servers/claim): ` },
  ];
  for (const c of cases) {
    s.clearScripts();
    if (c.script) s.script('POST', '/servers/claim', c.script);
    const before = logged(server, 'WARN', 'quillmar_server::setup').length;
    const r = await postClaim(server, { claim_token: c.token ?? s.mintClaimToken() });
    assert.equal(r.status, 400, c.warn ?? c.body);
    assert.equal(r.text, c.body);
    const warns = logged(server, 'WARN', 'quillmar_server::setup').slice(before);
    if (c.warn === null) assert.deepEqual(warns, []);
    else {
      assert.equal(warns.length, 1, c.warn);
      assert.ok(warns[0].startsWith(c.warn), warns[0]);
    }
  }
  s.clearScripts();
  assert.equal((await identity(server)).server_id, null);
  assert.equal(readSettings(server.dataDir).server_secret, undefined);

  // A refused claim leaves the server claimable.
  const ok = await postClaim(server, { claim_token: s.mintClaimToken() });
  assert.equal(ok.status, 200);
});

test('the account service unreachable: "can\'t reach" names the configured address', async (t) => {
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: 'http://127.0.0.1:9/' } });
  t.after(() => server.stop());
  const r = await postClaim(server, { claim_token: 'qct_1', name: 'Den' });
  assert.equal(r.status, 400);
  // The root keeps the doubled slash; only the final "/api/v1" goes.
  assert.equal(r.text, '{"code":"bad_request","error":"this server can\'t reach Quillmar at http://127.0.0.1:9/; check its internet connection and try again"}');
  const [warn] = logged(server, 'WARN', 'quillmar_server::setup');
  assert.ok(warn.startsWith("couldn't claim this server: error sending request for url (http://127.0.0.1:9//api/v1/servers/claim): "), warn);
  // The rename before the exchange stays.
  assert.equal((await identity(server)).name, 'Den');
});

test('bodies and checks come in the route order', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url } });
  t.after(() => server.stop());
  const cases = [
    { body: '{"claim_token":"x"', status: 400 },
    { body: '{"name":"Den"}', status: 422 },
    { body: '["qct_1"]', status: 422 },
    { body: '{"claim_token":" \\t "}', status: 400, text: '{"code":"bad_request","error":"enter a claim token"}' },
    { body: JSON.stringify({ claim_token: 'qct_1', name: 'é'.repeat(65) }), status: 400, text: '{"code":"bad_request","error":"server names are 1 to 64 characters"}' },
  ];
  for (const c of cases) {
    const r = await postClaim(server, c.body);
    assert.equal(r.status, c.status, c.body);
    if (c.text) assert.equal(r.text, c.text);
  }
  const plain = await request(server.port, { method: 'POST', path: '/api/v1/setup/claim', headers: { 'content-type': 'text/plain' }, body: '{}' });
  assert.equal(plain.status, 415);
  assert.equal(claimRequests(s).length, 0);

  // 64 characters are fine, whatever their bytes.
  const r = await postClaim(server, { claim_token: s.mintClaimToken(), name: 'é'.repeat(64) });
  assert.equal(r.status, 200);
  assert.equal(JSON.parse(claimRequests(s)[0].body).name, 'é'.repeat(64));
});

test('two claims at once: one links, the other is already claimed and never reaches the service', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url } });
  t.after(() => server.stop());
  // Slow enough that the second claim waits on the first.
  s.script('POST', '/servers/claim', { delayMs: 300, times: Infinity });
  const [a, b] = await Promise.all([
    postClaim(server, { claim_token: s.mintClaimToken({ account: 'ada' }) }),
    postClaim(server, { claim_token: s.mintClaimToken({ account: 'bob' }) }),
  ]);
  const byStatus = [a, b].sort((x, y) => x.status - y.status);
  assert.deepEqual(byStatus.map((r) => r.status), [200, 403]);
  assert.equal(byStatus[1].text, ALREADY);
  assert.equal(claimRequests(s).length, 1);
  assert.equal(s.servers.size, 1);
});

test('the link survives a restart and the restarted server reports with its stored secret', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const env = { QUILLMAR_TESSARY_URL: s.url };
  const first = await startServer({ env });
  const r = await postClaim(first, { claim_token: s.mintClaimToken() });
  assert.equal(r.status, 200);
  const id = s.server.id;
  await first.stop();

  const mark = s.requests.length;
  const second = await startServer({ env, dataDir: first.dataDir });
  t.after(() => second.stop());
  assert.equal((await identity(second)).server_id, id);
  const beat = await s.waitForRequest((q) => q.seq > mark && q.apiPath === `/servers/${id}/heartbeat` && q.status !== null);
  assert.equal(beat.status, 200);
  assert.equal(beat.headers.authorization, `Bearer ${s.server.secret}`);
  const again = await postClaim(second, { claim_token: s.mintClaimToken() });
  assert.equal(again.text, ALREADY);
});

test('the start-up token links before the listener and the first heartbeat follows', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const token = s.mintClaimToken({ account: 'ada' });
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: `\t${token} `, QUILLMAR_NAME: 'Den', QUILLMAR_ADVERTISE_URLS: '' } });
  t.after(() => server.stop());
  const lines = server.lines();
  const linkedAt = lines.findIndex((l) => l.endsWith(" INFO quillmar_server: linked this server to ada's Quillmar account"));
  const listeningAt = lines.findIndex((l) => l.includes('Quillmar server listening on'));
  assert.ok(linkedAt >= 0 && linkedAt < listeningAt, server.stdout);
  assert.equal(claimRequests(s)[0].body, `{"addresses":[],"claim_token":"${token}","name":"Den","version":"1.1.0"}`);
  const id = s.server.id;
  const beat = await s.waitForRequest((q) => q.apiPath === `/servers/${id}/heartbeat` && q.status !== null);
  assert.equal(beat.status, 200);
  assert.equal(beat.body, '{"name":"Den","version":"1.1.0","addresses":[]}');
  assert.equal((await identity(server)).server_id, id);
  assert.ok(!server.stdout.includes(token));

  // On the next start the token is ignored without a word.
  await server.stop();
  const mark = claimRequests(s).length;
  const again = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: token }, dataDir: server.dataDir });
  t.after(() => again.stop());
  assert.equal(claimRequests(s).length, mark);
  assert.ok(!again.stdout.includes('QUILLMAR_CLAIM_TOKEN'));
});

test('a refused start-up token is one ERROR line and the server starts unlinked', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: 'qct_nobody_issued' } });
  t.after(() => server.stop());
  assert.deepEqual(logged(server, 'ERROR', 'quillmar_server'), [
    "couldn't link this server with QUILLMAR_CLAIM_TOKEN: Tessary answered 404 Not Found: this claim token doesn't exist",
  ]);
  assert.equal((await identity(server)).server_id, null);
  // Still claimable from the web app.
  const r = await postClaim(server, { claim_token: s.mintClaimToken() });
  assert.equal(r.status, 200);
});

test('TLS: the stand-in\'s certificate is trusted through SSL_CERT_FILE and refused without it', async (t) => {
  const s = await startStandin({ tls: true });
  t.after(() => s.close());

  const refused = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken() } });
  t.after(() => refused.stop());
  const [error] = logged(refused, 'ERROR', 'quillmar_server');
  assert.ok(error.startsWith(`couldn't link this server with QUILLMAR_CLAIM_TOKEN: error sending request for url (${s.url}/api/v1/servers/claim): `), error);
  assert.match(error, /certificate/i);
  assert.equal(claimRequests(s).length, 0);

  const trusted = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken(), SSL_CERT_FILE: s.caFile } });
  t.after(() => trusted.stop());
  assert.equal(logged(trusted, 'ERROR', 'quillmar_server').length, 0, trusted.stdout);
  assert.equal((await identity(trusted)).server_id, s.server.id);
  await s.waitForRequest((q) => q.apiPath === `/servers/${s.server.id}/heartbeat` && q.status === 200);
});

test('proxies: HTTPS through CONNECT, plain HTTP in absolute form, and around the proxy with NO_PROXY', async (t) => {
  const tls = await startStandin({ tls: true });
  t.after(() => tls.close());
  const plain = await startStandin();
  t.after(() => plain.close());
  const proxy = await startProxy();
  t.after(() => proxy.close());
  const noProxy = { NO_PROXY: undefined, no_proxy: undefined };
  const host = (s) => new URL(s.url).host;

  const viaConnect = await startServer({
    env: { ...noProxy, QUILLMAR_TESSARY_URL: tls.url, SSL_CERT_FILE: tls.caFile, HTTPS_PROXY: proxy.url, QUILLMAR_CLAIM_TOKEN: tls.mintClaimToken() },
  });
  t.after(() => viaConnect.stop());
  assert.equal((await identity(viaConnect)).server_id, tls.server.id, viaConnect.stdout);
  await tls.waitForRequest((q) => q.apiPath === `/servers/${tls.server.id}/heartbeat` && q.status === 200);
  await viaConnect.stop();
  assert.ok(proxy.connects.length >= 1);
  assert.ok(proxy.connects.every((c) => c.target === host(tls)));

  const viaForward = await startServer({ env: { ...noProxy, QUILLMAR_TESSARY_URL: plain.url, HTTP_PROXY: proxy.url, QUILLMAR_CLAIM_TOKEN: plain.mintClaimToken() } });
  t.after(() => viaForward.stop());
  assert.equal((await identity(viaForward)).server_id, plain.server.id, viaForward.stdout);
  await plain.waitForRequest((q) => q.apiPath === `/servers/${plain.server.id}/heartbeat` && q.status === 200);
  await viaForward.stop();
  assert.ok(proxy.requests.some((r) => r.method === 'POST' && r.url === `${plain.url}/api/v1/servers/claim`));
  assert.ok(proxy.requests.some((r) => r.method === 'GET' && r.url === `${plain.url}/api/v1/keys`));

  const connects = proxy.connects.length;
  const forwarded = proxy.requests.length;
  const around = await startServer({
    env: { ...noProxy, QUILLMAR_TESSARY_URL: tls.url, SSL_CERT_FILE: tls.caFile, https_proxy: proxy.url, HTTP_PROXY: proxy.url, NO_PROXY: 'localhost,127.0.0.1', QUILLMAR_CLAIM_TOKEN: tls.mintClaimToken() },
  });
  t.after(() => around.stop());
  assert.equal((await identity(around)).server_id, tls.server.id, around.stdout);
  await tls.waitForRequest((q) => q.apiPath === `/servers/${tls.server.id}/heartbeat` && q.status === 200);
  assert.equal(proxy.connects.length, connects);
  assert.equal(proxy.requests.length, forwarded);

  // A proxy that refuses the tunnel makes the claim fail.
  const refusing = await startProxy({ refuseWith: 502 });
  t.after(() => refusing.close());
  const blocked = await startServer({ env: { ...noProxy, QUILLMAR_TESSARY_URL: tls.url, SSL_CERT_FILE: tls.caFile, HTTPS_PROXY: refusing.url, QUILLMAR_CLAIM_TOKEN: tls.mintClaimToken() } });
  t.after(() => blocked.stop());
  assert.equal(refusing.connects.length, 1);
  assert.equal(logged(blocked, 'ERROR', 'quillmar_server').length, 1);
  assert.equal((await identity(blocked)).server_id, null);
});

test('a claim whose requester goes away while the service answers leaves the server unlinked', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url } });
  t.after(() => server.stop());

  for (const protocol of ['http1', 'http2']) {
    s.script('POST', '/servers/claim', { delayMs: 1500 });
    const before = claimRequests(s).length;
    const body = JSON.stringify({ claim_token: s.mintClaimToken() });
    if (protocol === 'http1') {
      const sock = net.connect(server.port, '127.0.0.1');
      await new Promise((resolve) => sock.on('connect', resolve));
      sock.write(`POST /api/v1/setup/claim HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: ${body.length}\r\n\r\n${body}`);
      await s.waitForRequest(() => claimRequests(s).length > before);
      sock.destroy();
    } else {
      const session = h2connect(server.port);
      const stream = session.request({ ':method': 'POST', ':path': '/api/v1/setup/claim', 'content-type': 'application/json' });
      stream.on('error', () => {});
      stream.end(body);
      await s.waitForRequest(() => claimRequests(s).length > before);
      stream.close(http2.constants.NGHTTP2_CANCEL);
      session.close();
    }
    // The service took the token and answered, but nobody waits for the link.
    await s.waitForRequest(() => claimRequests(s).length > before && claimRequests(s).at(-1).status !== null);
  }
  // A later claim waits for the lock the abandoned ones held, finds the server
  // unlinked and links it.
  const r = await postClaim(server, { claim_token: s.mintClaimToken() });
  assert.equal(r.status, 200, r.text);
  assert.equal(claimRequests(s).length, 3);
  assert.deepEqual(sqliteRows(server.dataDir, "SELECT count(*) AS n FROM activity WHERE message LIKE 'Linked%'"), [{ n: 1 }]);
});
