// The stand-in account service itself: its tokens, the claim flow's bodies,
// scripted replies, CORS, HTTPS with its CA, the tunnel and the proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import { BAD_KEYS, startProxy, startStandin } from '../../tools/tessary-standin/standin.mjs';
import { withHead } from '../../tools/tessary-standin/tunnel.mjs';

const UA = 'quillmar-server/1.1.0';

// One HTTP/1.1 call; `ca` trusts a test CA. Resolves to { status, headers, text, json }.
function call(base, { method = 'GET', path, headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const url = new URL(base + path);
    const mod = url.protocol === 'https:' ? https : http;
    const text = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const hs = { 'user-agent': UA, ...headers };
    if (text !== undefined) hs['content-type'] ??= 'application/json';
    const req = mod.request(url, { method, headers: hs, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const t = Buffer.concat(chunks).toString();
        let json;
        try {
          json = JSON.parse(t);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, text: t, json });
      });
    });
    req.on('error', reject);
    req.end(text);
  });
}

const segment = (token, i) => JSON.parse(Buffer.from(token.split('.')[i], 'base64url').toString());

function verifies(token, keyList) {
  const [h, c, sig] = token.split('.');
  const entry = keyList.find((k) => k.kid === segment(token, 0).kid);
  if (!entry) return false;
  const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: entry.key }, format: 'jwk' });
  return crypto.verify(null, Buffer.from(`${h}.${c}`), key, Buffer.from(sig, 'base64url'));
}

test('tokens verify with the served keys, and the broken ones break as asked', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const owner = s.addAccount({ username: 'ada', email: 'ada@example.test' });
  const server = s.addServer({ owner });
  const keys = (await call(s.url, { path: '/api/v1/keys' })).json;
  assert.equal(keys.length, 1);
  assert.deepEqual(Object.keys(keys[0]), ['kid', 'key']);
  assert.match(keys[0].key, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(Buffer.from(keys[0].key, 'base64url').length, 32);

  const token = s.mintToken();
  assert.match(token, /^[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]{86}$/);
  assert.ok(verifies(token, keys));
  assert.deepEqual(segment(token, 0), { alg: 'EdDSA', kid: keys[0].kid });
  const claims = segment(token, 1);
  assert.deepEqual(Object.keys(claims), ['iss', 'sub', 'name', 'email', 'email_verified', 'aud', 'iat', 'exp']);
  assert.deepEqual(
    { iss: claims.iss, sub: claims.sub, name: claims.name, email: claims.email, aud: claims.aud },
    { iss: 'quillmar-tessary', sub: owner.id, name: 'ada', email: 'ada@example.test', aud: server.id },
  );
  assert.equal(claims.exp - claims.iat, 3600);

  const cases = [
    { name: 'flipped bit', opts: { flipBit: true }, check: (tok) => assert.ok(!verifies(tok, keys)) },
    { name: 'unknown kid', opts: { kid: 'nope' }, check: (tok) => assert.equal(segment(tok, 0).kid, 'nope') },
    { name: 'padding', opts: { pad: ['claims'] }, check: (tok) => assert.match(tok.split('.')[1], /=$/) },
    {
      name: 'raw header text',
      opts: { headerJson: '{"alg":"EdDSA","kid":"k1","kid":"k1"}' },
      check: (tok) => assert.equal(Buffer.from(tok.split('.')[0], 'base64url').toString(), '{"alg":"EdDSA","kid":"k1","kid":"k1"}'),
    },
    {
      name: 'raw claims text still signed',
      opts: { claimsJson: '["quillmar-tessary","a","n","e",true,"s",1,2]' },
      check: (tok) => {
        assert.deepEqual(segment(tok, 1), ['quillmar-tessary', 'a', 'n', 'e', true, 's', 1, 2]);
        assert.ok(verifies(tok, keys));
      },
    },
    { name: 'not signed', opts: { sign: false }, check: (tok) => assert.equal(tok.split('.')[2], 'A'.repeat(86)) },
    { name: 'extra segment', opts: { segments: (x) => [...x, ''] }, check: (tok) => assert.equal(tok.split('.').length, 4) },
  ];
  for (const c of cases) await t.test(c.name, () => c.check(s.mintToken({}, c.opts)));

  await t.test('claims override and drop defaults', () => {
    const c = segment(s.mintToken({ iss: 'other', email_verified: undefined, nbf: 5 }), 1);
    assert.equal(c.iss, 'other');
    assert.ok(!('email_verified' in c));
    assert.equal(c.nbf, 5);
  });

  await t.test('rotation adds a key, signs with it and can drop the old one', async () => {
    const old = s.keys[0].kid;
    const fresh = s.rotateKey();
    assert.deepEqual(s.keys.map((k) => k.kid), [old, fresh.kid]);
    assert.equal(segment(s.mintToken(), 0).kid, fresh.kid);
    assert.ok(!verifies(s.mintToken({}, { kid: old, signWith: fresh.kid }), s.keys));
    s.rotateKey({ drop: true });
    const served = (await call(s.url, { path: '/api/v1/keys' })).json;
    assert.equal(served.length, 1);
    assert.ok(verifies(s.mintToken(), served));
  });

  await t.test('bad keys are served as given', async () => {
    s.addKey({ kid: 'weak', key: BAD_KEYS.identity });
    s.addKey({ kid: 'off-curve', key: BAD_KEYS.notOnCurve });
    const served = (await call(s.url, { path: '/api/v1/keys' })).json;
    assert.deepEqual(served.slice(-2), [
      { kid: 'weak', key: 'AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' },
      { kid: 'off-curve', key: BAD_KEYS.notOnCurve },
    ]);
  });
});

