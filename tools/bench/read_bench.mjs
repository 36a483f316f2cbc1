// Catalogue read benchmark: GET /api/v1/libraries/{id}/items at 8
// connections and at 1, and GET /api/v1/items/{id} of an item in the middle
// of the list at 64, all with wrk and a real access token of the stand-in
// account service, then the server's idle resident memory and private dirty
// pages (from /proc/PID/smaps_rollup) with the rows stored, before and after
// the load, each read once the server has been quiet for 3 seconds. ITEMS
// (10000) is the number of rows, or several numbers ("1000,10000,100000"),
// each run on a server and library of its own, with the server's CPU time
// per row of the list so that the sizes compare. Prints figures only;
// nothing is asserted.
//
// The server runs pinned to SERVER_CPUS (0-3) with one worker per CPU there,
// wrk to CLIENT_CPUS (4-7). Each of ROUNDS (3) rounds runs the loads for
// DURATION (5) seconds; the medians of the rounds are printed with the
// spread, since the machine may be busy with other work.
//
//   node tools/bench/read_bench.mjs
//   ITEMS=1000,10000,100000 ROUNDS=5 DURATION=10 QUILLMAR_SERVER_BIN=build/release/server/src/main/quillmar-server node tools/bench/read_bench.mjs
//
// Without QUILLMAR_SERVER_BIN the Release build in build/release is used when
// it exists, else the one of http_bench.sh (build/bench), else the test build.
//
// INSTRUCTIONS=1 runs the server under valgrind's callgrind instead and
// prints the instructions it spends per request (user space only) on LISTS
// (10) lists and 400 items, one request at a time: a count that other work
// on the machine doesn't change, for comparing two builds where wall-clock
// figures swing. The start-up scan under callgrind takes minutes at 100,000
// items. COUNTS_DIR names a folder that keeps callgrind's file of the lists
// (list-ITEMS.cg), for callgrind_annotate; names are written out in each
// dump so that one reads alone.
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { cpuCount, median, useServerBuild } from './common.mjs';

useServerBuild(['build/release', 'build/bench']);

const { linkSql, request, serverBin, sqlText, startSeededServer, tempDir, waitUntil } = await import('../../tests/e2e/harness.mjs');
const { startStandin } = await import('../tessary-standin/standin.mjs');

const SIZES = String(process.env.ITEMS ?? 10000).split(',').map(Number);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const DURATION = Number(process.env.DURATION ?? 5);
const SERVER_CPUS = process.env.SERVER_CPUS ?? '0-3';
const CLIENT_CPUS = process.env.CLIENT_CPUS ?? '4-7';
const WORKERS = cpuCount(SERVER_CPUS);
const THREADS = Number(process.env.THREADS ?? Math.min(4, cpuCount(CLIENT_CPUS)));
const INSTRUCTIONS = process.env.INSTRUCTIONS === '1';
const LISTS = Number(process.env.LISTS ?? 10);

