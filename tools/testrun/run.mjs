#!/usr/bin/env node
// Runs node:test files, each in a node process of its own under a watchdog,
// and sums them up:
//   node tools/testrun/run.mjs [--tier NAME] [--concurrency N]
//        [--test-limit-ms MS] [--file-limit-ms MS] FILE_OR_DIR...
// Each test gets its own time limit (--test-limit-ms, default 60000, unless
// it states one; see limits.mjs). Each file runs in a session and process
// group of its own, with a mark in its environment that every process it
// starts inherits (the end-to-end harness passes it on to the servers). A
// file still running after --file-limit-ms (default 900000, well above what
// its tests' limits add up to) is ended with its process group and reported.
// Once a file is over, any process still carrying its mark is reported as
// left behind, ended, and fails the file. The closing lines give the node
// test runner's counts ("# pass N", "# fail N") and, alone on the last line,
// "N passed, N failed".
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const limits = path.join(here, 'limits.mjs');

function parseArgs(argv) {
  const opts = { tier: 'tests', concurrency: Math.max(1, os.availableParallelism() - 1), testLimitMs: 60000, fileLimitMs: 900000, paths: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--tier') opts.tier = value();
    else if (a === '--concurrency') opts.concurrency = Number(value());
    else if (a === '--test-limit-ms') opts.testLimitMs = Number(value());
    else if (a === '--file-limit-ms') opts.fileLimitMs = Number(value());
    else if (a.startsWith('--')) throw new Error(`unknown option ${a}`);
    else opts.paths.push(a);
  }
  for (const k of ['concurrency', 'testLimitMs', 'fileLimitMs']) {
    if (!Number.isInteger(opts[k]) || opts[k] < 1) throw new Error(`${k} must be a positive whole number`);
  }
  return opts;
}

// The test files named, folders walked for *.test.mjs (not node_modules), sorted.
function testFiles(paths) {
  const out = [];
  const walk = (p) => {
    if (statSync(p).isDirectory()) {
      for (const e of readdirSync(p).sort()) if (e !== 'node_modules') walk(path.join(p, e));
    } else if (/\.test\.m?js$/.test(p)) out.push(p);
  };
  for (const p of paths) {
    if (statSync(p).isDirectory()) walk(p);
    else out.push(p);
  }
  return out;
}

// Pids of our own processes whose environment holds `mark`.
function marked(mark) {
  const needle = Buffer.from(`QUILLMAR_TEST_MARK=${mark}\0`);
  const found = [];
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e) || Number(e) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${e}/environ`).includes(needle)) found.push(Number(e));
    } catch {
      // gone, or not ours
    }
  }
  return found;
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim().slice(0, 160);
  } catch {
    return '?';
  }
}

function kill(pid, signal) {
  try {
    process.kill(pid, signal);
    return true;
  } catch {
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Ends a file's process group and everything carrying its mark: SIGTERM
// first (a test process then ends what it started), SIGKILL after 5 s.
async function endAll(pgid, mark) {
  kill(-pgid, 'SIGTERM');
  for (const pid of marked(mark)) kill(pid, 'SIGTERM');
  for (let i = 0; i < 50 && (kill(-pgid, 0) || marked(mark).length); i++) await sleep(100);
  kill(-pgid, 'SIGKILL');
  for (const pid of marked(mark)) kill(pid, 'SIGKILL');
}

// The counts of a file's TAP summary; missing ones are 0.
function counts(tap) {
  const c = { pass: 0, fail: 0, cancelled: 0, skipped: 0, todo: 0 };
  for (const k of Object.keys(c)) {
    const m = tap.match(new RegExp(`^# ${k} (\\d+)$`, 'm'));
    if (m) c[k] = Number(m[1]);
  }
  return c;
}

