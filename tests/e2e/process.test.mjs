// The process entry: exit reports, statuses and the worker-count variable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { runToExit, tempDir } from './harness.mjs';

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
