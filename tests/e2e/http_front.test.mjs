// The HTTP front: the route table's 404 and 405 answers, HEAD, CORS and
// preflights, the page fallback, the plain-text rejections, the connection
// settings and the request trace, over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { startServer, runToExit, openConnection, rawExchange, LINE } from './harness.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const ORIGIN = 'http://app.test';
const ORIGIN2 = 'http://localhost:5173';
const FOREIGN = 'http://evil.test';
const VARY = 'origin, access-control-request-method, access-control-request-headers';
const ROUTE_NOT_FOUND = '{"code":"not_found","error":"route not found"}';
const IMF_FIXDATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$/;
const CORS_ONLY_HEADERS = ['access-control-allow-origin', 'access-control-allow-methods', 'access-control-allow-headers'];
const NEVER_SENT = ['access-control-allow-credentials', 'access-control-expose-headers', 'access-control-max-age'];

let server;

before(async () => {
  // Entries are trimmed; one holding a control character is left out.
  server = await startServer({ env: { QUILLMAR_WEB_ORIGINS: ` ${ORIGIN} ,${ORIGIN2},http://ctl\u0001.test` } });
});

after(async () => {
  await server?.stop();
});

// One request; every answer carries a date and, on HTTP/1.1, header names
// in lower case.
async function send(conn, opts) {
  const r = await conn.request(opts);
  const what = `${opts.method ?? 'GET'} ${opts.path} (${conn.protocol})`;
  assert.match(r.headers.date ?? '', IMF_FIXDATE, `date of ${what}`);
  if (r.rawHeaders) {
    for (let i = 0; i < r.rawHeaders.length; i += 2) {
      assert.equal(r.rawHeaders[i], r.rawHeaders[i].toLowerCase(), `header name of ${what}`);
    }
  }
  for (const h of NEVER_SENT) assert.equal(r.headers[h], undefined, `${h} on ${what}`);
  return r;
}

async function withConnection(port, protocol, fn) {
  const conn = openConnection(port, protocol);
  try {
    await fn(conn);
    assert.equal(conn.sockets, 1, 'all requests on one connection');
  } finally {
    conn.close();
  }
}

const ROUTE_TABLE = [
  { method: 'POST', path: '/api/v1/health', status: 405, allow: 'GET,HEAD' },
  { method: 'PUT', path: '/api/v1/settings', status: 405, allow: 'GET,HEAD,PATCH' },
  { method: 'GET', path: '/api/v1/libraries/7', status: 405, allow: 'DELETE,PATCH' },
  { method: 'DELETE', path: '/api/v1/libraries', status: 405, allow: 'GET,HEAD,POST' },
  { method: 'PATCH', path: '/api/v1/invites', status: 405, allow: 'GET,HEAD,POST' },
  { method: 'GET', path: '/api/v1/setup/claim', status: 405, allow: 'POST' },
  { method: 'GET', path: '/api/v1/sessions/abc', status: 405, allow: 'DELETE' },
  { method: 'HEAD', path: '/api/v1/users/3', status: 405, allow: 'DELETE' },
  { method: 'GET', path: '/api/v1/items/5/playback', status: 405, allow: 'POST' },
  { method: 'POST', path: '/api/v1/items/5/stream', status: 405, allow: 'GET,HEAD' },
  { method: 'GET', path: '/api/v1', status: 404 },
  { method: 'GET', path: '/api/v1/', status: 404 },
  { method: 'GET', path: '/api/v1/nothing', status: 404 },
  { method: 'DELETE', path: '/api/v1/nothing', status: 404 },
  { method: 'GET', path: '/api/v1/health/', status: 404 },
  { method: 'GET', path: '/api/v1/HEALTH', status: 404 },
  { method: 'GET', path: '/api/v1/libraries/7/8', status: 404 },
  { method: 'GET', path: '/api/v1//health', status: 404 },
];

