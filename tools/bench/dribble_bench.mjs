// A viewer who dribbles: one person with access to one film opens
// CONNECTIONS (110) cleartext HTTP/2 connections of STREAMS (200) streams of
// it each, with an initial window of 0, and grants every stream GRANT (1)
// byte of window every GRANT_EVERY (5) seconds for ATTACK (30) seconds, then
// leaves. Meanwhile another viewer fetches a 64 KiB range of another film
// over HTTP/1.1 (a fresh connection each time) and over h2c (one
// connection), each every PROBE_MS (250) ms. Printed for the BEFORE (5)
// seconds before the attack, the attack itself and the AFTER (15) seconds
// after the viewer left: the server's open descriptors and resident memory
// (highest, and at the phase's end) and the other viewer's answers by status
// with their slowest time. The server runs with a descriptor limit of LIMIT
// (20000), pinned to SERVER_CPUS (0-3) with one worker per CPU there; this
// script re-runs itself pinned to CLIENT_CPUS (4-7). Prints figures only;
// nothing is asserted.
//
//   node tools/bench/dribble_bench.mjs
//   CONNECTIONS=20 ATTACK=10 QUILLMAR_SERVER_BIN=build/release/server/src/main/quillmar-server node tools/bench/dribble_bench.mjs
//
// Without QUILLMAR_SERVER_BIN the Release build in build/release is used when
// it exists, else the one of http_bench.sh (build/bench), else the test build.
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { cpuCount, useServerBuild } from './common.mjs';

const SERVER_CPUS = process.env.SERVER_CPUS ?? '0-3';
const CLIENT_CPUS = process.env.CLIENT_CPUS ?? '4-7';
if (process.env.DRIBBLE_BENCH_PINNED !== '1') {
  const run = spawnSync('taskset', ['-c', CLIENT_CPUS, process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, DRIBBLE_BENCH_PINNED: '1' },
  });
  process.exit(run.status ?? 1);
}

useServerBuild(['build/release', 'build/bench']);

const { linkSql, request, serverBin, sqlText, startSeededServer, tempDir } = await import('../../tests/e2e/harness.mjs');
const { dribble } = await import('../../tests/e2e/dribble.mjs');
const { startStandin } = await import('../tessary-standin/standin.mjs');

const num = (name, fallback) => Number(process.env[name] ?? fallback);
const CONNECTIONS = num('CONNECTIONS', 110);
const STREAMS = num('STREAMS', 200);
const GRANT = num('GRANT', 1);
const GRANT_EVERY = num('GRANT_EVERY', 5);
const ATTACK = num('ATTACK', 30);
const BEFORE = num('BEFORE', 5);
const AFTER = num('AFTER', 15);
const PROBE_MS = num('PROBE_MS', 250);
const LIMIT = num('LIMIT', 20000);
const WORKERS = cpuCount(SERVER_CPUS);
const RANGE = { start: 100000, length: 64 * 1024 };

// ---- two films and two viewers ----

const media = tempDir('quillmar-dribble-bench-');
const films = [1, 2].map((id) => {
  const file = path.join(media, `Film ${id}.mp4`);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=20:size=640x360:rate=25', '-f', 'lavfi',
    '-i', `sine=frequency=${220 * id}:duration=20`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file]);
  return { id, file, size: statSync(file).size };
});
const s = await startStandin();
const record = s.addServer({ id: 'srv-dribble', owner: 'owner' });
const people = ['owner', 'ben', 'cara'].map((username, i) => {
  const account = s.findAccount(username) ?? s.addAccount({ username });
  return { id: i + 1, account_id: account.id, username, email: account.email, role: i === 0 ? 'owner' : 'viewer', library_ids: [1] };
});
const items = films.map((f) =>
  `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels)
   VALUES (${f.id}, 1, 'movie', 'Film ${f.id}', ${sqlText(f.file)}, ${f.size}, 20.0, 'mp4', 'h264', 640, 360, 'aac', 1);`);
const server = await startSeededServer({
  sql: [linkSql({ serverId: record.id, keys: s.keys, secret: record.secret, people, libraries: [{ id: 1, name: 'Films', path: media }] }), ...items].join('\n'),
  env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_LOG: 'warn', QUILLMAR_WORKER_THREADS: String(WORKERS) },
  prefix: ['prlimit', `--nofile=${LIMIT}:${LIMIT}`, 'taskset', '-c', SERVER_CPUS],
  wait: null,
});