// The tests of a file's TAP output with their durations in seconds (suites left out).
function testTimes(tap) {
  const out = [];
  const lines = tap.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(/^\s*(?:not )?ok \d+ - (.*?)(?: # (?:SKIP|TODO).*)?$/);
    if (!m) continue;
    let seconds = null;
    let suite = false;
    for (let j = i + 1; j < lines.length && !/^\s*\.\.\.$/.test(lines[j]); j++) {
      const d = lines[j].match(/^\s*duration_ms: ([\d.]+)/);
      if (d) seconds = Number(d[1]) / 1000;
      if (/^\s*type: 'suite'/.test(lines[j])) suite = true;
    }
    if (seconds !== null && !suite) out.push({ name: m[1], seconds });
  }
  return out;
}

let seq = 0;
// The files running now, as { pid, mark }, for a signal to end.
const running = new Set();
function runFile(file, opts) {
  const mark = `${process.pid}-${++seq}`;
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['--import', limits, '--test', '--test-reporter=tap', file], {
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
      env: {
        ...process.env,
        QUILLMAR_TEST_MARK: mark,
        QUILLMAR_TEST_LIMIT_MS: String(opts.testLimitMs),
        QUILLMAR_TEST_FILES_AT_ONCE: String(opts.concurrency),
      },
    });
    const entry = { pid: child.pid, mark };
    running.add(entry);
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (out += d));
    let timedOut = false;
    const timer = setTimeout(async () => {
      timedOut = true;
      await endAll(child.pid, mark);
    }, opts.fileLimitMs);
    child.on('close', async (code, signal) => {
      clearTimeout(timer);
      running.delete(entry);
      // Whatever still carries the mark was left behind by the file.
      const left = marked(mark).map((pid) => `${pid} ${commandLine(pid)}`);
      if (left.length) await endAll(child.pid, mark);
      else kill(-child.pid, 'SIGKILL');
      resolve({ file, code, signal, timedOut, left, out, seconds: (Date.now() - started) / 1000, ...counts(out) });
    });
  });
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`${e.message}; see tools/testrun/run.mjs`);
    process.exit(2);
  }
  const files = testFiles(opts.paths);
  const started = Date.now();
  const results = [];
  // A signal to the runner ends every file it runs, then the runner.
  const stop = async (signal) => {
    await Promise.all([...running].map((r) => endAll(r.pid, r.mark)));
    process.exit(signal === 'SIGINT' ? 130 : 143);
  };
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));

  const queue = [...files];
  const worker = async () => {
    for (let file = queue.shift(); file !== undefined; file = queue.shift()) {
      const r = await runFile(file, opts);
      results.push(r);
      const failed = r.fail || r.cancelled || r.timedOut || r.left.length || (r.code !== 0 && !r.fail);
      r.failed = Boolean(failed);
      const rel = path.relative(process.cwd(), file);
      if (failed) {
        process.stdout.write(`\n---- ${rel} ----\n${r.out}`);
        if (r.timedOut) process.stdout.write(`# ${rel} was still running after ${opts.fileLimitMs} ms: ended with its process group\n`);
        if (r.left.length) process.stdout.write(`# ${rel} left these processes behind (now ended):\n${r.left.map((l) => `#   ${l}`).join('\n')}\n`);
        if (r.code !== 0 && !r.fail && !r.cancelled && !r.timedOut) process.stdout.write(`# ${rel} exited with ${r.signal ?? r.code}\n`);
      }
      process.stdout.write(
        `${failed ? 'FAIL' : 'ok  '} ${rel} ${r.seconds.toFixed(1)} s (pass ${r.pass}, fail ${r.fail}, cancelled ${r.cancelled}, skipped ${r.skipped})\n`,
      );
    }
  };
  await Promise.all(Array.from({ length: Math.min(opts.concurrency, files.length) }, worker));

  const sum = (k) => results.reduce((n, r) => n + r[k], 0);
  const slowest = [...results].sort((a, b) => b.seconds - a.seconds).slice(0, 3);
  const failedFiles = results.filter((r) => r.failed);
  const tests = results.flatMap((r) => testTimes(r.out).map((x) => ({ ...x, file: path.relative(process.cwd(), r.file) })));
  const slowTests = tests.sort((a, b) => b.seconds - a.seconds).slice(0, 3);
  console.log(`\n# ${opts.tier}: slowest tests: ${slowTests.map((x) => `${x.name} (${x.file}) ${x.seconds.toFixed(1)} s`).join('; ')}`);
  console.log(`# ${opts.tier}: ${files.length} files in ${((Date.now() - started) / 1000).toFixed(1)} s; slowest: ${slowest.map((r) => `${path.relative(process.cwd(), r.file)} ${r.seconds.toFixed(1)} s`).join(', ')}`);
  for (const r of failedFiles) console.log(`# failed: ${path.relative(process.cwd(), r.file)}${r.timedOut ? ' (ended at the file limit)' : ''}${r.left.length ? ' (left processes behind)' : ''}`);
  const failed = sum('fail') + sum('cancelled') + failedFiles.filter((r) => !r.fail && !r.cancelled).length;
  console.log(`# pass ${sum('pass')}`);
  console.log(`# fail ${failed}`);
  console.log(`# skipped ${sum('skipped')}`);
  console.log(`${sum('pass')} passed, ${failed} failed`);
  process.exit(failedFiles.length ? 1 : 0);
}

main();
