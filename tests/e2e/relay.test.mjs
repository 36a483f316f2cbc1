// The relay tunnel against the stand-in relay: the tunnel opening from a
// linked server, API requests through it with the relay's rules, refusals,
// broken and silent relays with the back-off between attempts, TLS with the
// stand-in's CA and the road through a proxy. Durations go through
// QUILLMAR_TEST_TIME_SCALE so that minute-long pauses take milliseconds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { startServer, startSeededServer, linkSql, loggedMessages, request } from './harness.mjs';
import { startProxy, startStandin } from '../../tools/tessary-standin/standin.mjs';

const TUNNEL = 'quillmar_server::tunnel';
const HEALTH = '{"status":"ok","version":"1.1.0"}';

// A server linked to `s` as `srv-relay`, with its relay on. `secret: null`
// leaves the secret out; `scale` is the test time scale.
async function startLinked(s, { env = {}, secret, scale = 5, people = [] } = {}) {
  const record = s.servers.get('srv-relay') ?? s.addServer({ id: 'srv-relay', owner: 'owner' });
  const owner = { id: 1, account_id: record.owner.id, username: 'owner', email: 'owner@example.test', role: 'owner' };
  let sql = linkSql({ serverId: 'srv-relay', keys: s.keys, secret: secret ?? record.secret, people: [owner, ...people] });
  if (secret === null) sql += "\nDELETE FROM settings WHERE key = 'server_secret';";
  const server = await startSeededServer({
    sql,
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_RELAY: undefined, QUILLMAR_TEST_TIME_SCALE: String(scale), ...env },
  });
  return server;
}

// The tunnel's log lines, as { level, message, micros } in order; `micros`
// is the line's time stamp in microseconds.
function tunnelLines(server) {
  const prefix = `${TUNNEL}: `;
  return server
    .lines()
    .filter((l) => l.slice(34).startsWith(prefix))
    .map((l) => ({
      level: l.slice(28, 33).trim(),
      message: l.slice(34 + prefix.length),
      micros: Date.parse(l.slice(0, 23) + 'Z') * 1000 + Number(l.slice(23, 26)),
    }));
}

// Waits until the server has logged `count` tunnel lines whose message is
// `pattern` (text) or matches it (RegExp); gives them.
async function waitForTunnelLines(server, pattern, count = 1, timeoutMs = 30000) {
  const matching = () => tunnelLines(server).filter((l) => (typeof pattern === 'string' ? l.message === pattern : pattern.test(l.message)));
  const deadline = Date.now() + timeoutMs;
  while (matching().length < count) {
    if (Date.now() > deadline) throw new Error(`wanted ${count} lines ${pattern}; stdout:\n${server.stdout}`);
    await new Promise((r) => setTimeout(r, 20));
  }
  return matching();
}

const tunnelRequests = (s) => s.requests.filter((r) => r.apiPath === '/servers/srv-relay/tunnel');

test('through the tunnel the API answers with the relay rules, and nothing outside it', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startLinked(s);
  t.after(() => server.stop());

  const tunnel = await s.waitForTunnel(15000);
  await server.waitFor('relay tunnel open');
  const req = tunnelRequests(s)[0];
  assert.equal(req.method, 'GET');
  assert.equal(req.headers.authorization, `Bearer ${s.servers.get('srv-relay').secret}`);
  assert.equal(req.headers.connection, 'upgrade');
  assert.equal(req.headers.upgrade, 'quillmar-tunnel');
  assert.equal(req.headers['user-agent'], 'quillmar-server/1.1.0');

  // The settings the server announces on the tunnel.
  const settings = await tunnel.settingsReceived;
  assert.equal(settings.maxConcurrentStreams, 200);
  assert.equal(settings.initialWindowSize, 1048576);
  assert.equal(settings.maxFrameSize, 16384);
  assert.equal(settings.maxHeaderListSize, 16384);

  const health = await s.tunnelRequest({ path: '/api/v1/health' });
  assert.equal(health.status, 200);
  assert.equal(health.text, HEALTH);
  assert.match(health.headers.date, /^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$/);

  const identity = await s.tunnelRequest({ path: '/api/v1/identity' });
  assert.equal(identity.json.server_id, 'srv-relay');

  const token = s.accessToken({ account: 'owner' });
  const me = await s.tunnelRequest({ path: '/api/v1/me', headers: { authorization: `Bearer ${token}` } });
  assert.equal(me.status, 200);
  assert.equal(me.json.username, 'owner');
  assert.equal((await s.tunnelRequest({ path: '/api/v1/me' })).status, 401);

  // Outside the API the relay gets 404 with an empty body, never the web app.
  for (const path of ['/', '/dashboard', '/_app/app.js', '/_app/icon.svg']) {
    const r = await s.tunnelRequest({ path });
    assert.equal(r.status, 404, path);
    assert.equal(r.body.length, 0, path);
  }
  assert.equal((await s.tunnelRequest({ path: '/api/v1/nowhere' })).json.error, 'route not found');

  // The away rule: a relay request is away unless x-quillmar-away is exactly
  // "0"; the same header on the local listener changes nothing.
  const claim = { claim_token: 'qct_whatever' };
  const cases = [
    { away: true, code: 'not_local' },
    { away: null, code: 'not_local' },
    { away: true, headers: { 'x-quillmar-away': '00' }, code: 'not_local' },
    { away: false, code: 'already_claimed' },
  ];
  for (const c of cases) {
    const r = await s.tunnelRequest({ method: 'POST', path: '/api/v1/setup/claim', body: claim, away: c.away, headers: c.headers ?? {} });
    assert.equal(r.status, 403, JSON.stringify(c));
    assert.equal(r.json.code, c.code, JSON.stringify(c));
  }
  const direct = await request(server.port, {
    method: 'POST',
    path: '/api/v1/setup/claim',
    headers: { 'content-type': 'application/json', 'x-quillmar-away': '1' },
    body: JSON.stringify(claim),
  });
  assert.equal(JSON.parse(direct.text).code, 'already_claimed');

  // Many requests at once share the one connection as streams.
  const answers = await Promise.all(Array.from({ length: 50 }, () => s.tunnelRequest({ path: '/api/v1/health' })));
  assert.ok(answers.every((a) => a.status === 200 && a.text === HEALTH));
  assert.equal(tunnelRequests(s).length, 1);
});

