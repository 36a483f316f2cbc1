// The progress limit is a rate: an answer or a request body that moves less
// than its quota in the limit's time, while it waits on the client, is
// ended (HTTP/1.1: the connection is reset; HTTP/2: the stream), however
// steadily its bytes trickle; one that moves in bursts with pauses shorter
// than the limit goes on to its end. Over both protocols, both directions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import { INITIAL_WINDOW_SIZE, PREFACE, TYPE, frame, literal, uint32 } from './h2_frames.mjs';
import { sqlText, tempDir } from './harness.mjs';
import { startAdmin } from './admin_support.mjs';

const LIMIT_S = 3;
const QUOTA = 16384;
// The deadline's ticker runs once a second; the rest is room for a busy
// machine (a sanitizer build, other test files).
const LATE_MS = 1000 + 2500;
const BURST = 64 * 1024;
const PAUSE_MS = (LIMIT_S * 1000) / 2;
// Bursts go on for three whole limits of waiting before the rest is read at once.
const BURSTS = 6;
const WRONG_SHAPE = 'Failed to deserialize the JSON body into the target type: ';

let admin;
let big; // { size, sha }

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const auth = () => ({ authorization: `Bearer ${admin.tokens.owner}` });

before(async () => {
  const media = tempDir('quillmar-progress-');
  // Larger than every socket buffer between a slow reader and the server
  // (several MiB each way on loopback).
  const file = path.join(media, 'Big.mkv');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=24', '-frames:v', '16',
    '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', file]);
  big = { size: statSync(file).size, sha: sha256(readFileSync(file)) };
  const sql = [
    `INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', ${sqlText(media)});`,
    `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels)
     VALUES (1, 1, 'movie', 'Big', ${sqlText(file)}, ${big.size}, 1.0, 'mkv', 'rawvideo', 1280, 720, NULL, NULL);`,
  ].join('\n');
  admin = await startAdmin({ sql, env: { QUILLMAR_TEST_HTTP_LIMITS: `progress_timeout=${LIMIT_S},progress_bytes=${QUOTA}` } });
});

after(async () => {
  await admin?.close();
});

const STREAM = '/api/v1/items/1/stream';

// Asserts that something that began at `started` ended within the limit
// (and `laterMs` more), and not before it.
function endedWithinTheLimit(started, what, laterMs = 0) {
  const took = Date.now() - started;
  assert.ok(took >= LIMIT_S * 1000 - 300, `${what} ended after ${took} ms, before the limit`);
  assert.ok(took <= LIMIT_S * 1000 + LATE_MS + laterMs, `${what} ended after ${took} ms`);
}

// Calls `step` every second until `ended` settles (or `boundMs` passes,
// which fails the test); gives what `ended` gave.
async function everySecondUntil(ended, step, boundMs = LIMIT_S * 1000 * 4 + LATE_MS) {
  let done = false;
  const outcome = ended.finally(() => (done = true));
  const give_up = Date.now() + boundMs;
  while (!done) {
    if (Date.now() > give_up) throw new Error(`nothing ended it in ${boundMs} ms`);
    step();
    await Promise.race([outcome, sleep(1000)]);
  }
  return outcome;
}

// ---- raw HTTP/2 frames, for windows a byte at a time ----

const { DATA, HEADERS, RST_STREAM, SETTINGS, WINDOW_UPDATE } = TYPE;

// GET `target` on http://127.0.0.1 with the owner's token, its stream ended.
function getRequest(stream, target) {
  const block = Buffer.concat([
    Buffer.from([0x82, 0x86]), // :method GET, :scheme http
    literal(4, target), // :path
    literal(1, '127.0.0.1'), // :authority
    literal(23, auth().authorization),
  ]);
  return frame(HEADERS, 0x5, stream, block);
}

// A raw HTTP/2 connection: `frames` holds what the server sent, as
// { type, stream, payload }; `next(pick)` resolves with the first frame
// `pick` accepts, or null once the connection is gone.
function rawH2(port) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  const frames = [];
  const waiters = [];
  let pending = Buffer.alloc(0);
  let closed = false;
  const settle = () => {
    for (const w of [...waiters]) {
      const found = frames.find(w.pick);
      if (found || closed) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(found ?? null);
      }
    }
  };
  sock.on('data', (d) => {
    pending = Buffer.concat([pending, d]);
    while (pending.length >= 9) {
      const length = pending.readUIntBE(0, 3);
      if (pending.length < 9 + length) break;
      const f = { type: pending[3], flags: pending[4], stream: pending.readUInt32BE(5) & 0x7fffffff, payload: pending.subarray(9, 9 + length) };
      pending = pending.subarray(9 + length);
      // The server's SETTINGS are acknowledged as a client must.
      if (f.type === SETTINGS && !(f.flags & 0x1)) sock.write(frame(SETTINGS, 0x1, 0));
      frames.push(f);
    }
    settle();
  });
  sock.on('close', () => {
    closed = true;
    settle();
  });
  return {
    sock,
    frames,
    next: (pick) => new Promise((resolve) => {
      waiters.push({ pick, resolve });
      settle();
    }),
    close: () => sock.destroy(),
  };
}