// One size: its library, a server of its own, the loads and the memory.
async function benchSize(ITEMS) {
  // ---- the library: real files, so the timed scan at start leaves the rows as they are ----

  const base = tempDir(`quillmar-read-bench-${ITEMS}-`);
  const folder = path.join(base, 'films');
  const rows = [];
  for (let i = 0; i < ITEMS; i++) {
    const dir = path.join(folder, `Shelf ${String(Math.floor(i / 100)).padStart(3, '0')}`);
    if (i % 100 === 0) mkdirSync(dir, { recursive: true });
    const title = i % 10 === 3 ? `Film Nümber ${i} — 東京` : `Film Number ${i}`;
    const year = 1950 + (i % 70);
    const file = path.join(dir, `${title} (${year}).mkv`);
    const bytes = `stand-in film ${i}\n`;
    writeFileSync(file, bytes);
    rows.push({ id: i + 1, title, year, file, size: Buffer.byteLength(bytes) });
  }
  const itemRows = rows.map((r) =>
    `(${r.id}, 1, 'movie', ${sqlText(r.title)}, ${r.year}, ${sqlText(r.file)}, ${r.size}, ${5412.5 + (r.id % 7) / 3}, 'mkv', 'h264', 1920, 1080, ${r.id % 5 === 0 ? "'hdr10'" : 'NULL'}, 'ac3', 6, 1700000000)`);
  const seed = [
    'BEGIN;',
    `INSERT INTO items (id, library_id, kind, title, year, path, size_bytes, duration_secs, container, video_codec, width, height, hdr, audio_codec, audio_channels, added_at) VALUES\n${itemRows.join(',\n')};`,
    'COMMIT;',
  ].join('\n');

  // A binary linked a moment ago still has dirty pages in the page cache, which
  // smaps counts as the server's private dirty memory: written out first.
  execFileSync('sync', [serverBin]);

  // callgrind's counts, one file for each dump.
  const counts = path.join(base, 'callgrind');
  if (INSTRUCTIONS) mkdirSync(counts);

  const s = await startStandin();
  const record = s.addServer({ id: 'srv-bench', owner: 'owner' });
  const owner = { id: 1, account_id: record.owner.id, username: 'owner', email: 'owner@example.test', role: 'owner' };
  const server = await startSeededServer({
    sql: `${linkSql({ serverId: 'srv-bench', keys: s.keys, secret: record.secret, people: [owner], libraries: [{ id: 1, name: 'Films', path: folder }] })}\n${seed}`,
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_LOG: 'info,http_trace=warn', QUILLMAR_WORKER_THREADS: String(WORKERS) },
    prefix: ['taskset', '-c', SERVER_CPUS, ...(INSTRUCTIONS ? ['valgrind', '--tool=callgrind', '--compress-strings=no', '--compress-pos=no', `--callgrind-out-file=${counts}/cg.%p`] : [])],
  });
  const token = s.accessToken({ account: 'owner' });
  const auth = { authorization: `Bearer ${token}` };

  // Milliseconds of one of wrk's latency figures ("812.34us", "1.20ms", "1.01s").
  function millis(text) {
    const m = /^([\d.]+)(us|ms|s|m)$/.exec(text ?? '');
    if (!m) return NaN;
    return Number(m[1]) * { us: 0.001, ms: 1, s: 1000, m: 60000 }[m[2]];
  }

  // CPU time of the server and all its threads, in clock ticks: user and
  // system.
  function serverTicks() {
    const stat = readFileSync(`/proc/${server.child.pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { user: Number(fields[11]), system: Number(fields[12]) };
  }
  const TICK_US = 1e6 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

  function wrk(url, connections) {
    const ticks = serverTicks();
    const out = execFileSync('taskset', ['-c', CLIENT_CPUS, 'wrk', `-t${Math.min(THREADS, connections)}`, `-c${connections}`,
      `-d${DURATION}s`, '--latency', '-H', `authorization: Bearer ${token}`, url], { encoding: 'utf8' });
    const after = serverTicks();
    const spent = (after.user + after.system - ticks.user - ticks.system) * TICK_US;
    const system = (after.system - ticks.system) * TICK_US;
    const requests = Number(out.match(/^\s*(\d+) requests in/m)?.[1] ?? NaN);
    const pick = (label) => millis(out.match(new RegExp(`^\\s+${label}%\\s+(\\S+)`, 'm'))?.[1]);
    return {
      p50: pick(50),
      p90: pick(90),
      p99: pick(99),
      rate: Number(out.match(/^Requests\/sec:\s+(\S+)/m)?.[1] ?? NaN),
      cpu: spent / requests,
      system: system / requests,
      failed: Number(out.match(/^\s+Non-2xx or 3xx responses: (\d+)/m)?.[1] ?? 0),
    };
  }

  function summary(runs) {
    const f = (key, digits) => {
      const xs = runs.map((r) => r[key]);
      return `${median(xs).toFixed(digits)} (${Math.min(...xs).toFixed(digits)}-${Math.max(...xs).toFixed(digits)})`;
    };
    const failed = runs.reduce((n, r) => n + r.failed, 0);
    return `p50 ${f('p50', 2)} ms  p90 ${f('p90', 2)} ms  p99 ${f('p99', 2)} ms  ${f('rate', 0)} req/s  ` +
      `server CPU ${f('cpu', 0)} µs/req (system ${f('system', 0)})  non-2xx ${failed}`;
  }

  // Resident and private dirty kB of the server, from smaps_rollup.
  function memory() {
    const text = readFileSync(`/proc/${server.child.pid}/smaps_rollup`, 'utf8');
    const kb = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? NaN);
    return `RSS ${(kb('Rss') / 1024).toFixed(2)} MB, private dirty ${(kb('Private_Dirty') / 1024).toFixed(2)} MB`;
  }

  // Idle: the answers' pieces go back to the system once the server has been
  // quiet for two seconds.
  const settle = () => new Promise((r) => setTimeout(r, 3000));

  // Instructions the server spent per request on `n` GETs of `target`, one
  // at a time: a dump of callgrind's counts before and after them (each dump
  // holds what was counted since the one before).
  async function dumpCounts(keepAs) {
    const before = new Set(readdirSync(counts));
    execFileSync('callgrind_control', ['-d', String(server.child.pid)], { stdio: 'ignore' });
    // The dump is whole once its totals line is written.
    const dump = await waitUntil(() => {
      const file = readdirSync(counts).find((f) => !before.has(f));
      const total = file && readFileSync(path.join(counts, file), 'utf8').match(/^totals: (\d+)/m);
      return total && { file: path.join(counts, file), total: Number(total[1]) };
    }, { timeoutMs: 60000, message: 'the callgrind dump' });
    if (keepAs && process.env.COUNTS_DIR) copyFileSync(dump.file, path.join(process.env.COUNTS_DIR, keepAs));
    return dump.total;
  }
  async function instructions(target, n, keepAs) {
    await dumpCounts();
    for (let i = 0; i < n; i++) {
      const got = await request(server.port, { path: target, headers: auth });
      if (got.status !== 200) throw new Error(`${target} answered ${got.status}`);
    }
    return Math.round((await dumpCounts(keepAs)) / n).toLocaleString('en');
  }

  try {
    console.log(`server binary: ${serverBin}`);
    console.log(`server on CPUs ${SERVER_CPUS} with ${WORKERS} workers, wrk on ${CLIENT_CPUS} with up to ${THREADS} threads`);
    await server.waitFor(/scan finished library=1 /, 600000);
    for (;;) {
      const list = JSON.parse((await request(server.port, { path: '/api/v1/libraries', headers: auth })).text);
      if (!list[0].scanning) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    const list = await request(server.port, { path: '/api/v1/libraries/1/items', headers: auth });
    if (list.status !== 200) throw new Error(`the list answered ${list.status}: ${list.text}`);
    const listed = JSON.parse(list.text);
    // An item that exists, from the middle of the list.
    const itemPath = `/api/v1/items/${listed[Math.floor(listed.length / 2)].id}`;
    const one = await request(server.port, { path: itemPath, headers: auth });
    if (one.status !== 200) throw new Error(`the item answered ${one.status}: ${one.text}`);
    if (INSTRUCTIONS) {
      console.log(`instructions per request (callgrind, user space), one request at a time:`);
      console.log(`GET /api/v1/libraries/1/items, ${ITEMS} items: ${await instructions('/api/v1/libraries/1/items', LISTS, `list-${ITEMS}.cg`)} (${LISTS} lists)`);
      console.log(`GET ${itemPath}: ${await instructions(itemPath, 400)} (400 requests)`);
      return;
    }
    await settle();
    console.log(`idle with ${listed.length} items, before the load: ${memory()}`);

    const lists = [];
    const lone = [];
    const items = [];
    for (let i = 0; i < ROUNDS; i++) {
      lists.push(wrk(`${server.url}/api/v1/libraries/1/items`, 8));
      lone.push(wrk(`${server.url}/api/v1/libraries/1/items`, 1));
      items.push(wrk(`${server.url}${itemPath}`, 64));
    }
    console.log(`medians (spread) of ${ROUNDS} rounds of ${DURATION} s:`);
    const perRow = (runs) => `${median(runs.map((r) => r.cpu / ITEMS)).toFixed(3)} µs of server CPU per row`;
    console.log(`GET /api/v1/libraries/1/items, ${ITEMS} items (${(list.body.length / 1e6).toFixed(2)} MB), 8 connections:  ${summary(lists)}; ${perRow(lists)}`);
    console.log(`the same, 1 connection:  ${summary(lone)}; ${perRow(lone)}`);
    console.log(`GET ${itemPath}, 64 connections:  ${summary(items)}`);
    await settle();
    console.log(`idle after the load: ${memory()}`);
  } finally {
    await server.stop();
    await s.close();
  }
}

for (const items of SIZES) await benchSize(items);