test('a plain client reaches the API through the front door', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startLinked(s);
  t.after(() => server.stop());
  await s.waitForTunnel(15000);
  const door = await s.startFrontDoor({ clientIp: '203.0.113.9' });

  const curl = (path) =>
    new Promise((resolve, reject) =>
      execFile('curl', ['-s', '-i', '--noproxy', '*', `${door.url}${path}`], (err, stdout) => (err ? reject(err) : resolve(stdout))),
    );
  const health = await curl('/api/v1/health');
  assert.match(health, /^HTTP\/1\.1 200 /);
  assert.ok(health.endsWith(`\r\n\r\n${HEALTH}`), health);
  assert.match(await curl('/'), /^HTTP\/1\.1 404 /);
});

test('a server that is not linked makes no tunnel request, and opens one soon after a claim', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startServer({ env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_RELAY: undefined } });
  t.after(() => server.stop());

  const claimed = await request(server.port, {
    method: 'POST',
    path: '/api/v1/setup/claim',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ claim_token: s.mintClaimToken() }),
  });
  assert.equal(claimed.status, 200, claimed.text);
  const claimRequest = s.requests.find((r) => r.apiPath === '/servers/claim');
  assert.ok(!s.requests.some((r) => r.apiPath.endsWith('/tunnel') && r.seq < claimRequest.seq));
  const claimedAt = Date.now();
  await s.waitForTunnel(10000);
  // The supervisor looks for a link every 2 s.
  assert.ok(Date.now() - claimedAt < 5000);
  await server.waitFor('relay tunnel open');
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

test('refusals and answers that open nothing are logged and retried', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  s.script('GET', '/servers/*/tunnel', { status: 403, body: { error: 'relay access is off for this server' } });
  s.script('GET', '/servers/*/tunnel', { status: 500, body: '<html>down</html>' });
  s.script('GET', '/servers/*/tunnel', { status: 503, body: { error: 7 } });
  s.script('GET', '/servers/*/tunnel', { body: { ok: true } });
  s.script('GET', '/servers/*/tunnel', { status: 204 });
  s.script('GET', '/servers/*/tunnel', { hangUp: true });
  const server = await startLinked(s, { scale: 50 });
  t.after(() => server.stop());

  await waitForTunnelLines(server, 'relay tunnel open', 2);
  const lines = tunnelLines(server);
  assert.deepEqual(
    lines.map((l) => `${l.level} ${l.message}`),
    [
      'WARN relay tunnel: Tessary answered 403 Forbidden: relay access is off for this server',
      'WARN relay tunnel: Tessary answered 500 Internal Server Error: ',
      'WARN relay tunnel: Tessary answered 503 Service Unavailable: ',
      "WARN relay tunnel: Tessary didn't open the tunnel",
      "WARN relay tunnel: Tessary didn't open the tunnel",
      'INFO relay tunnel open',
      'INFO relay tunnel closed',
      'INFO relay tunnel open',
    ],
  );
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

test('a refused answer is read for its message for at most 15 s and 1 MiB', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const net = await import('node:net');
  // Each relay answers a head, then body bytes that stop short of the
  // announced length, and then says nothing more.
  const relayWith = async (bytes) => {
    const relay = net.createServer((sock) => {
      sock.on('error', () => {});
      sock.once('data', () => sock.write(bytes));
    });
    await new Promise((r) => relay.listen(0, '127.0.0.1', r));
    t.after(() => new Promise((r) => relay.close(r)));
    return `http://127.0.0.1:${relay.address().port}`;
  };

  // Cut off by the time limit: what came by then gives the message.
  const slow = await relayWith('HTTP/1.1 429 Too Many Requests\r\ncontent-length: 100000\r\n\r\n{"error":"slow down"}');
  const first = await startLinked(s, { scale: 30, env: { QUILLMAR_TESSARY_URL: slow } });
  t.after(() => first.stop());
  const [cut] = await waitForTunnelLines(first, /^relay tunnel: /);
  assert.equal(cut.message, 'relay tunnel: Tessary answered 429 Too Many Requests: slow down');
  await first.stop();

  // Cut off by the size limit, long before the 15 s (unscaled here).
  const head = '{"error":"too big"}';
  const big = await relayWith(`HTTP/1.1 503 Service Unavailable\r\ncontent-length: ${4 << 20}\r\n\r\n${head}${' '.repeat(2 << 20)}`);
  const second = await startLinked(s, { scale: 1, env: { QUILLMAR_TESSARY_URL: big } });
  t.after(() => second.stop());
  const started = Date.now();
  const [capped] = await waitForTunnelLines(second, /^relay tunnel: /);
  assert.equal(capped.message, 'relay tunnel: Tessary answered 503 Service Unavailable: too big');
  assert.ok(Date.now() - started < 10000);
});

