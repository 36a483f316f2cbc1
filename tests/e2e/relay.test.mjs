// The relay tunnel against the stand-in relay: the tunnel opening from a
// linked server (or soon after a claim), API requests through it with the
// relay's rules, a plain client through the relay's front door, and no
// tunnel with the relay forced off.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { startServer, request, loggedMessages } from './harness.mjs';
import { TUNNEL, HEALTH, startLinked, tunnelRequests } from './relay_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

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