test('sign-in, claim token, claim, heartbeat, notices and server token', async (t) => {
  const s = await startStandin({ latestVersion: '1.2.0' });
  t.after(() => s.close());
  const api = (opts) => call(s.apiUrl, opts);

  const signIn = await api({ method: 'POST', path: '/sessions', body: { login: 'bea@example.test', password: 'pw' } });
  assert.equal(signIn.status, 200);
  const session = signIn.json.token;
  const auth = { authorization: `Bearer ${session}` };
  const ct = await api({ method: 'POST', path: '/claim-tokens', headers: auth });
  assert.equal(ct.status, 200);
  assert.match(ct.json.token, /^qct_/);

  const claimBody = `{"addresses":["http://192.168.1.5:32600"],"claim_token":"${ct.json.token}","name":"Den","version":"1.1.0"}`;
  const claimed = await api({ method: 'POST', path: '/servers/claim', body: claimBody });
  assert.equal(claimed.status, 200);
  assert.deepEqual(Object.keys(claimed.json), ['server_id', 'server_secret', 'owner', 'keys']);
  assert.deepEqual(claimed.json.owner, { id: signIn.json.account.id, username: 'bea', email: 'bea@example.test' });
  assert.deepEqual(claimed.json.keys, s.keys);
  const { server_id: id, server_secret: secret } = claimed.json;
  assert.equal(s.server.name, 'Den');

  const again = await api({ method: 'POST', path: '/servers/claim', body: claimBody });
  assert.equal(again.status, 409);
  assert.equal(typeof again.json.error, 'string');

  const beat = (secretUsed, body = '{"name":"Den","version":"1.1.0","addresses":[]}') =>
    api({ method: 'POST', path: `/servers/${id}/heartbeat`, headers: { authorization: `Bearer ${secretUsed}` }, body });
  assert.equal((await beat('wrong')).status, 401);
  const ok = await beat(secret);
  assert.equal(ok.status, 200);
  assert.equal(ok.text, '{"latest_version":"1.2.0"}');
  s.latestVersion = undefined;
  assert.equal((await beat(secret)).text, '{}');
  assert.deepEqual(s.problems, []);

  await t.test('a body out of its wire order is noted, a wrong type refused', async () => {
    assert.equal((await beat(secret, '{"addresses":[],"name":"Den","version":"1.1.0"}')).status, 200);
    assert.equal(s.problems.length, 1);
    assert.equal((await beat(secret, '{"name":"Den","version":1,"addresses":[]}')).status, 400);
    s.problems.length = 0;
  });

  await t.test('member and invite notices change the records', async () => {
    const h = { authorization: `Bearer ${secret}` };
    assert.equal((await api({ method: 'PUT', path: `/servers/${id}/members/acc_x`, headers: h })).status, 204);
    const notice = '{"expires_at":null,"kind":"link","target":null}';
    assert.equal((await api({ method: 'PUT', path: `/servers/${id}/invites/C0DE`, headers: h, body: notice })).status, 204);
    assert.deepEqual([...s.server.members], ['acc_x']);
    assert.deepEqual(s.server.invites.get('C0DE'), { expires_at: null, kind: 'link', target: null });
    assert.equal((await api({ method: 'DELETE', path: `/servers/${id}/members/acc_x`, headers: h })).status, 204);
    assert.equal((await api({ method: 'DELETE', path: `/servers/${id}/invites/C0DE`, headers: h })).status, 204);
    assert.equal(s.server.members.size + s.server.invites.size, 0);
    assert.equal((await api({ method: 'PUT', path: `/servers/${id}/invites/X`, headers: h, body: '{"expires_at":1.5,"kind":"link","target":null}' })).status, 400);
    assert.deepEqual(s.problems, []);
  });

  await t.test('the server token is an access token for that server', async () => {
    const r = await api({ method: 'POST', path: `/servers/${id}/token`, headers: auth });
    assert.equal(r.status, 200);
    assert.ok(verifies(r.json.token, s.keys));
    const c = segment(r.json.token, 1);
    assert.equal(c.aud, id);
    assert.equal(c.sub, signIn.json.account.id);
    assert.equal(c.exp, r.json.expires_at);
    assert.equal((await api({ method: 'POST', path: `/servers/${id}/token` })).status, 401);
  });

  await t.test('signing out ends the session', async () => {
    assert.equal((await api({ method: 'DELETE', path: '/sessions/current', headers: auth })).status, 204);
    assert.equal((await api({ method: 'POST', path: '/claim-tokens', headers: auth })).status, 401);
  });

  const rec = await s.waitForRequest('POST /servers/claim');
  assert.equal(rec.body, claimBody);
  assert.equal(rec.headers['user-agent'], UA);
});