test('failing attempts back off 1, 2, 4 ... 60 s, and a long-lived tunnel resets the pause', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const scale = 5;
  // Nothing listens on port 9: every attempt fails at once.
  const server = await startLinked(s, { scale, env: { QUILLMAR_TESSARY_URL: 'http://127.0.0.1:9' } });
  t.after(() => server.stop());
  const lines = await waitForTunnelLines(server, /^relay tunnel: /, 9, 90000);
  assert.equal(lines[0].message, 'relay tunnel: error sending request for url (http://127.0.0.1:9/api/v1/servers/srv-relay/tunnel): Connection refused');
  const pauses = [1, 2, 4, 8, 16, 32, 60, 60].map((sec) => (sec * 1e6) / scale);
  for (let i = 0; i < pauses.length; i++) {
    const gap = lines[i + 1].micros - lines[i].micros;
    assert.ok(gap >= pauses[i] - 1000 && gap < pauses[i] + 700e3, `pause ${i}: ${gap} µs, wanted ${pauses[i]}`);
  }
});

test('a tunnel that lived more than 60 s is followed by a 1 s pause, a short one by the current delay', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const scale = 10;
  for (let i = 0; i < 3; i++) s.script('GET', '/servers/*/tunnel', { status: 503, body: { error: 'busy' } });
  const server = await startLinked(s, { scale });
  t.after(() => server.stop());

  const first = await s.waitForTunnel(15000);
  // Open for more than 60 s scaled, then closed by the relay.
  await new Promise((r) => setTimeout(r, (61 * 1000) / scale + 200));
  await first.close();
  await waitForTunnelLines(server, 'relay tunnel open', 2);
  const second = s.tunnel;
  await second.close();
  await waitForTunnelLines(server, 'relay tunnel open', 3);

  const lines = tunnelLines(server);
  const closed = lines.filter((l) => l.message === 'relay tunnel closed');
  const opened = lines.filter((l) => l.message === 'relay tunnel open');
  assert.equal(closed.length, 2);
  const us = (sec) => (sec * 1e6) / scale;
  // After three refusals the delay stood at 8 s; the long tunnel resets it.
  const afterLong = opened[1].micros - closed[0].micros;
  assert.ok(afterLong >= us(1) && afterLong < us(1) + 500e3, `after the long tunnel: ${afterLong} µs`);
  const afterShort = opened[2].micros - closed[1].micros;
  assert.ok(afterShort >= us(2) && afterShort < us(2) + 500e3, `after the short tunnel: ${afterShort} µs`);
});

