// The runtime as clients see it: a request waiting for the database holds up
// nothing else, not even on its own HTTP/2 connection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { databaseFile, h2connect, h2request, startServer, waitUntil } from './harness.mjs';

// An outside sqlite3 that holds the database's write lock until release().
async function holdWriteLock(dbFile) {
  const child = spawn('sqlite3', ['-batch', dbFile], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  const seen = (marker) =>
    new Promise((resolve, reject) => {
      const check = () => {
        if (out.includes(marker)) resolve();
      };
      child.stdout.on('data', (c) => {
        out += c;
        check();
      });
      child.on('exit', (code) => reject(new Error(`sqlite3 ended with ${code} before "${marker}": ${out}`)));
      check();
    });
  child.stdin.write(".timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'locked';\n");
  await seen('locked');
  return {
    async release() {
      const ended = new Promise((resolve) => child.on('exit', resolve));
      child.stdin.end('COMMIT;\n');
      await ended;
    },
  };
}

// Whether a thread of process `pid` is asleep in nanosleep, as SQLite's busy
// handler is between its tries for a lock taken elsewhere; nothing else in a
// server that runs no scan sleeps that way. The kernel names the wait
// (wchan), or failing that the system call in progress gives it.
const NANOSLEEP_CALLS = { x64: ['35', '230'], arm64: ['101', '115'] }[process.arch] ?? [];
function aThreadSleeps(pid) {
  return readdirSync(`/proc/${pid}/task`).some((tid) => {
    try {
      const task = `/proc/${pid}/task/${tid}`;
      if (readFileSync(`${task}/wchan`, 'utf8').includes('nanosleep')) return true;
      return NANOSLEEP_CALLS.includes(readFileSync(`${task}/syscall`, 'utf8').split(' ')[0]);
    } catch {
      return false; // the thread ended meanwhile
    }
  });
}

test('an HTTP/2 stream waiting for the database holds up no other stream of its connection', async () => {
  // One worker thread: anything that blocked it would stall every stream.
  const server = await startServer({ env: { QUILLMAR_WORKER_THREADS: '1' } });
  const session = h2connect(server.port);
  let lock;
  try {
    // The connection is up before the lock is taken.
    assert.equal((await h2request(session, { path: '/api/v1/health' })).status, 200);
    lock = await holdWriteLock(databaseFile(server.dataDir));

    // The claim's rename writes the name first, so it waits for the lock.
    let claimSettled = false;
    const claim = h2request(session, {
      method: 'POST',
      path: '/api/v1/setup/claim',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ claim_token: 'qct_blocked', name: 'Blocked' }),
    }).finally(() => {
      claimSettled = true;
    });
    // The claim is at the database once SQLite waits there for the lock;
    // only then does the check below show anything.
    await waitUntil(() => aThreadSleeps(server.child.pid), {
      intervalMs: 5,
      timeoutMs: 4500,
      message: 'the claim waiting for the database lock',
    });

    // Were /health queued behind the claim, it would answer only once the
    // claim had given up on the lock (the busy time-out), after the claim.
    const health = await h2request(session, { path: '/api/v1/health' });
    assert.equal(health.status, 200);
    assert.equal(health.text, '{"status":"ok","version":"1.1.0"}');
    assert.equal(claimSettled, false, 'the claim answered while the database was locked');

    await lock.release();
    lock = undefined;
    const answer = await claim;
    // The rename went through once the lock was free; the stand-in URL is unreachable.
    assert.equal(answer.status, 400);
    assert.match(answer.text, /can't reach Quillmar/);
  } finally {
    if (lock) await lock.release();
    session.close();
    await server.stop();
  }
});
