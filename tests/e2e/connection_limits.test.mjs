// Connections per client address, and who goes when descriptors run out: an
// address at its bound has each new connection closed at once while other
// addresses are served, and a server out of descriptors closes a connection
// that has sent no whole request to take one that has.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { h2connect, h2request, request, serverBin, startServer, waitUntil } from './harness.mjs';

// See descriptors.test.mjs: UBSan's checks can't run in a process with no
// descriptor left.
const WITH_UBSAN = execFileSync('ldd', [serverBin], { encoding: 'utf8' }).includes('libubsan');

// An idle connection from `localAddress` that sends `first` (nothing by
// default) once connected. `connected` resolves once the handshake is done,
// `closed` once the server has ended it, with the time that took.
function idle(port, localAddress, first) {
  const socket = net.connect({ host: '127.0.0.1', port, localAddress });
  socket.on('error', () => {});
  const opened = Date.now();
  const connected = new Promise((resolve) => socket.on('connect', () => {
    if (first) socket.write(first);
    resolve();
  }));
  const closed = new Promise((resolve) => socket.on('close', () => resolve(Date.now() - opened)));
  return { socket, connected, closed };
}

// An HTTP/2 session from `localAddress`, resolved once the server's SETTINGS
// came: the server has taken the connection and read its preface.
function h2From(port, localAddress) {
  const session = http2.connect(`http://127.0.0.1:${port}`, {
    createConnection: () => net.connect({ host: '127.0.0.1', port, localAddress }),
  });
  session.on('error', () => {});
  return new Promise((resolve, reject) => {
    session.once('remoteSettings', () => resolve(session));
    session.once('close', () => reject(new Error(`h2 session from ${localAddress} closed before its settings`)));
  });
}

// GET /api/v1/health on a connection of its own from `localAddress`.
function healthFrom(port, localAddress, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, localAddress, path: '/api/v1/health', agent: false, timeout: timeoutMs }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to /health in ${timeoutMs} ms`)));
    req.on('error', reject);
  });
}

const BOUND = 16;

test('an address at its bound has a new connection closed at once while others are served', { timeout: 60000 }, async () => {
  const server = await startServer({ env: { QUILLMAR_TEST_HTTP_LIMITS: `connections_per_address=${BOUND}` } });
  const held = [];
  const sessions = [];
  try {
    // Half of the bound on HTTP/2 (each counted once its preface is read),
    // the rest idle connections that send nothing.
    for (let i = 0; i < BOUND / 2; i += 1) sessions.push(await h2From(server.port, '127.0.0.2'));
    for (let i = 0; i < BOUND / 2; i += 1) held.push(idle(server.port, '127.0.0.2'));
    await Promise.all(held.map((c) => c.connected));
    // 127.0.0.1 holds nearly as many idle connections, and is still served
    // over both protocols on the two its bound leaves.
    const local = Array.from({ length: BOUND - 2 }, () => idle(server.port, '127.0.0.1'));
    held.push(...local);
    await Promise.all(local.map((c) => c.connected));

    // Taken off the queue after those before it, and closed: well within the
    // 30 s the first request head may take.
    const past = idle(server.port, '127.0.0.2');
    const tookMs = await past.closed;
    assert.ok(tookMs < 10000, `closing the connection past the bound took ${tookMs} ms`);
    await server.waitFor(`WARN quillmar_server: closed a new connection from 127.0.0.2: that address holds ${BOUND} connections already\n`);

    assert.equal((await request(server.port, { path: '/api/v1/health' })).status, 200);
    const h2 = h2connect(server.port);
    try {
      assert.equal((await h2request(h2, { path: '/api/v1/health' })).status, 200);
    } finally {
      h2.close();
    }

    // Once its connections go, 127.0.0.2 is served again (as soon as the
    // server has seen them close).
    for (const c of held) c.socket.destroy();
    for (const s of sessions) s.destroy();
    const status = await waitUntil(() => healthFrom(server.port, '127.0.0.2').catch(() => null), {
      message: 'an answer to 127.0.0.2',
    });
    assert.equal(status, 200);
  } finally {
    for (const c of held) c.socket.destroy();
    for (const s of sessions) s.destroy();
    await server.stop();
  }
});

test('out of descriptors, a connection without a request is closed so that a whole request is answered', { timeout: 90000, skip: WITH_UBSAN && 'the server is built with UBSan' }, async () => {
  // 160 idle connections from eight addresses, 20 each (under their bound of
  // 32), more than a limit of 128 descriptors leaves room for.
  const server = await startServer({
    prefix: ['prlimit', '--nofile=128:128'],
    env: { QUILLMAR_TEST_HTTP_LIMITS: 'connections_per_address=32', QUILLMAR_LOG: 'debug' },
  });
  const held = [];
  try {
    for (let a = 2; a <= 9; a += 1) {
      // Each sends the first byte of a request line: the server then meets
      // every connection even if the kernel answered its handshake with a
      // SYN cookie (see descriptors.test.mjs).
      const batch = Array.from({ length: 20 }, () => idle(server.port, `127.0.0.${a}`, 'G'));
      held.push(...batch);
      await Promise.all(batch.map((c) => c.connected));
    }
    await server.waitFor('accept error: Too many open files');
    // The request that comes next gets its answer in place of one of them.
    assert.equal(await healthFrom(server.port, '127.0.0.10', 20000), 200);
    await server.waitFor('DEBUG quillmar_server: closed a connection without a request to make room for a new one\n');
    assert.equal(server.child.exitCode, null);
  } finally {
    for (const c of held) c.socket.destroy();
    await server.stop();
  }
});