test('a silent relay is ended by the keep-alive 45 s after it last spoke', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  s.script('GET', '/servers/*/tunnel', { silent: true });
  const scale = 50;
  const server = await startLinked(s, { scale });
  t.after(() => server.stop());
  const [warned] = await waitForTunnelLines(server, /^relay tunnel: /);
  const opened = tunnelLines(server).find((l) => l.message === 'relay tunnel open');
  assert.match(warned.message, /ping/i);
  const after = warned.micros - opened.micros;
  assert.ok(after >= 45e6 / scale - 1000 && after < 45e6 / scale + 2e6, `${after} µs`);
  // The next attempt opens a tunnel that works.
  await s.waitForTunnel(15000);
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

test('a relay that breaks the tunnel or restarts is reconnected', async (t) => {
  const s = await startStandin();
  const server = await startLinked(s);
  t.after(() => server.stop());
  const first = await s.waitForTunnel(15000);
  await first.drop();
  await waitForTunnelLines(server, 'relay tunnel open', 2);
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);

  // The whole relay goes away and comes back on the same port.
  const port = s.port;
  const secret = s.servers.get('srv-relay').secret;
  const owner = s.servers.get('srv-relay').owner;
  await s.close();
  await waitForTunnelLines(server, /^relay tunnel: error sending request/);
  const again = await startStandin({ port });
  t.after(() => again.close());
  again.addServer({ id: 'srv-relay', secret, owner: owner.username });
  await again.waitForTunnel(15000);
  assert.equal((await again.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

test('a linked server without its secret says so on every attempt', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startLinked(s, { secret: null, scale: 50 });
  t.after(() => server.stop());
  const lines = await waitForTunnelLines(server, /^relay tunnel: /, 3);
  assert.ok(lines.every((l) => l.level === 'WARN' && l.message === "relay tunnel: server isn't claimed yet"));
  assert.equal(tunnelRequests(s).length, 0);
});

test('TLS: the tunnel trusts the roots that SSL_CERT_FILE names, and only those', async (t) => {
  const s = await startStandin({ tls: true });
  t.after(() => s.close());

  const untrusted = await startLinked(s, { scale: 1 });
  t.after(() => untrusted.stop());
  const [refused] = await waitForTunnelLines(untrusted, /^relay tunnel: /);
  assert.match(refused.message, /^relay tunnel: error sending request for url \(https:\/\/127\.0\.0\.1:\d+\/api\/v1\/servers\/srv-relay\/tunnel\): .*certificate/);
  await untrusted.stop();

  const trusted = await startLinked(s, { env: { SSL_CERT_FILE: s.caFile } });
  t.after(() => trusted.stop());
  await s.waitForTunnel(15000);
  await trusted.waitFor('relay tunnel open');
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

test('proxies: CONNECT for https, the absolute form for http, and NO_PROXY around both', async (t) => {
  const proxy = await startProxy();
  t.after(() => proxy.close());
  const noProxy = { NO_PROXY: undefined, no_proxy: undefined };

  const tls = await startStandin({ tls: true });
  t.after(() => tls.close());
  const viaConnect = await startLinked(tls, { env: { ...noProxy, SSL_CERT_FILE: tls.caFile, HTTPS_PROXY: proxy.url } });
  t.after(() => viaConnect.stop());
  await tls.waitForTunnel(15000);
  assert.equal((await tls.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
  assert.ok(proxy.connects.some((c) => c.target === new URL(tls.url).host));
  await viaConnect.stop();

  const plain = await startStandin();
  t.after(() => plain.close());
  const viaForward = await startLinked(plain, { env: { ...noProxy, http_proxy: proxy.url } });
  t.after(() => viaForward.stop());
  await plain.waitForTunnel(15000);
  assert.equal((await plain.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
  assert.ok(proxy.requests.some((r) => r.method === 'GET' && r.url === `${plain.url}/api/v1/servers/srv-relay/tunnel`));
  await viaForward.stop();

  const connects = proxy.connects.length;
  const forwarded = proxy.requests.length;
  const around = await startLinked(tls, {
    env: { ...noProxy, SSL_CERT_FILE: tls.caFile, HTTPS_PROXY: proxy.url, HTTP_PROXY: proxy.url, NO_PROXY: 'localhost,127.0.0.1' },
  });
  t.after(() => around.stop());
  await around.waitFor('relay tunnel open');
  assert.equal(proxy.connects.length, connects);
  assert.equal(proxy.requests.length, forwarded);

  // A proxy that refuses the CONNECT fails the attempt.
  const refusing = await startProxy({ refuseWith: 502 });
  t.after(() => refusing.close());
  const blocked = await startLinked(tls, { scale: 50, env: { ...noProxy, SSL_CERT_FILE: tls.caFile, HTTPS_PROXY: refusing.url } });
  t.after(() => blocked.stop());
  const [line] = await waitForTunnelLines(blocked, /^relay tunnel: /);
  assert.match(line.message, /the proxy refused the tunnel: 502 Bad Gateway$/);
});

test('QUILLMAR_RELAY=off: no supervisor and no tunnel request', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await startLinked(s, { env: { QUILLMAR_RELAY: 'off' } });
  t.after(() => server.stop());
  await server.waitFor('relay turned off; apps can only reach this server directly');
  await s.waitForRequest((r) => r.apiPath === '/servers/srv-relay/heartbeat' && r.status === 200);
  assert.equal(loggedMessages(server, 'INFO', TUNNEL).length, 0);
  assert.equal(tunnelRequests(s).length, 0);
});