// ---- answers ----

test('an HTTP/2 answer whose window opens a byte a second is reset at the limit', { timeout: 60000 }, async () => {
  const c = rawH2(admin.server.port);
  try {
    // Stream windows start shut; the request's stream is opened one byte a second.
    c.sock.write(Buffer.concat([PREFACE, frame(SETTINGS, 0, 0, Buffer.from([0, INITIAL_WINDOW_SIZE, ...uint32(0)]))]));
    const started = Date.now();
    c.sock.write(getRequest(1, STREAM));
    const head = await c.next((f) => f.type === HEADERS && f.stream === 1);
    assert.ok(head, 'the answer has a head');
    const reset = await everySecondUntil(
      c.next((f) => f.type === RST_STREAM && f.stream === 1),
      () => c.sock.write(frame(WINDOW_UPDATE, 0, 1, uint32(1))),
    );
    assert.ok(reset, 'RST_STREAM');
    assert.equal(reset.payload.readUInt32BE(0), http2.constants.NGHTTP2_CANCEL);
    endedWithinTheLimit(started, 'the stream');
    const data = c.frames.filter((f) => f.type === DATA && f.stream === 1).reduce((n, f) => n + f.payload.length, 0);
    assert.ok(data > 0 && data < QUOTA, `${data} bytes of the answer`);
  } finally {
    c.close();
  }
});

test('an HTTP/1.1 answer read a byte a second ends its connection at the limit', { timeout: 60000 }, async () => {
  let received = 0;
  // Each read takes one byte, then the socket pauses until the next second.
  const sock = net.connect({
    port: admin.server.port,
    host: '127.0.0.1',
    onread: {
      buffer: Buffer.alloc(1),
      callback: (n) => {
        received += n;
        return false;
      },
    },
  });
  sock.on('error', () => {});
  const gone = new Promise((resolve) => sock.on('close', resolve));
  await new Promise((resolve) => sock.on('connect', resolve));
  const started = Date.now();
  sock.write(`GET ${STREAM} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: ${auth().authorization}\r\n\r\n`);
  try {
    // Each second one byte is read and an empty line written: the reset
    // shows on the write at once, while a read would first meet the bytes
    // its socket still holds.
    await everySecondUntil(gone, () => {
      sock.resume();
      sock.write('\r\n');
    });
    // The answer's socket buffers filled within moments of the request; the
    // reader took a byte a second of them, far short of the file. What its
    // kernel took in after the server began to wait is progress, which the
    // server sees at its next look (once a second); the reset shows here at
    // the next write.
    endedWithinTheLimit(started, 'the connection', 2000);
    assert.ok(received < QUOTA, `${received} bytes read`);
  } finally {
    sock.destroy();
  }
});

// Reads `BURSTS` bursts of BURST bytes, PAUSE_MS apart, then the rest at
// once. `pause` and `resume` control the flow; `take(listener)` sees each
// chunk; `ended` resolves to whether the answer came whole.
async function readInBursts({ pause, resume, take, ended }) {
  const hash = createHash('sha256');
  let received = 0;
  let burstEnd = 0;
  let bursting = true;
  take((d) => {
    received += d.length;
    hash.update(d);
    if (bursting && received >= burstEnd) pause();
  });
  pause();
  for (let i = 0; i < BURSTS; i++) {
    await sleep(PAUSE_MS);
    burstEnd = received + BURST;
    resume();
  }
  await sleep(PAUSE_MS);
  bursting = false;
  resume();
  const complete = await ended;
  return { complete, received, sha: hash.digest('hex') };
}