test('scripted replies override the default for as many requests as asked', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const keys = () => call(s.apiUrl, { path: '/keys' });

  s.script('GET', '/keys', { status: 503, body: { error: 'down' }, times: 2 });
  assert.deepEqual([(await keys()).status, (await keys()).status, (await keys()).status], [503, 503, 200]);

  s.script('GET /keys', { body: '[{"kid":"a","key":"b"}] trailing' });
  const raw = await keys();
  assert.equal(raw.status, 200);
  assert.equal(raw.text, '[{"kid":"a","key":"b"}] trailing');

  const slow = s.script('GET', '/keys', { delayMs: 50 });
  assert.equal((await keys()).status, 200);
  assert.equal(slow.hits, 1);

  s.script('POST', /^\/servers\/[^/]+\/heartbeat$/, { destroy: true });
  await assert.rejects(call(s.apiUrl, { method: 'POST', path: '/servers/x/heartbeat', body: '{}' }));

  s.script('GET', '/keys', { hang: true });
  const hung = keys();
  const rec = await s.waitForRequest((r) => r.status === 'hang', 5000);
  assert.equal(rec.path, '/api/v1/keys');
  await s.close();
  await assert.rejects(hung);
});

test('CORS allows the caller origin with the web app headers', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const origin = 'http://localhost:32600';
  const pre = await call(s.apiUrl, {
    method: 'OPTIONS',
    path: '/sessions',
    headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization,content-type' },
  });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers['access-control-allow-origin'], origin);
  const allowed = pre.headers['access-control-allow-headers'].split(/\s*,\s*/);
  assert.ok(allowed.includes('authorization') && allowed.includes('content-type'));
  assert.match(pre.headers['access-control-allow-methods'], /\bPOST\b/);

  const post = await call(s.apiUrl, { method: 'POST', path: '/sessions', headers: { origin }, body: { login: 'cy', password: 'x' } });
  assert.equal(post.status, 200);
  assert.equal(post.headers['access-control-allow-origin'], origin);
});

