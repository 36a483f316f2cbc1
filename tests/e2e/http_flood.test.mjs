// HTTP/2 clients that send frames doing no work without pause: each such
// connection is ended with GOAWAY ENHANCE_YOUR_CALM, and while four of them
// flood a server of four workers, new HTTP/1.1 connections are answered as
// on an idle server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { PREFACE, frame, uint32 } from './h2_frames.mjs';
import { startServer, request } from './harness.mjs';

const FLOODERS = 4;
const FLOOD_MS = 3000;
const PROBE_EVERY_MS = 250;
// On a quiet machine a probe takes a few milliseconds; a worker held by a
// flood kept probes waiting for seconds. The limit leaves room for a
// sanitizer build on a busy machine.
const PROBE_LIMIT_MS = 1500;
const RECONNECT_MS = 50;
const ENHANCE_YOUR_CALM = 0xb;

// POST /api/v1/setup/claim on http://127.0.0.1, left open for a body
// (:method and :scheme from the static table, :path and :authority as
// literals without indexing).
function openRequest(stream) {
  const literal = (index, value) => Buffer.concat([Buffer.from([index, value.length]), Buffer.from(value)]);
  const block = Buffer.concat([Buffer.from([0x83, 0x86]), literal(4, '/api/v1/setup/claim'), literal(1, '127.0.0.1')]);
  return frame(0x1, 0x4, stream, block);
}

const KINDS = [
  { name: 'WINDOW_UPDATE on stream 0', opening: [], flood: frame(0x8, 0, 0, uint32(1)) },
  { name: 'PRIORITY on one stream', opening: [], flood: frame(0x2, 0, 3, Buffer.from([0, 0, 0, 1, 15])) },
  { name: 'an unknown frame type, empty', opening: [], flood: frame(0x77, 0, 0) },
  { name: 'empty DATA', opening: [openRequest(1)], flood: frame(0x0, 0, 1) },
];

let server;

before(async () => {
  server = await startServer({ env: { QUILLMAR_WORKER_THREADS: '4', QUILLMAR_LOG: 'info,quillmar_server=debug' } });
});

after(async () => {
  await server?.stop();
});

// The frames of `bytes` the server sent, as { type, stream, payload }.
function framesOf(bytes) {
  const frames = [];
  let at = 0;
  while (at + 9 <= bytes.length) {
    const length = bytes.readUIntBE(at, 3);
    if (at + 9 + length > bytes.length) break;
    frames.push({ type: bytes[at + 3], stream: bytes.readUInt32BE(at + 5) & 0x7fffffff, payload: bytes.subarray(at + 9, at + 9 + length) });
    at += 9 + length;
  }
  return frames;
}

// One connection that sends `kind`'s frame without pause until the server
// closes it; resolves to the error code of the GOAWAY it got (null for none).
function flood(port, kind) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const batch = Buffer.concat(Array(4096).fill(kind.flood));
    const received = [];
    let closed = false;
    const pump = () => {
      while (!closed && sock.write(batch));
    };
    sock.on('connect', () => {
      sock.write(Buffer.concat([PREFACE, frame(0x4, 0, 0), ...kind.opening]));
      pump();
    });
    sock.on('drain', pump);
    sock.on('data', (d) => received.push(d));
    sock.on('error', () => {});
    sock.on('close', () => {
      closed = true;
      const goaway = framesOf(Buffer.concat(received)).find((f) => f.type === 0x7);
      resolve(goaway ? goaway.payload.readUInt32BE(4) : null);
    });
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`the server never ended a flood of ${kind.name}`));
    }, FLOOD_MS + 10000);
    sock.on('close', () => clearTimeout(timer));
  });
}

for (const kind of KINDS) {
  test(`flooding with ${kind.name} ends each connection and holds up no other`, { timeout: 60000 }, async (t) => {
    const stopAt = Date.now() + FLOOD_MS;
    // Each flooder starts again shortly after its connection is ended, so
    // the server is flooded all along.
    const codes = [];
    const flooders = Array.from({ length: FLOODERS }, async () => {
      do {
        codes.push(await flood(server.port, kind));
        await new Promise((resolve) => setTimeout(resolve, RECONNECT_MS));
      } while (Date.now() < stopAt);
    });
    const latencies = [];
    const probes = (async () => {
      while (Date.now() < stopAt) {
        const started = performance.now();
        const r = await request(server.port, { path: '/api/v1/health' });
        latencies.push(performance.now() - started);
        assert.equal(r.status, 200);
        await new Promise((resolve) => setTimeout(resolve, PROBE_EVERY_MS));
      }
    })();
    await Promise.all([probes, ...flooders]);
    assert.ok(latencies.length >= FLOOD_MS / PROBE_EVERY_MS / 2, `${latencies.length} probes`);
    const slowest = Math.max(...latencies);
    t.diagnostic(`slowest probe ${slowest.toFixed(1)} ms of ${latencies.length}`);
    assert.ok(slowest < PROBE_LIMIT_MS, `probes took up to ${slowest.toFixed(0)} ms`);
    // Every flooder reads its GOAWAY before the connection goes: the server
    // half-closes and drains the rest of the flood rather than resetting.
    assert.ok(codes.length >= FLOODERS);
    assert.deepEqual(new Set(codes), new Set([ENHANCE_YOUR_CALM]), `GOAWAY codes ${codes}`);
    await server.waitFor('frames that did no work');
  });
}
