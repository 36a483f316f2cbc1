// The relay tunnel over TLS with the stand-in's CA, and its road through
// a proxy: CONNECT for https, the absolute form for http, NO_PROXY around.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { HEALTH, startLinked, waitForTunnelLines } from './relay_support.mjs';
import { startProxy, startStandin } from '../../tools/tessary-standin/standin.mjs';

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
