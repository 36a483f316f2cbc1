// Running out of descriptors: a server whose hard limit is low sheds the
// connections it can't take instead of leaving them queued, and one started
// with a low soft limit under a higher hard one raises it and holds them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { serverBin, startServer } from './harness.mjs';

// UBSan's vptr check probes memory through a pipe: in a process with no
// descriptor left the probe fails, and the check reports sound objects as
// broken and ends the process. A server built with it can't be run at its
// descriptor limit.
const WITH_UBSAN = execFileSync('ldd', [serverBin], { encoding: 'utf8' }).includes('libubsan');

const HARD_LIMIT = Number(execFileSync('sh', ['-c', 'ulimit -Hn'], { encoding: 'utf8' }).trim());

// `count` idle connections to the server; `closed` counts those the server
// ended. With `firstByte` each sends the first byte of a request line: a
// burst overflows the listen queue, and the kernel then completes some
// handshakes with SYN cookies that the server only learns of when data
// comes, so a connection that sent nothing would never reach it.
function idleConnections(port, count, { firstByte = false } = {}) {
  const sockets = [];
  const state = { connected: 0, closed: 0, sockets };
  const waiters = [];
  const wake = () => {
    for (const w of [...waiters]) if (w.test()) { waiters.splice(waiters.indexOf(w), 1); w.resolve(); }
  };
  for (let i = 0; i < count; i += 1) {
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('connect', () => {
      state.connected += 1;
      if (firstByte) s.write('G');
      wake();
    });
    s.on('error', () => {});
    s.on('close', () => { state.closed += 1; wake(); });
    sockets.push(s);
  }
  state.until = (test) => (test() ? Promise.resolve() : new Promise((resolve) => waiters.push({ test, resolve })));
  state.destroy = () => sockets.forEach((s) => s.destroy());
  return state;
}

// GET /api/v1/health on a fresh connection; rejects after `timeoutMs`.
function health(port, timeoutMs) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/api/v1/health', agent: false, timeout: timeoutMs }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to /health in ${timeoutMs} ms`)));
    req.on('error', reject);
  });
}

test('at a hard limit of 1,024, connections past it are closed at once and /health answers once the idle ones are gone', { timeout: 120000, skip: WITH_UBSAN && 'the server is built with UBSan' }, async () => {
  const server = await startServer({ prefix: ['prlimit', '--nofile=1024:1024'] });
  const conns = idleConnections(server.port, 1100, { firstByte: true });
  try {
    const started = Date.now();
    // At least the connections beyond the limit are closed by the server,
    // well before the 30 s first-bytes time-out would close anything.
    await conns.until(() => conns.closed >= 1100 - 1024);
    assert.ok(Date.now() - started < 20000, `shedding took ${Date.now() - started} ms`);
    assert.equal(server.child.exitCode, null);
    // Once the idle ones go, the server answers again.
    conns.destroy();
    await conns.until(() => conns.closed === 1100);
    assert.equal(await health(server.port, 10000).catch((e) => `${e.message}\n${server.stderr}`), 200);
    await server.waitFor('accept error: Too many open files', 10000);
  } finally {
    conns.destroy();
    await server.stop();
  }
});

test('a soft limit of 1,024 under a higher hard limit is raised: 2,000 idle connections are held and /health answers', { timeout: 60000 }, async (t) => {
  if (!(HARD_LIMIT >= 4096)) {
    t.skip(`the hard limit here is ${HARD_LIMIT}`);
    return;
  }
  const server = await startServer({ prefix: ['prlimit', `--nofile=1024:${HARD_LIMIT}`], env: { QUILLMAR_LOG: 'debug' } });
  const conns = idleConnections(server.port, 2000);
  try {
    assert.match(server.stdout, new RegExp(`DEBUG quillmar_server: open file limit: ${HARD_LIMIT}\n`));
    await conns.until(() => conns.connected === 2000);
    assert.equal(await health(server.port, 10000), 200);
    assert.equal(conns.closed, 0);
    assert.ok(!server.stdout.includes('accept error'));
  } finally {
    conns.destroy();
    await server.stop();
  }
});
