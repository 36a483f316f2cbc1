// One viewer can't take the server's descriptors: a person's open streams
// are bounded over every connection, both protocols and the relay, and a
// stream's file is opened only when its first bytes are due. A viewer who
// holds hundreds of HTTP/2 streams at a closed window, granting a byte a
// second, leaves the server far from its descriptor limit while another
// viewer's ranges are answered all along; a stream past the bound is refused
// in the API's error shape, and once streams end the person can stream again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync, truncateSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { h2connect, h2request, linkSql, request, sqlText, startSeededServer, tempDir, waitUntil } from './harness.mjs';
import { dribble } from './dribble.mjs';
import { startLinked } from './relay_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROFILE = { containers: ['mp4', 'webm', 'mkv'], video_codecs: ['h264'], audio_codecs: ['aac'] };
const DESCRIPTORS = 512;
const BOUND = 4;
const CONNECTIONS = 10;
const STREAMS = 30;
const DRIBBLE_MS = 6000;

let s;
let media;
const films = {}; // item id -> { path, bytes }

before(async () => {
  media = tempDir('quillmar-limits-');
  for (const id of [1, 2]) {
    const file = path.join(media, `Film ${id}.mp4`);
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=duration=4:size=320x240:rate=25`, '-f', 'lavfi',
      '-i', `sine=frequency=${220 * id}:duration=4`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file]);
    films[id] = { path: file, bytes: readFileSync(file) };
  }
  // Larger than every buffer between a reader that stops and the server,
  // so that its answer stays open; its bytes don't matter.
  const big = path.join(media, 'Big 3.mkv');
  execFileSync('cp', [films[1].path, big]);
  truncateSync(big, 256 * 1024 * 1024);
  films[3] = { path: big };
  s = await startStandin();
});

after(async () => {
  await s?.close();
});

// ben and cara may both see the films.
function people() {
  return ['ben', 'cara'].map((username, i) => {
    const account = s.findAccount(username) ?? s.addAccount({ username });
    return { id: i + 2, account_id: account.id, username, email: account.email, role: 'viewer', library_ids: [1], created_at: 1700000000 };
  });
}

function itemsSql() {
  return Object.entries(films)
    .map(([id, f]) => `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels)
            VALUES (${id}, 1, 'movie', 'Film ${id}', ${sqlText(f.path)}, ${statSync(f.path).size}, 4.0, 'mp4', 'h264', 320, 240, 'aac', 1);`)
    .join('\n');
}

// The stream link `who` gets for item `id`, as the web app's player does.
async function streamUrl(server, who, id) {
  const r = await request(server.port, {
    method: 'POST',
    path: `/api/v1/items/${id}/playback`,
    headers: { authorization: `Bearer ${s.accessToken({ account: who })}`, 'content-type': 'application/json' },
    body: JSON.stringify(PROFILE),
  });
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text).stream_url;
}

const openDescriptors = (server) => readdirSync(`/proc/${server.child.pid}/fd`).length;

function assertRefused(r, what) {
  assert.equal(r.status, 429, `${what}: ${r.text}`);
  assert.match(String(r.headers['content-type']), /^application\/json/, what);
  assert.deepEqual(JSON.parse(r.text), {
    code: 'too_many_streams',
    error: 'you have too many streams open at once; close a player and press play again',
  }, what);
}

test('a viewer dribbling 300 h2c streams of one film keeps the server far from its descriptor limit, and another viewer gets every range', { timeout: 90000 }, async () => {
  const record = s.addServer({ id: 'srv-limits', owner: 'anna' });
  const server = await startSeededServer({
    sql: [linkSql({ serverId: record.id, keys: s.keys, secret: record.secret, libraries: [{ id: 1, name: 'Films', path: media }], people: people() }), itemsSql()].join('\n'),
    prefix: ['prlimit', `--nofile=${DESCRIPTORS}:${DESCRIPTORS}`],
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_WORKER_THREADS: '2', QUILLMAR_TEST_HTTP_LIMITS: `streams_per_person=${BOUND}` },
  });
  const benUrl = await streamUrl(server, 'ben', 1);
  const caraUrl = await streamUrl(server, 'cara', 2);
  const range = { start: 1000, end: 4999 };
  const expected = films[2].bytes.subarray(range.start, range.end + 1);
  const caraH2 = h2connect(server.port);
  caraH2.on('error', () => {});

  let most = openDescriptors(server);
  const sampler = setInterval(() => {
    most = Math.max(most, openDescriptors(server));
  }, 50);
  const attack = dribble({ port: server.port, path: benUrl, connections: CONNECTIONS, streams: STREAMS });
  const granter = setInterval(() => attack.grant(1), 1000);
  try {
    // Every request has had its answer's head: each one got as far as it can.
    await waitUntil(() => attack.heads === CONNECTIONS * STREAMS, { timeoutMs: 30000, message: () => `${attack.heads} heads` });

    const statuses = [];
    const end = Date.now() + DRIBBLE_MS;
    for (let i = 0; Date.now() < end; i += 1) {
      const headers = { range: `bytes=${range.start}-${range.end}` };
      const r = i % 2 === 0 ? await request(server.port, { path: caraUrl, headers }) : await h2request(caraH2, { path: caraUrl, headers });
      statuses.push(r.status);
      assert.equal(r.status, 206, `request ${i} (${i % 2 === 0 ? 'HTTP/1.1' : 'h2c'}): ${r.text}`);
      assert.ok(r.body.equals(expected), `request ${i}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    assert.ok(statuses.length >= 10, `${statuses.length} requests`);
    // The dribble was real: granted bytes went out.
    assert.ok(attack.dataBytes > 0);
    assert.equal(attack.goaways, 0);
    most = Math.max(most, openDescriptors(server));
    assert.ok(most < DESCRIPTORS / 2, `${most} descriptors open at most, of ${DESCRIPTORS}`);

    // ben's bound is taken: one more stream is refused on either protocol.
    assertRefused(await request(server.port, { path: benUrl, headers: { range: 'bytes=0-99' } }), 'HTTP/1.1');
    assertRefused(await h2request(caraH2, { path: benUrl, headers: { range: 'bytes=0-99' } }), 'h2c');

    // Once the dribbling viewer leaves, ben streams again.
    attack.close();
    await attack.closed;
    const again = await waitUntil(async () => {
      const r = await request(server.port, { path: benUrl, headers: { range: 'bytes=0-99' } });
      return r.status === 206 ? r : null;
    }, { timeoutMs: 20000, message: 'a 206 for ben once his streams ended' });
    assert.ok(again.body.equals(films[1].bytes.subarray(0, 100)));
  } finally {
    clearInterval(sampler);
    clearInterval(granter);
    attack.close();
    caraH2.close();
    await server.stop();
  }
});