for (const protocol of PROTOCOLS) {
  test(`${protocol}: 404 and 405 answers of the route table, with CORS headers`, async () => {
    await withConnection(server.port, protocol, async (conn) => {
      for (const row of ROUTE_TABLE) {
        const what = `${row.method} ${row.path}`;
        const r = await send(conn, { method: row.method, path: row.path, headers: { origin: ORIGIN } });
        assert.equal(r.status, row.status, what);
        assert.equal(r.headers.allow, row.allow, what);
        assert.equal(r.headers.vary, VARY, what);
        assert.equal(r.headers['access-control-allow-origin'], ORIGIN, what);
        if (row.status === 404) {
          assert.equal(r.headers['content-type'], 'application/json', what);
          assert.equal(r.text, row.method === 'HEAD' ? '' : ROUTE_NOT_FOUND, what);
        } else {
          assert.equal(r.text, '', what);
        }
      }
    });
  });

  test(`${protocol}: HEAD /api/v1/health has GET's headers and no body`, async () => {
    await withConnection(server.port, protocol, async (conn) => {
      const get = await send(conn, { path: '/api/v1/health' });
      const head = await send(conn, { method: 'HEAD', path: '/api/v1/health' });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      const strip = (h) => Object.fromEntries(Object.entries(h).filter(([k]) => k !== 'date'));
      assert.deepEqual(strip(head.headers), strip(get.headers));
      assert.equal(head.headers['content-length'], '33');
    });
  });

  test(`${protocol}: preflights are answered by the CORS layer`, async () => {
    const acrh = 'authorization, content-type';
    const cases = [
      { path: '/api/v1/libraries', origin: ORIGIN, acrh, allowOrigin: ORIGIN, allowHeaders: acrh, allow: 'GET,HEAD,POST' },
      { path: '/api/v1/health', origin: ORIGIN2, allowOrigin: ORIGIN2, allowHeaders: '*', allow: 'GET,HEAD' },
      // Needs a token otherwise: the preflight asks for none.
      { path: '/api/v1/me', origin: ORIGIN, acrh: 'authorization', allowOrigin: ORIGIN, allowHeaders: 'authorization', allow: 'GET,HEAD' },
      { path: '/api/v1/libraries/9', origin: ORIGIN, allowOrigin: ORIGIN, allowHeaders: '*', allow: 'DELETE,PATCH' },
      { path: '/api/v1/nothing', origin: ORIGIN, acrh: 'x-a', allowOrigin: ORIGIN, allowHeaders: 'x-a' },
      { path: '/api/v1', origin: ORIGIN, allowOrigin: ORIGIN, allowHeaders: '*' },
      { path: '/api/v1/libraries', origin: FOREIGN, acrh, allowHeaders: acrh, allow: 'GET,HEAD,POST' },
      { path: '/api/v1/libraries', origin: `${ORIGIN}/`, allowHeaders: '*', allow: 'GET,HEAD,POST' },
      { path: '/api/v1/libraries', origin: 'HTTP://APP.TEST', allowHeaders: '*', allow: 'GET,HEAD,POST' },
      { path: '/api/v1/health', allowHeaders: '*', allow: 'GET,HEAD' },
    ];
    await withConnection(server.port, protocol, async (conn) => {
      for (const c of cases) {
        const headers = { 'access-control-request-method': 'GET' };
        if (c.origin) headers.origin = c.origin;
        if (c.acrh) headers['access-control-request-headers'] = c.acrh;
        const what = `OPTIONS ${c.path} from ${c.origin}`;
        const r = await send(conn, { method: 'OPTIONS', path: c.path, headers });
        assert.equal(r.status, 200, what);
        assert.equal(r.text, '', what);
        assert.equal(r.headers['access-control-allow-origin'], c.allowOrigin, what);
        assert.equal(r.headers['access-control-allow-methods'], '*', what);
        assert.equal(r.headers['access-control-allow-headers'], c.allowHeaders, what);
        assert.equal(r.headers.vary, VARY, what);
        assert.equal(r.headers.allow, c.allow, what);
      }
    });
  });

  test(`${protocol}: CORS headers on API answers, none on the page`, async () => {
    await withConnection(server.port, protocol, async (conn) => {
      for (const [origin, allowed] of [[ORIGIN, ORIGIN], [ORIGIN2, ORIGIN2], [FOREIGN, undefined], [`${ORIGIN}/`, undefined], [undefined, undefined]]) {
        const headers = origin ? { origin } : {};
        const r = await send(conn, { path: '/api/v1/health', headers });
        assert.equal(r.status, 200);
        assert.equal(r.headers['access-control-allow-origin'], allowed, `origin ${origin}`);
        assert.equal(r.headers.vary, VARY);
        assert.equal(r.text, '{"status":"ok","version":"1.1.0"}');
      }

      // Outside /api/v1: the page for GET and HEAD, 405 otherwise, never CORS.
      const page = await send(conn, { path: '/dashboard', headers: { origin: ORIGIN } });
      assert.equal(page.status, 200);
      assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
      assert.match(page.text, /^<!doctype html>/i);
      for (const path of ['/api/v10', '/api/v1x/health', '/API/v1/health']) {
        const r = await send(conn, { path, headers: { origin: ORIGIN } });
        assert.equal(r.status, 200, path);
        assert.equal(r.text, page.text, path);
      }
      for (const method of ['POST', 'OPTIONS', 'DELETE']) {
        const r = await send(conn, {
          method,
          path: '/dashboard',
          headers: { origin: ORIGIN, 'access-control-request-method': 'GET' },
        });
        assert.equal(r.status, 405, method);
        assert.equal(r.headers.allow, 'GET,HEAD', method);
        assert.equal(r.text, '', method);
      }
      for (const r of [page]) {
        for (const h of [...CORS_ONLY_HEADERS, 'vary']) assert.equal(r.headers[h], undefined, h);
      }
      const post = await send(conn, { method: 'POST', path: '/dashboard', headers: { origin: ORIGIN } });
      for (const h of [...CORS_ONLY_HEADERS, 'vary']) assert.equal(post.headers[h], undefined, h);
    });
  });

  test(`${protocol}: a file name that is not UTF-8 after percent-decoding gets a plain-text 400`, async () => {
    await withConnection(server.port, protocol, async (conn) => {
      for (const path of ['/_app/%FF', '/_app/app%C3.js']) {
        const r = await send(conn, { path });
        assert.equal(r.status, 400, path);
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', path);
        assert.ok(r.text.startsWith('Invalid URL: '), r.text);
      }
    });
  });
}