// Opens a tunnel as the server would and serves HTTP/2 on it with `onStream`.
function dialTunnel(s, server, { ca, onStream }) {
  return new Promise((resolve, reject) => {
    const mod = s.url.startsWith('https:') ? https : http;
    const req = mod.request(`${s.apiUrl}/servers/${server.id}/tunnel`, {
      ca,
      agent: false,
      headers: { authorization: `Bearer ${server.secret}`, connection: 'upgrade', upgrade: 'quillmar-tunnel' },
    });
    req.on('upgrade', (res, socket, head) => {
      const h2 = http2.createServer();
      h2.on('stream', onStream);
      const closed = new Promise((done) => h2.on('session', (session) => session.on('close', done)));
      h2.emit('connection', withHead(socket, head));
      resolve({ status: res.statusCode, closed });
    });
    req.on('response', (res) => {
      let text = '';
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('HTTPS with the test CA, the tunnel over it, and the proxy', async (t) => {
  const s = await startStandin({ tls: true });
  t.after(() => s.close());
  const ca = fs.readFileSync(s.caFile);

  await t.test('the CA file is trusted for 127.0.0.1, and nothing else is', async () => {
    assert.equal((await call(s.url, { path: '/api/v1/keys', ca })).status, 200);
    assert.equal((await call(s.url.replace('127.0.0.1', 'localhost'), { path: '/api/v1/keys', ca })).status, 200);
    await assert.rejects(call(s.url, { path: '/api/v1/keys' }), /certificate/);
  });

  const server = s.addServer();
  await t.test('a refused tunnel gets the scripted status and body', async () => {
    s.script('GET', '/servers/*/tunnel', { status: 403, body: { error: 'relay off for this server' } });
    const r = await dialTunnel(s, server, { ca });
    assert.deepEqual(r, { status: 403, text: '{"error":"relay off for this server"}' });
    assert.equal((await dialTunnel(s, { ...server, secret: 'wrong' }, { ca })).status, 401);
  });

  await t.test('an accepted tunnel carries requests with the relay headers', async () => {
    const seen = [];
    const r = await dialTunnel(s, server, {
      ca,
      onStream: (stream, headers) => {
        let body = '';
        stream.on('data', (c) => (body += c));
        stream.on('end', () => {
          seen.push({ path: headers[':path'], ip: headers['x-quillmar-client-ip'], away: headers['x-quillmar-away'], body });
          stream.respond({ ':status': 201, 'content-type': 'application/json' });
          stream.end('{"ok":true}');
        });
      },
    });
    assert.equal(r.status, 101);
    const home = await s.tunnelRequest({ method: 'POST', path: '/api/v1/setup/claim', body: { claim_token: 't' }, clientIp: '192.168.1.9', away: false });
    const away = await s.tunnelRequest({ path: '/api/v1/health' });
    assert.deepEqual([home.status, home.json], [201, { ok: true }]);
    assert.equal(away.status, 201);
    assert.deepEqual(seen, [
      { path: '/api/v1/setup/claim', ip: '192.168.1.9', away: '0', body: '{"claim_token":"t"}' },
      { path: '/api/v1/health', ip: '203.0.113.10', away: '1', body: '' },
    ]);
    await s.tunnel.close();
    await r.closed;
    assert.equal(s.tunnel, null);
  });

  await t.test('the proxy tunnels CONNECT and records its target', async () => {
    const proxy = await startProxy();
    t.after(() => proxy.close());
    const r = await new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: proxy.port, method: 'CONNECT', path: `127.0.0.1:${s.port}` });
      req.on('connect', (res, socket) => {
        const inner = https.get({ host: '127.0.0.1', path: '/api/v1/keys', ca, socket, agent: false, servername: 'localhost' }, (ires) => {
          ires.resume();
          ires.on('end', () => resolve(ires.statusCode));
        });
        inner.on('error', reject);
      });
      req.on('error', reject);
      req.end();
    });
    assert.equal(r, 200);
    assert.deepEqual(proxy.connects.map((c) => c.target), [`127.0.0.1:${s.port}`]);
  });
});
