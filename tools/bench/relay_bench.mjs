// Relay benchmark: the time to first byte of GET /api/v1/health fetched
// directly over h2c and through the stand-in relay (its plain front door,
// the tunnel, TLS with the stand-in's CA), printed side by side, and the
// throughput of one stream of a STREAM_MIB (256) MiB file both ways.
// Prints figures only; nothing is asserted.
//
//   QUILLMAR_SERVER_BIN=build/bench/server/src/main/quillmar-server node tools/bench/relay_bench.mjs
//   ROUNDS=500 STREAM_MIB=512 node tools/bench/relay_bench.mjs
//
// Without QUILLMAR_SERVER_BIN the Release build of http_bench.sh
// (build/bench) is used when it exists, else the test build.
import { randomBytes } from 'node:crypto';
import { closeSync, mkdirSync, openSync, writeSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import { performance } from 'node:perf_hooks';
import { useServerBuild } from './common.mjs';

useServerBuild(['build/bench']);

const { startSeededServer, linkSql, sqlText, tempDir } = await import('../../tests/e2e/harness.mjs');
const { startStandin } = await import('../tessary-standin/standin.mjs');

const ROUNDS = Number(process.env.ROUNDS ?? 200);
const STREAM_MIB = Number(process.env.STREAM_MIB ?? 256);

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

// Bytes of one whole answer and the seconds they took, from sending the request.
function h2Download(session, p, headers) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let bytes = 0;
    const stream = session.request({ ':path': p, ...headers });
    stream.on('data', (c) => (bytes += c.length));
    stream.on('end', () => resolve({ bytes, secs: (performance.now() - start) / 1000 }));
    stream.on('error', reject);
    stream.end();
  });
}

function h1Download(port, p, headers) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let bytes = 0;
    const req = http.get({ host: '127.0.0.1', port, path: p, headers, agent: false }, (res) => {
      res.on('data', (c) => (bytes += c.length));
      res.on('end', () => resolve({ bytes, secs: (performance.now() - start) / 1000 }));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

// The file to stream, written in 1 MiB pieces of random bytes.
const media = tempDir('quillmar-relay-bench-');
mkdirSync(media, { recursive: true });
const file = `${media}/Big.mkv`;
const fd = openSync(file, 'w');
for (let i = 0; i < STREAM_MIB; i++) writeSync(fd, randomBytes(1 << 20));
closeSync(fd);
const size = STREAM_MIB << 20;

const s = await startStandin({ tls: true });
const record = s.addServer({ id: 'srv-bench', owner: 'owner' });
const owner = { id: 1, account_id: record.owner.id, username: 'owner', email: 'owner@example.test', role: 'owner' };
const server = await startSeededServer({
  sql: `${linkSql({ serverId: 'srv-bench', keys: s.keys, secret: record.secret, people: [owner], libraries: [{ id: 1, name: 'Films', path: media }] })}
INSERT INTO items (id, library_id, kind, title, path, size_bytes) VALUES (1, 1, 'movie', 'Big', ${sqlText(file)}, ${size});`,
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

  const auth = { authorization: `Bearer ${s.accessToken({ account: 'owner' })}` };
  const viaDirect = await h2Download(direct, '/api/v1/items/1/stream', auth);
  const viaRelay = await h1Download(door.port, '/api/v1/items/1/stream', auth);
  const rate = (r) => `${((r.bytes / r.secs) / (1 << 20)).toFixed(1)} MiB/s (${r.bytes === size ? 'whole' : `${r.bytes} of ${size} bytes`}, ${r.secs.toFixed(2)} s)`;
  console.log(`one stream of ${STREAM_MIB} MiB:`);
  console.log(`${'direct (h2c)'.padEnd(34)} ${rate(viaDirect)}`);
  console.log(`${'relay (front door, tunnel, TLS)'.padEnd(34)} ${rate(viaRelay)}`);
  direct.close();
  agent.destroy();
} finally {
  await server.stop();
  await s.close();
}