// POST with a body; tolerates a server that answers before the whole body
// is sent. Resolves to { status, headers, text }.
function postBody(port, protocol, path, headers, body) {
  return new Promise((resolve, reject) => {
    if (protocol === 'h2') {
      const session = http2.connect(`http://127.0.0.1:${port}`);
      session.on('error', () => {});
      const stream = session.request({ ':method': 'POST', ':path': path, 'content-length': String(body.length), ...headers });
      let head;
      const chunks = [];
      stream.on('response', (h) => (head = h));
      stream.on('data', (c) => chunks.push(c));
      const done = () => {
        session.close();
        if (head) resolve({ status: head[':status'], headers: head, text: Buffer.concat(chunks).toString() });
        else reject(new Error('no answer'));
      };
      stream.on('end', done);
      stream.on('error', done);
      stream.end(body);
      return;
    }
    const req = http.request(
      { host: '127.0.0.1', port, method: 'POST', path, headers: { 'content-length': body.length, ...headers }, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString() }));
        res.on('error', reject);
      },
    );
    req.on('error', (e) => (e.code === 'EPIPE' || e.code === 'ECONNRESET' ? undefined : reject(e)));
    req.end(body);
  });
}

test('JSON body rejections of the claim route are plain text', async () => {
  const LIMIT = 2097152;
  const json = { 'content-type': 'application/json' };
  const cases = [
    { name: 'no content type', headers: {}, body: '{"claim_token":"qct_x"}', status: 415, begins: 'Expected request with `Content-Type: application/json`' },
    { name: 'text content type', headers: { 'content-type': 'text/plain' }, body: '{"claim_token":"qct_x"}', status: 415, begins: 'Expected request with `Content-Type: application/json`' },
    { name: 'broken JSON', headers: json, body: '{"claim_token":', status: 400, begins: 'Failed to parse the request body as JSON' },
    { name: 'wrong member type', headers: json, body: '{"claim_token":5}', status: 422, begins: 'Failed to deserialize the JSON body into the target type' },
    { name: 'member missing', headers: json, body: '{"name":"Den"}', status: 422, begins: 'Failed to deserialize the JSON body into the target type' },
    { name: 'member twice', headers: json, body: '{"claim_token":"a","claim_token":"b"}', status: 422, begins: 'Failed to deserialize the JSON body into the target type' },
    { name: 'at the limit, not JSON', headers: json, body: `{${' '.repeat(LIMIT - 1)}`, status: 400, begins: 'Failed to parse the request body as JSON' },
    { name: 'over the limit', headers: json, body: `{${' '.repeat(LIMIT)}`, status: 413, begins: 'Failed to buffer the request body' },
  ];
  for (const protocol of PROTOCOLS) {
    for (const c of cases) {
      const r = await postBody(server.port, protocol, '/api/v1/setup/claim', c.headers, Buffer.from(c.body));
      const what = `${protocol} ${c.name}`;
      assert.equal(r.status, c.status, `${what}: ${r.text.slice(0, 200)}`);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', what);
      assert.ok(r.text.startsWith(c.begins), `${what}: ${r.text.slice(0, 200)}`);
    }
  }
});

