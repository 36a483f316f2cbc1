// The relay tunnel when the relay refuses, answers without opening a
// tunnel, falls silent, breaks or restarts, and when the server holds no
// secret: each attempt logged once, then the next one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HEALTH, startLinked, tunnelLines, waitForTunnelLines, tunnelRequests } from './relay_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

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
