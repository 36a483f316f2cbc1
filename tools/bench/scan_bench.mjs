// Scan benchmark: a rescan of a library of 10,000 unchanged files, a first
// scan of 200 small media files beside 200 bare ffprobe runs of the same
// files, and the catalogue's read routes under load (GET
// /libraries/{id}/items of the 10,000 rows at 8 connections, GET /items/{id}
// at 64 connections, both with wrk). Prints figures only; nothing is
// asserted.
//
//   QUILLMAR_SERVER_BIN=build/bench/server/src/main/quillmar-server node tools/bench/scan_bench.mjs
//   FILES=20000 PROBED=100 ROUNDS=5 DURATION=10 node tools/bench/scan_bench.mjs
//
// The server (and the ffprobe runs it is compared with) run pinned to
// SERVER_CPUS (0-3) with one worker per CPU there, wrk to CLIENT_CPUS (4-7).
//
// Without QUILLMAR_SERVER_BIN the Release build of http_bench.sh
// (build/bench) is used when it exists, else the test build.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { cpuCount, median, useServerBuild } from './common.mjs';

useServerBuild(['build/bench']);

const { databaseFile, linkSql, request, serverBin, sqlite, sqlText, startSeededServer, tempDir } = await import('../../tests/e2e/harness.mjs');
const { startStandin } = await import('../tessary-standin/standin.mjs');

const FILES = Number(process.env.FILES ?? 10000);
const PROBED = Number(process.env.PROBED ?? 200);
const ROUNDS = Number(process.env.ROUNDS ?? 3);
const DURATION = Number(process.env.DURATION ?? 5);
const THREADS = Number(process.env.THREADS ?? 2);
const SERVER_CPUS = process.env.SERVER_CPUS ?? '0-3';
const CLIENT_CPUS = process.env.CLIENT_CPUS ?? '4-7';
const WORKERS = cpuCount(SERVER_CPUS);

const ms = (v) => `${v.toFixed(1)} ms`;

// ---- the folders ----

const base = tempDir('quillmar-scan-bench-');
const big = path.join(base, 'films');
const rows = [];
for (let i = 0; i < FILES; i++) {
  const dir = path.join(big, `Shelf ${String(Math.floor(i / 100)).padStart(3, '0')}`);
  if (i % 100 === 0) mkdirSync(dir, { recursive: true });
  const title = `Film Number ${i}`;
  const file = path.join(dir, `${title} (${1950 + (i % 70)}).mkv`);
  const bytes = `stand-in film ${i}\n`;
  writeFileSync(file, bytes);
  rows.push({ id: i + 1, title, year: 1950 + (i % 70), file, size: Buffer.byteLength(bytes) });
}

const small = path.join(base, 'small');
mkdirSync(small);
const sample = path.join(base, 'sample.mp4');
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x64:rate=10:duration=1', '-f', 'lavfi', '-i',
  'sine=duration=1', '-c:v', 'libx264', '-c:a', 'aac', '-shortest', sample]);
const smallFiles = [];
for (let i = 0; i < PROBED; i++) {
  const f = path.join(small, `Clip ${String(i).padStart(3, '0')} (2001).mp4`);
  copyFileSync(sample, f);
  smallFiles.push(f);
}

// ---- the server: library 1 holds the 10,000 rows as a scan would leave them ----

const itemRows = rows.map((r) =>
  `(${r.id}, 1, 'movie', ${sqlText(r.title)}, ${r.year}, ${sqlText(r.file)}, ${r.size}, 5412.5, 'mkv', 'h264', 1920, 1080, NULL, 'ac3', 6, 1700000000)`);
const seed = [
  'BEGIN;',
  `INSERT INTO items (id, library_id, kind, title, year, path, size_bytes, duration_secs, container, video_codec, width, height, hdr, audio_codec, audio_channels, added_at) VALUES\n${itemRows.join(',\n')};`,
  'COMMIT;',
].join('\n');

const s = await startStandin();
const record = s.addServer({ id: 'srv-bench', owner: 'owner' });
const owner = { id: 1, account_id: record.owner.id, username: 'owner', email: 'owner@example.test', role: 'owner' };
const server = await startSeededServer({
  sql: `${linkSql({ serverId: 'srv-bench', keys: s.keys, secret: record.secret, people: [owner], libraries: [{ id: 1, name: 'Films', path: big }] })}\n${seed}`,
  env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_LOG: 'info,http_trace=warn', QUILLMAR_WORKER_THREADS: String(WORKERS) },
  prefix: ['taskset', '-c', SERVER_CPUS],
});
const token = s.accessToken({ account: 'owner' });
const auth = { authorization: `Bearer ${token}` };