test('a reader that takes bursts with pauses under the limit gets the whole answer, over both protocols', { timeout: 120000 }, async () => {
  // HTTP/1.1: the answer fills the socket buffers at once, so the server
  // waits on the client through every pause.
  const h1 = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: admin.server.port, path: STREAM, headers: auth(), agent: false }, (res) => {
      assert.equal(res.statusCode, 200);
      const ended = new Promise((done) => {
        res.on('error', () => {});
        res.on('close', () => done(res.complete));
      });
      resolve(readInBursts({ pause: () => res.pause(), resume: () => res.resume(), take: (f) => res.on('data', f), ended }));
    });
    req.on('error', reject);
    req.end();
  });
  assert.equal(h1.complete, true, 'HTTP/1.1');
  assert.equal(h1.received, big.size);
  assert.equal(h1.sha, big.sha);

  // HTTP/2: the stream's window opens only as the client reads.
  const session = http2.connect(admin.server.url);
  session.on('error', () => {});
  try {
    const h2 = await new Promise((resolve, reject) => {
      const stream = session.request({ ':path': STREAM, ...auth() });
      stream.on('error', () => {});
      stream.on('response', (h) => {
        if (h[':status'] !== 200) reject(new Error(`status ${h[':status']}`));
      });
      const ended = new Promise((done) => stream.on('close', () => done(stream.rstCode === http2.constants.NGHTTP2_NO_ERROR)));
      resolve(readInBursts({ pause: () => stream.pause(), resume: () => stream.resume(), take: (f) => stream.on('data', f), ended }));
    });
    assert.equal(h2.complete, true, 'HTTP/2');
    assert.equal(h2.received, big.size);
    assert.equal(h2.sha, big.sha);
  } finally {
    session.close();
  }
});

// ---- request bodies ----

const SETTINGS_PATH = '/api/v1/settings';
// Valid JSON of the wrong shape: its 422 says the body was read whole.
const burstBody = () => Buffer.from(`[${' '.repeat(BURSTS * BURST - 2)}]`);

test('a request body sent a byte a second is ended at the limit, over both protocols', { timeout: 60000 }, async () => {
  const head = `PATCH ${SETTINGS_PATH} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: ${auth().authorization}\r\n` +
    'content-type: application/json\r\ncontent-length: 1000000\r\n\r\n[';
  const sock = net.connect(admin.server.port, '127.0.0.1');
  sock.on('error', () => {});
  const answer = [];
  sock.on('data', (d) => answer.push(d));
  const gone = new Promise((resolve) => sock.on('close', resolve));
  await new Promise((resolve) => sock.on('connect', resolve));
  let started = Date.now();
  sock.write(head);
  try {
    await everySecondUntil(gone, () => sock.write(' '));
    endedWithinTheLimit(started, 'the HTTP/1.1 connection');
    assert.equal(Buffer.concat(answer).length, 0, 'no answer');
  } finally {
    sock.destroy();
  }

  const session = http2.connect(admin.server.url);
  session.on('error', () => {});
  try {
    const stream = session.request(
      { ':method': 'PATCH', ':path': SETTINGS_PATH, ...auth(), 'content-type': 'application/json', 'content-length': '1000000' },
      { endStream: false },
    );
    stream.on('error', () => {});
    const closed = new Promise((resolve) => stream.on('close', () => resolve(stream.rstCode)));
    started = Date.now();
    stream.write('[');
    const code = await everySecondUntil(closed, () => stream.write(' '));
    assert.equal(code, http2.constants.NGHTTP2_CANCEL);
    endedWithinTheLimit(started, 'the HTTP/2 stream');
  } finally {
    session.close();
  }
});

// Writes `body` in BURST pieces, PAUSE_MS apart, through `write`, then `end`.
async function sendInBursts(body, write, end) {
  for (let at = 0; at < body.length; at += BURST) {
    if (at > 0) await sleep(PAUSE_MS);
    write(body.subarray(at, at + BURST));
  }
  end();
}

test('a request body sent in bursts with pauses under the limit is read whole, over both protocols', { timeout: 120000 }, async () => {
  const body = burstBody();
  const headers = { ...auth(), 'content-type': 'application/json', 'content-length': String(body.length) };
  const h1 = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: admin.server.port, method: 'PATCH', path: SETTINGS_PATH, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    req.on('error', reject);
    sendInBursts(body, (piece) => req.write(piece), () => req.end());
  });
  assert.equal(h1.status, 422, h1.text);
  assert.ok(h1.text.startsWith(WRONG_SHAPE), h1.text);

  const session = http2.connect(admin.server.url);
  session.on('error', () => {});
  try {
    const h2 = await new Promise((resolve, reject) => {
      const stream = session.request({ ':method': 'PATCH', ':path': SETTINGS_PATH, ...headers }, { endStream: false });
      const chunks = [];
      let status;
      stream.on('response', (h) => (status = h[':status']));
      stream.on('data', (d) => chunks.push(d));
      stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString(), rstCode: stream.rstCode }));
      stream.on('error', reject);
      sendInBursts(body, (piece) => stream.write(piece), () => stream.end());
    });
    assert.equal(h2.status, 422, h2.text);
    assert.ok(h2.text.startsWith(WRONG_SHAPE), h2.text);
  } finally {
    session.close();
  }
});
