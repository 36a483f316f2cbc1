// Relay benchmark: the time to first byte of GET /api/v1/health fetched
// directly over h2c and through the stand-in relay (its plain front door,
// the tunnel, TLS with the stand-in's CA), printed side by side. Prints
// figures only; nothing is asserted.
//
//   QUILLMAR_SERVER_BIN=build/bench/server/src/main/quillmar-server node tools/bench/relay_bench.mjs
//   ROUNDS=500 node tools/bench/relay_bench.mjs
//
// Without QUILLMAR_SERVER_BIN the Release build of http_bench.sh
// (build/bench) is used when it exists, else the test build.
import { existsSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const release = path.join(root, 'build/bench/server/src/main/quillmar-server');
if (!process.env.QUILLMAR_SERVER_BIN && existsSync(release)) process.env.QUILLMAR_SERVER_BIN = release;
process.env.NO_PROXY = process.env.no_proxy = '127.0.0.1,localhost,::1';

const { startSeededServer, linkSql } = await import('../../tests/e2e/harness.mjs');
const { startStandin } = await import('../tessary-standin/standin.mjs');

const ROUNDS = Number(process.env.ROUNDS ?? 200);

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function show(label, samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const f = (v) => `${v.toFixed(3)} ms`;
  console.log(`${label.padEnd(34)} median ${f(percentile(sorted, 50))}  p90 ${f(percentile(sorted, 90))}  p99 ${f(percentile(sorted, 99))}`);
}

// Milliseconds from sending the request to its first body byte.
function h2Ttfb(session, p) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const stream = session.request({ ':path': p });
    stream.once('data', () => resolve(performance.now() - start));
    stream.on('error', reject);
    stream.resume();
    stream.end();
  });
}

function h1Ttfb(agent, port, p) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const req = http.get({ host: '127.0.0.1', port, path: p, agent }, (res) => {
      res.once('data', () => resolve(performance.now() - start));
      res.resume();
    });
    req.on('error', reject);
  });
}

const s = await startStandin({ tls: true });
const record = s.addServer({ id: 'srv-bench', owner: 'owner' });
const server = await startSeededServer({
  sql: linkSql({ serverId: 'srv-bench', keys: s.keys, secret: record.secret }),
  env: { QUILLMAR_TESSARY_URL: s.url, SSL_CERT_FILE: s.caFile, QUILLMAR_RELAY: undefined, QUILLMAR_LOG: 'info,http_trace=warn' },
});
try {
  await s.waitForTunnel(15000);
  const door = await s.startFrontDoor({ clientIp: '203.0.113.9' });

  const direct = http2.connect(`http://127.0.0.1:${server.port}`);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const samples = { direct: [], relay: [] };
  for (let i = 0; i < 20; i++) {
    await h2Ttfb(direct, '/api/v1/health');
    await h1Ttfb(agent, door.port, '/api/v1/health');
  }
  for (let i = 0; i < ROUNDS; i++) {
    samples.direct.push(await h2Ttfb(direct, '/api/v1/health'));
    samples.relay.push(await h1Ttfb(agent, door.port, '/api/v1/health'));
  }
  console.log(`GET /api/v1/health, time to first byte, ${ROUNDS} rounds each:`);
  show('direct (h2c)', samples.direct);
  show('relay (front door, tunnel, TLS)', samples.relay);
  direct.close();
  agent.destroy();
} finally {
  await server.stop();
  await s.close();
}
