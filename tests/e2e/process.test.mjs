// The process entry: exit reports, statuses and the worker-count variable.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  AS_NOBODY,
  nobodyCanRun,
  request,
  runServerToExit,
  runToExit,
  sqliteRows,
  startServer,
  tempDir,
  threadCount,
} from './harness.mjs';

test('a malformed library entry stops the start-up with one line and status 1', async () => {
  const r = await runToExit({ env: { QUILLMAR_LIBRARIES: 'Films|movies|/m/films; Shows|film|/m/tv' } });
  assert.equal(r.code, 1);
  assert.equal(r.stderr, "Error: can't read library  Shows|film|/m/tv; use Name|movies|/path or Name|shows|/path\n");
});

test('a refused worker count stops the process before any log line', async () => {
  for (const value of ['0', 'four', '-2', '']) {
    const r = await runToExit({ env: { QUILLMAR_WORKER_THREADS: value } });
    assert.equal(r.code, 1, value);
    assert.equal(r.stdout, '', value);
    assert.match(r.stderr, /QUILLMAR_WORKER_THREADS/, value);
  }
});

test('a data directory that cannot be created reports its cause', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'plain-file');
  writeFileSync(file, 'x');
  const r = await runToExit({ env: { QUILLMAR_DATA_DIR: path.join(file, 'data') } });
  assert.equal(r.code, 1);
  assert.equal(r.stderr, `Error: creating ${file}/data\n\nCaused by:\n    Not a directory (os error 20)\n`);
});

// Exit reports of the start-up steps, byte for byte; the servers run side by side.
describe('start-up failures and the runtime', { concurrency: true }, () => {
  test('a good library entry before a malformed one is not written', async () => {
    const r = await runServerToExit({ env: { QUILLMAR_LIBRARIES: 'Films|movies|/m/films;Shows|Shows|/m/tv' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, "Error: can't read library Shows|Shows|/m/tv; use Name|movies|/path or Name|shows|/path\n");
    // The schema ran before the libraries step; nothing of the variable is in it.
    assert.deepEqual(sqliteRows(r.dataDir, 'SELECT count(*) AS n FROM libraries;'), [{ n: 0 }]);
  });

  test('a data directory that is a file reports "File exists"', async () => {
    const file = path.join(tempDir(), 'plain-file');
    writeFileSync(file, 'x');
    const r = await runServerToExit({ dataDir: file });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `Error: creating ${file}\n\nCaused by:\n    File exists (os error 17)\n`);
  });

  test('a data directory the account may not create reports EACCES with the path as given', async (t) => {
    if (!nobodyCanRun()) {
      t.skip('the binary cannot be run as uid 65534 here (not root, no setpriv, or not executable for it)');
      return;
    }
    const locked = path.join(tempDir(), 'locked');
    mkdirSync(locked, { mode: 0o755 });
    chmodSync(path.dirname(locked), 0o755);
    const r = await runServerToExit({ prefix: AS_NOBODY, cwd: locked, env: { QUILLMAR_DATA_DIR: 'data' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: creating data\n\nCaused by:\n    Permission denied (os error 13)\n');
    assert.equal(existsSync(path.join(locked, 'data')), false);
  });

  test('a port in use stops the start-up before the start is recorded', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const { port } = holder.address();
    try {
      const r = await runServerToExit({ env: { QUILLMAR_BIND: `127.0.0.1:${port}` } });
      assert.equal(r.code, 1);
      assert.equal(r.stderr, `Error: binding 127.0.0.1:${port}\n\nCaused by:\n    Address already in use (os error 98)\n`);
      assert.doesNotMatch(r.stdout, /listening on/);
      assert.deepEqual(sqliteRows(r.dataDir, 'SELECT id, kind, message FROM activity;'), []);
    } finally {
      holder.close();
    }
  });

  test('a bind text that does not resolve gives the resolver error under "binding {bind}"', async () => {
    const cases = [
      ['nope', /^invalid socket address$/],
      ['', /^invalid socket address$/],
      ['localhost:99999', /^invalid port value$/],
      ['nope.invalid:80', /^failed to lookup address information: \S.*$/],
    ];
    await Promise.all(
      cases.map(async ([bind, cause]) => {
        const r = await runServerToExit({ env: { QUILLMAR_BIND: bind } });
        assert.equal(r.code, 1, bind);
        const m = r.stderr.match(/^Error: (.*)\n\nCaused by:\n {4}(.*)\n$/);
        assert.ok(m, `${bind}: ${r.stderr}`);
        assert.equal(m[1], `binding ${bind}`);
        assert.match(m[2], cause, bind);
      }),
    );
  });

  test('a web origin "*" stops the start-up with its message', async () => {
    const r = await runServerToExit({ env: { QUILLMAR_WEB_ORIGINS: 'http://localhost:3000, *' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: QUILLMAR_WEB_ORIGINS can\'t contain "*"; list the exact origins\n');
  });

  test('a worker count of "+4" runs four worker threads', async () => {
    // Thread counts of a "+4" and a "1" server once start-up is over: besides the
    // workers both have the same threads, so they differ by three.
    const done = 'relay turned off';
    const [four, one] = await Promise.all([
      startServer({ env: { QUILLMAR_WORKER_THREADS: '+4' }, wait: done }),
      startServer({ env: { QUILLMAR_WORKER_THREADS: '1' }, wait: done }),
    ]);
    try {
      for (const s of [four, one]) assert.equal((await request(s.port, { path: '/api/v1/identity' })).status, 200);
      assert.equal(threadCount(four.child.pid) - threadCount(one.child.pid), 3);
    } finally {
      await Promise.all([four.stop(), one.stop()]);
    }
  });
});
