// Connections that hold the server's table, and the memory a storm of them
// leaves behind. Prints figures only; nothing is asserted.
//
// 1. IDLE (19990) connections that send nothing, all from 127.0.0.1, to a
//    server whose descriptor limit is LIMIT (20000); then GET /api/v1/health
//    from 127.0.0.3: the server's descriptors, its CPU share while it holds
//    them, how many it closed, and whether and how fast the other address is
//    answered (tries for up to 10 s).
// 2. The same count spread over 127.0.0.2 to 127.0.0.9, then /health from
//    127.0.0.10.
// 3. A storm: STORM (2000) HTTP/2 connections each fetch /health and stay
//    until all have their answer, then all leave; then H2 (110) connections
//    with STREAMS (200) streams of /health each, open at once. The server's
//    resident memory before, at its highest during, and 15 s after the
//    client left.
//
// PARTS (1,2,3) chooses the parts. The server runs pinned to SERVER_CPUS (0-3) with one worker per CPU there,
// the clients to CLIENT_CPUS (4-7), each client process with at most 10,000
// connections. The binary is QUILLMAR_SERVER_BIN, else the Release build in
// build/release, else the test build.
//
//   node tools/bench/connection_limits.mjs
//   QUILLMAR_SERVER_BIN=/path/to/old/quillmar-server node tools/bench/connection_limits.mjs
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import { createInterface } from 'node:readline';
import { cpuCount, useServerBuild } from './common.mjs';
import { fileURLToPath } from 'node:url';

const self = fileURLToPath(import.meta.url);

// ---- client processes: `node connection_limits.mjs client KIND PORT ...` ----

// Opens connections in batches of 100, each batch once the last is
// connected (or refused), so the listen queue is not overrun. Answers
// "count" on stdin with how many the server has closed; exits when stdin ends.
async function client([kind, port, ...rest]) {
  const held = [];
  let closed = 0;
  const failed = {};
  const say = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
  const openIdle = (localAddress) =>
    new Promise((resolve) => {
      // Binding a source address first makes the kernel search for a free
      // port on each bind, which takes a minute for 20,000 from one address:
      // 127.0.0.1 is left to connect's own choice.
      const from = localAddress === '127.0.0.1' ? {} : { localAddress };
      const s = net.connect({ host: '127.0.0.1', port: Number(port), ...from });
      let connected = false;
      s.on('connect', () => {
        connected = true;
        resolve();
      });
      s.on('error', (e) => {
        if (!connected) failed[e.code] = (failed[e.code] ?? 0) + 1;
      });
      s.on('close', () => {
        if (connected) closed += 1;
        resolve();
      });
      held.push(s);
    });
  const openH2 = (streams) =>
    new Promise((resolve) => {
      const session = http2.connect(`http://127.0.0.1:${port}`);
      session.on('error', () => resolve());
      let left = streams;
      for (let i = 0; i < streams; i += 1) {
        const st = session.request({ ':path': '/api/v1/health' });
        st.on('error', () => {});
        st.resume();
        st.on('close', () => {
          left -= 1;
          if (left === 0) resolve();
        });
      }
      held.push(session);
    });
  if (kind === 'idle') {
    const [count, ...addresses] = rest;
    const n = Number(count);
    for (let i = 0; i < n; i += 100) {
      await Promise.all(Array.from({ length: Math.min(100, n - i) }, (_, j) => openIdle(addresses[(i + j) % addresses.length])));
    }
  } else {
    const [count, streams] = rest.map(Number);
    const batch = streams > 1 ? count : 100;
    for (let i = 0; i < count; i += batch) {
      await Promise.all(Array.from({ length: Math.min(batch, count - i) }, () => openH2(streams)));
    }
  }
  say({ ready: held.length, closed });
  const lines = createInterface({ input: process.stdin });
  lines.on('line', () => say({ closed, failed }));
  lines.on('close', () => {
    for (const h of held) h.destroy();
    process.exit(0);
  });
}

if (process.argv[2] === 'client') {
  await client(process.argv.slice(3));
} else {
  await main();
}

// ---- the benchmark ----