// A reader that stops once the head of its answer has arrived; `close()` ends it.
function stoppedReader(port, url) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: url, agent: false }, (res) => {
      res.pause();
      resolve({ status: res.statusCode, close: () => req.destroy() });
    });
    req.on('error', reject);
  });
}

test('the bound counts a person\'s streams over HTTP/1.1, h2c and the relay together', { timeout: 90000 }, async () => {
  const server = await startLinked(s, {
    people: people().map((p) => ({ ...p, library_ids: [] })),
    sql: [
      `INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', ${sqlText(media)});`,
      'INSERT INTO grants (user_id, library_id) VALUES (2, 1), (3, 1);',
      itemsSql(),
    ].join('\n'),
    env: { QUILLMAR_TEST_HTTP_LIMITS: 'streams_per_person=3' },
  });
  await s.waitForTunnel(15000);
  const big = await streamUrl(server, 'ben', 3);
  const film = await streamUrl(server, 'ben', 1);
  const held = [];
  const attack = dribble({ port: server.port, path: film, connections: 1, streams: 2 });
  try {
    // Two streams held at a closed window over h2c, one whose reader stopped over HTTP/1.1.
    await waitUntil(() => attack.heads === 2, { timeoutMs: 20000, message: () => `${attack.heads} heads` });
    const reader = await stoppedReader(server.port, big);
    held.push(reader);
    assert.equal(reader.status, 200);

    const through = await s.tunnelRequest({ path: film, headers: { range: 'bytes=0-99' } });
    assertRefused(through, 'the relay');
    assertRefused(await request(server.port, { path: film, headers: { range: 'bytes=0-99' } }), 'HTTP/1.1');
    // Another person is not held back.
    const cara = await request(server.port, { path: await streamUrl(server, 'cara', 2), headers: { range: 'bytes=0-99' } });
    assert.equal(cara.status, 206);

    // One stream ends: the relay's request takes its place.
    reader.close();
    const answered = await waitUntil(async () => {
      const r = await s.tunnelRequest({ path: film, headers: { range: 'bytes=0-99' } });
      return r.status === 206 ? r : null;
    }, { timeoutMs: 20000, message: 'a 206 through the relay once a stream ended' });
    assert.ok(answered.body.equals(films[1].bytes.subarray(0, 100)));
  } finally {
    for (const r of held) r.close();
    attack.close();
    await server.stop();
  }
});