test('an HTTP/2 body refused before it is read still gets its answer to curl, every time', { timeout: 120000 }, async (t) => {
  // The answer comes while curl is still sending the body; the server takes
  // in the rest instead of resetting the stream under it, which curl 7.88
  // answers by throwing the whole answer away (exit 92).
  const dir = await mkdtemp(path.join(os.tmpdir(), 'refused-body-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const body = path.join(dir, 'body');
  await writeFile(body, Buffer.alloc(256 * 1024, 'x'));
  const args = ['-sS', '--noproxy', '*', '--http2-prior-knowledge', '-o', '-', '-w', '\n%{http_code} %{http_version}',
    '-H', 'content-type: text/plain', '--data-binary', `@${body}`, `http://127.0.0.1:${server.port}/api/v1/setup/claim`];
  const once = () => new Promise((resolve) => {
    execFile('curl', args, { encoding: 'utf8', timeout: 30000 }, (err, stdout, stderr) => resolve({ code: err ? (err.code ?? err.signal) : 0, stdout, stderr }));
  });
  const failures = [];
  const TRIES = 200;
  let next = 0;
  // Eight at a time.
  await Promise.all(Array.from({ length: 8 }, async () => {
    while (next < TRIES) {
      next += 1;
      const r = await once();
      if (r.code !== 0 || !r.stdout.startsWith('Expected request with `Content-Type: application/json`') || !r.stdout.endsWith('\n415 2')) failures.push(r);
    }
  }));
  assert.deepEqual(failures.slice(0, 3), [], `${failures.length} of ${TRIES} tries lost the answer`);
});

test('HTTP/2 connections get 200 streams, 1 MiB windows and 16 KiB frames and header lists', async () => {
  const session = http2.connect(`http://127.0.0.1:${server.port}`);
  try {
    const settings = await new Promise((resolve) => session.once('remoteSettings', resolve));
    assert.equal(settings.maxConcurrentStreams, 200);
    assert.equal(settings.initialWindowSize, 1048576);
    assert.equal(settings.maxFrameSize, 16384);
    assert.equal(settings.maxHeaderListSize, 16384);
    // The connection window is raised to match.
    const r = await new Promise((resolve, reject) => {
      const st = session.request({ ':path': '/api/v1/health' });
      st.on('response', resolve);
      st.on('error', reject);
      st.resume();
    });
    assert.equal(r[':status'], 200);
    assert.equal(session.state.remoteWindowSize, 1048576);
  } finally {
    session.close();
  }
});

test('an HTTP/2 connection runs a few handlers at once; the streams past them start in turn, and a reset one drops out', async (t) => {
  const limited = await startServer({ env: { QUILLMAR_TEST_HTTP_LIMITS: 'handlers_per_connection=2' } });
  t.after(() => limited.stop());
  const session = http2.connect(limited.url);
  session.on('error', () => {});
  t.after(() => session.close());
  await new Promise((resolve) => session.once('connect', resolve));
  const answered = [];
  const open = (name, headers, endStream) => {
    const st = session.request(headers, { endStream });
    st.on('error', () => {});
    const done = new Promise((resolve) => {
      st.on('response', (h) => answered.push(`${name} ${h[':status']}`));
      st.on('close', resolve);
    });
    st.resume();
    return { st, done };
  };
  // Two claims whose bodies are still to come hold both handlers.
  const claim = { ':method': 'POST', ':path': '/api/v1/setup/claim', 'content-type': 'application/json' };
  const a = open('a', claim, false);
  const b = open('b', claim, false);
  const health = { ':path': '/api/v1/health' };
  const c = open('c', health, true);
  const d = open('d', health, true);
  const e = open('e', health, true);
  d.st.close(http2.constants.NGHTTP2_CANCEL);
  // Two round trips: the server has read every request above.
  for (let i = 0; i < 2; i += 1) await new Promise((resolve, reject) => session.ping((err) => (err ? reject(err) : resolve())));
  assert.deepEqual(answered, [], 'nothing answered while both handlers wait for their bodies');

  const WRONG = '{"claim_token":5}';
  a.st.end(WRONG);
  await Promise.all([a.done, c.done, e.done]);
  assert.deepEqual(answered, ['a 422', 'c 200', 'e 200']);
  b.st.end(WRONG);
  await Promise.all([b.done, d.done]);
  assert.deepEqual(answered, ['a 422', 'c 200', 'e 200', 'b 422']);
});

test('HTTP/1.1 refuses an oversized header block with 431', async () => {
  const raw = await rawExchange(server.port, `GET /api/v1/health HTTP/1.1\r\nhost: x\r\nx-big: ${'a'.repeat(100000)}\r\n\r\n`);
  assert.match(raw.toString('latin1'), /^HTTP\/1\.1 431 /);
  // The listener goes on.
  await withConnection(server.port, 'http/1.1', async (conn) => {
    assert.equal((await send(conn, { path: '/api/v1/health' })).status, 200);
  });
});

test('an origin list holding "*" stops the start-up', async () => {
  const r = await runToExit({ env: { QUILLMAR_WEB_ORIGINS: `${ORIGIN}, * ` } });
  assert.equal(r.code, 1);
  assert.equal(r.stderr, 'Error: QUILLMAR_WEB_ORIGINS can\'t contain "*"; list the exact origins\n');
});

test('an origin list without a usable entry allows no origin; preflights still answer', async (t) => {
  const none = await startServer({ env: { QUILLMAR_WEB_ORIGINS: '' } });
  t.after(() => none.stop());
  await withConnection(none.port, 'http/1.1', async (conn) => {
    for (const origin of ['http://localhost:3000', ORIGIN]) {
      const pre = await send(conn, { method: 'OPTIONS', path: '/api/v1/health', headers: { origin, 'access-control-request-method': 'GET' } });
      assert.equal(pre.status, 200);
      assert.equal(pre.headers['access-control-allow-origin'], undefined);
      const get = await send(conn, { path: '/api/v1/health', headers: { origin } });
      assert.equal(get.headers['access-control-allow-origin'], undefined);
    }
  });
});

// ---- the request trace ----

const traceLines = (srv) => srv.lines().filter((l) => l.includes(' http_trace: '));

test('trace lines: the span, both events, three protocol versions and no ticket value', async (t) => {
  // Only the trace's target is let through, so the server writes no line of
  // its own: readiness comes from its answers.
  const srv = await startServer({ env: { QUILLMAR_LOG: 'http_trace=debug', QUILLMAR_WEB_ORIGINS: ORIGIN }, wait: null });
  t.after(() => srv.stop());
  await withConnection(srv.port, 'http/1.1', async (conn) => {
    await send(conn, { path: '/api/v1/health' });
    await send(conn, { method: 'POST', path: '/api/v1/health' });
    await send(conn, { method: 'OPTIONS', path: '/api/v1/nothing', headers: { origin: ORIGIN } });
    await send(conn, { path: '/api/v1/items/1/stream?ticket=SECRET1&x=1' });
    await send(conn, { path: '/api/v1/items/1/stream?a=2&tick%65t=SECRET2' });
    await send(conn, { path: '/api/v1/items/1/stream?ticket=SECRET3&ticket=SECRET4&ticketx=keep' });
    await send(conn, { path: '/dashboard' });
    await send(conn, { path: '/_app/icon.svg' });
  });
  await withConnection(srv.port, 'h2', async (conn) => {
    await send(conn, { path: '/api/v1/nothing?ticket=SECRET5' });
  });
  await rawExchange(srv.port, 'GET /api/v1/identity HTTP/1.0\r\n\r\n');
  await srv.waitFor(/uri=\/api\/v1\/identity version=HTTP\/1\.0\}: http_trace: finished processing request/);

  const lines = traceLines(srv);
  assert.deepEqual(srv.lines(), lines, 'only trace lines');
  for (const l of lines) assert.match(l, LINE);
  const span = (method, uri, version) => `DEBUG request{method=${method} uri=${uri} version=${version}}: http_trace: `;
  const expect = [
    [span('GET', '/api/v1/health', 'HTTP/1.1'), 200],
    [span('POST', '/api/v1/health', 'HTTP/1.1'), 405],
    [span('OPTIONS', '/api/v1/nothing', 'HTTP/1.1'), 200],
    [span('GET', '/api/v1/nothing?ticket=', 'HTTP/2.0'), 404],
    [span('GET', '/api/v1/identity', 'HTTP/1.0'), 200],
  ];
  for (const [prefix, status] of expect) {
    const started = lines.filter((l) => l.includes(`${prefix}started processing request`));
    const finished = lines.filter((l) => new RegExp(`${escapeRe(prefix)}finished processing request latency=\\d+ ms status=${status}$`).test(l));
    assert.equal(started.length, 1, `started: ${prefix}\n${lines.join('\n')}`);
    assert.equal(finished.length, 1, `finished: ${prefix} ${status}\n${lines.join('\n')}`);
    assert.ok(lines.indexOf(started[0]) < lines.indexOf(finished[0]));
  }
  // A stream link's ticket never reaches the log, whatever its spelling.
  assert.doesNotMatch(srv.stdout, /SECRET/);
  const streamUris = lines.filter((l) => l.includes('started')).map((l) => l.match(/ uri=(\S+) /)[1]).filter((u) => u.includes('/stream'));
  assert.equal(streamUris.length, 3);
  assert.ok(streamUris[0].startsWith('/api/v1/items/1/stream?') && streamUris[0].endsWith('&x=1'), streamUris[0]);
  assert.ok(streamUris[1].startsWith('/api/v1/items/1/stream?a=2&'), streamUris[1]);
  assert.ok(streamUris[2].endsWith('&ticketx=keep'), streamUris[2]);
  // The web app's routes are not traced; no ERROR line for 4xx answers.
  assert.equal(lines.filter((l) => l.includes('/dashboard') || l.includes('/_app/')).length, 0);
  assert.equal(lines.filter((l) => l.includes('ERROR')).length, 0);
});

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

test('the trace stays quiet under the default filter and under quillmar_server=debug', async (t) => {
  for (const filter of [undefined, 'quillmar_server=debug', 'info']) {
    const srv = await startServer({ env: { QUILLMAR_LOG: filter } });
    t.after(() => srv.stop());
    await withConnection(srv.port, 'http/1.1', async (conn) => {
      await send(conn, { path: '/api/v1/health' });
      await send(conn, { path: '/api/v1/nothing' });
    });
    // A request's trace lines would come before its answer.
    await srv.stopAndRead();
    assert.deepEqual(traceLines(srv), [], `filter ${filter}`);
  }
  // A bare level reaches the trace's target too.
  const srv = await startServer({ env: { QUILLMAR_LOG: 'debug' } });
  t.after(() => srv.stop());
  await withConnection(srv.port, 'h2', async (conn) => send(conn, { path: '/api/v1/health' }));
  await srv.waitFor('http_trace: finished processing request');
});