async function timedScan(id) {
  const start = performance.now();
  const r = await request(server.port, { method: 'POST', path: `/api/v1/libraries/${id}/scan`, headers: auth });
  const took = performance.now() - start;
  if (r.status !== 200) throw new Error(`scan of ${id} answered ${r.status}: ${r.text}`);
  return { took, report: JSON.parse(r.text) };
}

// wrk's latency percentiles and request rate for one URL.
function wrk(url, connections) {
  const out = execFileSync('taskset', ['-c', CLIENT_CPUS, 'wrk', `-t${Math.min(THREADS, connections)}`, `-c${connections}`, `-d${DURATION}s`, '--latency',
    '-H', `authorization: Bearer ${token}`, url], { encoding: 'utf8' });
  const pick = (label) => out.match(new RegExp(`^\\s+${label}%\\s+(\\S+)`, 'm'))?.[1] ?? '?';
  const rate = out.match(/^Requests\/sec:\s+(\S+)/m)?.[1] ?? '?';
  const errors = out.match(/^\s+Non-2xx or 3xx responses: (\d+)/m)?.[1] ?? '0';
  return `p50 ${pick(50)}  p90 ${pick(90)}  p99 ${pick(99)}  ${rate} req/s  non-2xx ${errors}`;
}

try {
  console.log(`server binary: ${serverBin}`);
  // The timed scan passes over library 1 once at start; wait until it is over.
  await server.waitFor(/scan finished library=1 /, 600000);
  for (;;) {
    const list = JSON.parse((await request(server.port, { path: '/api/v1/libraries', headers: auth })).text);
    if (!list[0].scanning) break;
    await new Promise((r) => setTimeout(r, 20));
  }

  // ---- rescan of unchanged files ----
  const rescans = [];
  for (let i = 0; i < ROUNDS; i++) rescans.push(await timedScan(1));
  const last = rescans.at(-1).report;
  console.log(`rescan of ${FILES} unchanged files (POST /libraries/1/scan, ${ROUNDS} rounds): median ${ms(median(rescans.map((r) => r.took)))}, best ${ms(Math.min(...rescans.map((r) => r.took)))}  [unchanged ${last.unchanged}, updated ${last.updated}]`);

  // ---- first scan against bare ffprobe ----
  sqlite(databaseFile(server.dataDir), `INSERT INTO libraries (id, name, kind, path) VALUES (2, 'Clips', 'movies', ${sqlText(small)});`);
  const bare = [];
  const first = [];
  for (let i = 0; i < ROUNDS; i++) {
    const start = performance.now();
    for (const f of smallFiles) {
      // On the server's CPUs, where its own ffprobe runs go.
      const r = spawnSync('taskset', ['-c', SERVER_CPUS, 'ffprobe', '-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', f], { stdio: ['ignore', 'pipe', 'ignore'] });
      if (r.status !== 0) throw new Error(`ffprobe failed on ${f}`);
    }
    bare.push(performance.now() - start);
    sqlite(databaseFile(server.dataDir), 'DELETE FROM items WHERE library_id = 2;');
    const scanned = await timedScan(2);
    if (scanned.report.updated !== PROBED) throw new Error(`first scan stored ${scanned.report.updated} of ${PROBED}`);
    first.push(scanned.took);
  }
  const b = median(bare);
  const f = median(first);
  console.log(`${PROBED} bare ffprobe runs, one after another (${ROUNDS} rounds): median ${ms(b)}`);
  console.log(`first scan of the same ${PROBED} files (${ROUNDS} rounds):       median ${ms(f)}  (${((f / b - 1) * 100).toFixed(1)}% over the bare probes)`);

  // ---- the read routes under load ----
  const list = await request(server.port, { path: '/api/v1/libraries/1/items', headers: auth });
  console.log(`GET /api/v1/libraries/1/items: ${JSON.parse(list.text).length} items, ${(list.body.length / 1e6).toFixed(2)} MB of JSON`);
  console.log(`  8 connections, ${DURATION} s:  ${wrk(`${server.url}/api/v1/libraries/1/items`, 8)}`);
  const one = Math.ceil(FILES / 2);
  console.log(`GET /api/v1/items/${one}, 64 connections, ${DURATION} s:  ${wrk(`${server.url}/api/v1/items/${one}`, 64)}`);
} finally {
  await server.stop();
  await s.close();
}