async function streamUrl(who, id) {
  const r = await request(server.port, {
    method: 'POST',
    path: `/api/v1/items/${id}/playback`,
    headers: { authorization: `Bearer ${s.accessToken({ account: who })}`, 'content-type': 'application/json' },
    body: JSON.stringify({ containers: ['mp4'], video_codecs: ['h264'], audio_codecs: ['aac'] }),
  });
  if (r.status !== 200) throw new Error(`playback for ${who}: ${r.status} ${r.text}`);
  return JSON.parse(r.text).stream_url;
}
const attackUrl = await streamUrl('ben', 1);
const probeUrl = await streamUrl('cara', 2);

// ---- what is measured ----

const pid = server.child.pid;
const descriptors = () => readdirSync(`/proc/${pid}/fd`).length;
const rssMib = () => Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

// One phase's figures: samples of the server every 500 ms, and the other
// viewer's answers as they come.
function phase(name) {
  const p = { name, fds: [], rss: [], probes: { 'HTTP/1.1': [], h2c: [] } };
  const sample = () => {
    p.fds.push(descriptors());
    p.rss.push(rssMib());
  };
  sample();
  const timer = setInterval(sample, 500);
  p.end = () => {
    clearInterval(timer);
    sample();
  };
  return p;
}

let current;
let probing = true;
const range = { range: `bytes=${RANGE.start}-${RANGE.start + RANGE.length - 1}` };
const h2 = http2.connect(server.url);
h2.on('error', () => {});
function h2range() {
  return new Promise((resolve, reject) => {
    const st = h2.request({ ':path': probeUrl, ...range });
    let status;
    st.on('response', (h) => (status = h[':status']));
    st.on('data', () => {});
    st.on('end', () => resolve(status));
    st.on('error', reject);
    st.setTimeout(10000, () => st.close(http2.constants.NGHTTP2_CANCEL));
  });
}
async function probeLoop(protocol, once) {
  while (probing) {
    const started = performance.now();
    let status;
    try {
      status = await once();
    } catch (e) {
      status = e.code ?? 'error';
    }
    current?.probes[protocol].push({ status, ms: performance.now() - started });
    await new Promise((r) => setTimeout(r, PROBE_MS));
  }
}
const probes = [
  probeLoop('HTTP/1.1', async () => (await request(server.port, { path: probeUrl, headers: range })).status),
  probeLoop('h2c', h2range),
];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const phases = [];
current = phase(`before (${BEFORE} s)`);
phases.push(current);
await sleep(BEFORE * 1000);
current.end();

current = phase(`attack (${ATTACK} s)`);
phases.push(current);
const attack = dribble({ port: server.port, path: attackUrl, connections: CONNECTIONS, streams: STREAMS });
const granter = setInterval(() => attack.grant(GRANT), GRANT_EVERY * 1000);
await sleep(ATTACK * 1000);
clearInterval(granter);
const heads = attack.heads;
const goaways = attack.goaways;
attack.close();
await attack.closed;
current.end();

current = phase(`after (${AFTER} s)`);
phases.push(current);
await sleep(AFTER * 1000);
current.end();
probing = false;
await Promise.all(probes);

// ---- the figures ----

const statuses = (list) => {
  const by = new Map();
  for (const p of list) by.set(p.status, (by.get(p.status) ?? 0) + 1);
  const slowest = list.reduce((m, p) => Math.max(m, p.ms), 0);
  return `${[...by].map(([k, v]) => `${v}x${k}`).join(' ') || 'none'} (slowest ${slowest.toFixed(0)} ms)`;
};
console.log(`server ${serverBin}, ${WORKERS} workers on CPUs ${SERVER_CPUS}, descriptor limit ${LIMIT}`);
console.log(`attack: ${CONNECTIONS} h2c connections x ${STREAMS} streams, initial window 0, ${GRANT} byte per stream every ${GRANT_EVERY} s; ` +
  `${heads} answer heads, ${attack.dataBytes} body bytes, ${goaways} GOAWAY`);
for (const p of phases) {
  const max = (xs) => Math.max(...xs);
  const last = (xs) => xs[xs.length - 1];
  console.log(`${p.name.padEnd(16)} descriptors max ${String(max(p.fds)).padStart(5)} end ${String(last(p.fds)).padStart(5)}` +
    `   RSS MiB max ${max(p.rss).toFixed(1).padStart(7)} end ${last(p.rss).toFixed(1).padStart(7)}`);
  for (const [protocol, list] of Object.entries(p.probes)) console.log(`${''.padEnd(16)} other viewer ${protocol.padEnd(8)} ${statuses(list)}`);
}

h2.close();
await server.stop();
await s.close();
process.exit(0);