async function main() {
  useServerBuild(['build/release']);
  const { serverBin, startServer } = await import('../../tests/e2e/harness.mjs');

  const IDLE = Number(process.env.IDLE ?? 19990);
  const LIMIT = Number(process.env.LIMIT ?? 20000);
  const STORM = Number(process.env.STORM ?? 2000);
  const H2 = Number(process.env.H2 ?? 110);
  const STREAMS = Number(process.env.STREAMS ?? 200);
  const SERVER_CPUS = process.env.SERVER_CPUS ?? '0-3';
  const CLIENT_CPUS = process.env.CLIENT_CPUS ?? '4-7';
  const WORKERS = cpuCount(SERVER_CPUS);
  const PER_CLIENT = 10000;
  const TICKS = 100;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  const start = () =>
    startServer({
      prefix: ['taskset', '-c', SERVER_CPUS, 'prlimit', `--nofile=${LIMIT}:${LIMIT}`],
      env: { QUILLMAR_WORKER_THREADS: String(WORKERS), QUILLMAR_LOG: 'info' },
    });
  const descriptors = (pid) => readdirSync(`/proc/${pid}/fd`).length;
  const cpuTicks = (pid) => {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return Number(fields[11]) + Number(fields[12]);
  };
  const rssMiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

  // A client process; resolves with it once it printed its first line.
  function runClient(args) {
    const child = spawn('taskset', ['-c', CLIENT_CPUS, process.execPath, self, 'client', ...args.map(String)], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: child.stdout });
    const next = () => new Promise((resolve) => lines.once('line', (l) => resolve(JSON.parse(l))));
    return next().then((first) => ({
      first,
      async count() {
        child.stdin.write('count\n');
        return next();
      },
      end() {
        child.stdin.end();
        return new Promise((resolve) => child.once('exit', resolve));
      },
    }));
  }

  function health(port, localAddress, timeoutMs) {
    const started = process.hrtime.bigint();
    return new Promise((resolve, reject) => {
      const req = http.get({ host: '127.0.0.1', port, localAddress, path: '/api/v1/health', agent: false, timeout: timeoutMs }, (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, ms: Number(process.hrtime.bigint() - started) / 1e6 }));
      });
      req.on('timeout', () => req.destroy(new Error('no answer')));
      req.on('error', reject);
    });
  }

  // /health from `localAddress`, tried again on failure for up to 10 s.
  async function served(port, localAddress) {
    const end = Date.now() + 10000;
    const errors = [];
    while (Date.now() < end) {
      try {
        const got = await health(port, localAddress, Math.max(100, end - Date.now()));
        return `${got.status} in ${got.ms.toFixed(1)} ms after ${errors.length} failed tries`;
      } catch (e) {
        errors.push(e.code ?? e.message);
        await sleep(100);
      }
    }
    return `not served in 10 s: ${errors.length} tries, ${[...new Set(errors)].join(', ')}`;
  }

  // The last run's connections linger in TIME_WAIT for a minute, holding
  // their ports; bound ones keep even connect() from those port numbers.
  async function portsFree() {
    const end = Date.now() + 70000;
    const lingering = () => Number(execFileSync('sh', ['-c', 'ss -Htan state time-wait | wc -l'], { encoding: 'utf8' }));
    while (lingering() > 1000 && Date.now() < end) await sleep(1000);
  }

  async function holdTable(title, addresses, other) {
    await portsFree();
    const server = await start();
    const pid = server.child.pid;
    const clients = [];
    try {
      const base = descriptors(pid);
      const opening = Date.now();
      for (let i = 0; i < IDLE; i += PER_CLIENT) {
        clients.push(await runClient(['idle', server.port, Math.min(PER_CLIENT, IDLE - i), ...addresses]));
      }
      const openedMs = Date.now() - opening;
      await sleep(2000);
      const t0 = cpuTicks(pid);
      await sleep(5000);
      const cpu = ((cpuTicks(pid) - t0) / TICKS / 5) * 100;
      let closed = 0;
      const failed = {};
      for (const c of clients) {
        const got = await c.count();
        closed += got.closed;
        for (const [code, n] of Object.entries(got.failed)) failed[code] = (failed[code] ?? 0) + n;
      }
      const refused = Object.entries(failed).map(([code, n]) => `${n} ${code}`).join(', ');
      const fds = descriptors(pid);
      const answer = await served(server.port, other);
      console.log(`${title}: ${IDLE} idle connections (opened in ${(openedMs / 1000).toFixed(1)} s); server descriptors ${base} before, ${fds} with them; ` +
        `${closed} closed by the server 7 s after${refused ? ` (and ${refused} on connecting)` : ''}; CPU ${cpu.toFixed(1)}% of one; /health from ${other}: ${answer}`);
    } finally {
      await Promise.all(clients.map((c) => c.end()));
      await server.stop();
    }
  }

  async function storm(title, count, streams) {
    const server = await start();
    const pid = server.child.pid;
    try {
      await health(server.port, '127.0.0.1', 10000);
      await sleep(3000);
      const before = rssMiB(pid);
      let peak = before;
      const sampler = setInterval(() => (peak = Math.max(peak, rssMiB(pid))), 50);
      const c = await runClient(['h2', server.port, count, streams]);
      peak = Math.max(peak, rssMiB(pid));
      const left = Date.now();
      await c.end();
      clearInterval(sampler);
      await sleep(Math.max(0, 15000 - (Date.now() - left)));
      const after = rssMiB(pid);
      console.log(`${title}: resident ${before.toFixed(1)} MiB before, ${peak.toFixed(1)} MiB at most during, ` +
        `${after.toFixed(1)} MiB 15 s after the client left`);
    } finally {
      await server.stop();
    }
  }

  console.log(`server ${serverBin}, ${WORKERS} workers on CPUs ${SERVER_CPUS}, descriptor limit ${LIMIT}`);
  const PARTS = (process.env.PARTS ?? '1,2,3').split(',');
  if (PARTS.includes('1')) await holdTable('one address', ['127.0.0.1'], '127.0.0.3');
  if (PARTS.includes('2')) {
    await holdTable('eight addresses', ['2', '3', '4', '5', '6', '7', '8', '9'].map((d) => `127.0.0.${d}`), '127.0.0.10');
  }
  if (PARTS.includes('3')) {
    await storm(`storm of ${STORM} h2 connections, one stream each`, STORM, 1);
    await storm(`${H2} h2 connections x ${STREAMS} streams`, H2, STREAMS);
  }
  process.exit(0);
}
