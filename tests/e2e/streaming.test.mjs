// The stream's body on the wire: readers that pause and resume, clients that
// go away mid-file, the owner's stop on one HTTP/2 stream beside another,
// real clients (curl over both protocols, GStreamer), and the client facts a
// session takes from the connection: IPv4-mapped and IPv6 peers, the relay,
// the user-agent byte rule. The server listens on both address families.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { linkSync, readdirSync, readFileSync, readlinkSync, statSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { startSeededServer, linkSql, openConnection, request, sqliteRows, sqlText, tempDir, waitUntil } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const SERVER_ID = 'srv-stream';
const PROTOCOLS = ['http/1.1', 'h2'];
const BROWSER = { containers: ['mp4', 'webm', 'mkv'], video_codecs: ['h264', 'rawvideo'], audio_codecs: ['aac'] };

let s;
let server;
let media;
let film; // { path, bytes }
let big; // { size, sha }
const files = {}; // item id -> path
const tokens = {};

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');
const bearer = (who) => ({ authorization: `Bearer ${tokens[who]()}` });
const json = (r) => JSON.parse(r.text);

// Item 1 is a short film; items 2 to 9 are names of one large file, so each
// test has a file of its own whose open handles can be counted.
before(async () => {
  media = tempDir('quillmar-stream-');
  film = { path: path.join(media, 'Film.mp4') };
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=10:size=320x240:rate=25', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', film.path]);
  film.bytes = readFileSync(film.path);
  files[1] = film.path;
  // Larger than every socket and stream buffer between a paused reader and the server.
  const bigPath = path.join(media, 'Big-2.mkv');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=24', '-frames:v', '24',
    '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', bigPath]);
  big = { size: statSync(bigPath).size, sha: sha256(readFileSync(bigPath)) };
  files[2] = bigPath;
  for (let id = 3; id <= 9; id++) {
    files[id] = path.join(media, `Big-${id}.mkv`);
    linkSync(bigPath, files[id]);
  }

  s = await startStandin();
  const record = s.addServer({ id: SERVER_ID, owner: 'anna' });
  const people = [
    ['anna', 'owner', [], 1],
    ['ben', 'viewer', [1], 2],
  ].map(([username, role, library_ids, id]) => {
    const account = s.findAccount(username) ?? s.addAccount({ username });
    tokens[username] = () => s.accessToken({ account: username });
    return { id, account_id: account.id, username, email: account.email, role, status: 'active', library_ids, created_at: 1700000000 };
  });
  const items = Object.entries(files).map(([id, file]) => {
    const mp4 = file.endsWith('.mp4');
    const facts = mp4 ? "10.0, 'mp4', 'h264', 320, 240, 'aac', 1" : "1.0, 'mkv', 'rawvideo', 1280, 720, NULL, NULL";
    return `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels)
            VALUES (${id}, 1, 'movie', 'Item ${id}', ${sqlText(file)}, ${statSync(file).size}, ${facts});`;
  });
  const sql = [
    linkSql({ serverId: SERVER_ID, keys: s.keys, secret: record.secret, libraries: [{ id: 1, name: 'Films', path: media }], people }),
    ...items,
  ].join('\n');
  server = await startSeededServer({ sql, host: '[::]', env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_RELAY: undefined } });
});

after(async () => {
  await server?.stop();
  await s?.close();
});

async function streamUrl(who, id) {
  const r = await request(server.port, {
    method: 'POST',
    path: `/api/v1/items/${id}/playback`,
    headers: { ...bearer(who), 'content-type': 'application/json' },
    body: JSON.stringify(BROWSER),
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(json(r).method, 'direct_play');
  return json(r).stream_url;
}

async function listSessions() {
  const r = await request(server.port, { path: '/api/v1/sessions', headers: bearer('anna') });
  assert.equal(r.status, 200, r.text);
  return json(r);
}

const waitForSession = (pick, what = 'the session') => waitUntil(async () => (await listSessions()).find(pick), { message: what, timeoutMs: 10000 });

// How many of the server's file descriptors are open on `file`.
function openHandles(file) {
  const dir = `/proc/${server.child.pid}/fd`;
  let n = 0;
  for (const fd of readdirSync(dir)) {
    try {
      if (readlinkSync(`${dir}/${fd}`) === file) n++;
    } catch {
      // closed while listed
    }
  }
  return n;
}

// Starts a stream and stops reading it once its head has arrived. Resolves to
// { status, resume(), outcome: Promise<{ received, sha, complete, rstCode }>,
// and the request (HTTP/1.1) or the session and stream (HTTP/2) }.
function pausedReader(protocol, url, { headers = {}, session } = {}) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    let received = 0;
    const take = (d) => {
      received += d.length;
      hash.update(d);
    };
    let finish;
    const outcome = new Promise((r) => (finish = r));
    if (protocol === 'h2') {
      const own = !session;
      const h2 = session ?? http2.connect(server.url);
      h2.on('error', () => {});
      const stream = h2.request({ ':path': url, ...headers });
      stream.on('response', (h) => {
        stream.pause();
        resolve({ status: h[':status'], outcome, resume: () => stream.resume(), session: h2, stream, own });
      });
      stream.on('data', take);
      stream.on('error', () => {});
      stream.on('close', () => finish({ received, sha: hash.digest('hex'), complete: stream.rstCode === http2.constants.NGHTTP2_NO_ERROR, rstCode: stream.rstCode }));
    } else {
      const req = http.request({ host: '127.0.0.1', port: server.port, path: url, headers, agent: false }, (res) => {
        res.pause();
        res.on('data', take);
        res.on('error', () => {});
        res.on('close', () => finish({ received, sha: hash.digest('hex'), complete: res.complete }));
        resolve({ status: res.statusCode, outcome, resume: () => res.resume(), req, res });
      });
      req.on('error', reject);
      req.end();
    }
  });
}

const sending = (id) => (x) => x.item_id === id && x.sending && x.bytes_sent > 0;

for (const [protocol, id] of [['http/1.1', 2], ['h2', 3]]) {
  test(`a paused reader gets every byte of the file once it reads again (${protocol})`, async () => {
    const url = await streamUrl('ben', id);
    const reader = await pausedReader(protocol, url);
    assert.equal(reader.status, 200);
    const live = await waitForSession(sending(id), 'the paused stream');
    assert.ok(live.bytes_sent < big.size);
    reader.resume();
    const end = await reader.outcome;
    assert.equal(end.complete, true);
    assert.equal(end.received, big.size);
    assert.equal(end.sha, big.sha);
    reader.session?.close();
    await waitUntil(() => openHandles(files[id]) === 0, { message: 'the file to be closed', timeoutMs: 10000 });
  });
}

test("the owner's stop resets one HTTP/2 stream while its neighbour on the connection plays on", async () => {
  const stopped = await streamUrl('ben', 4);
  const neighbour = await streamUrl('anna', 5);
  const session = http2.connect(server.url);
  session.on('error', () => {});
  try {
    const a = await pausedReader('h2', stopped, { session });
    const b = await pausedReader('h2', neighbour, { session });
    const live = await waitForSession(sending(4), 'the stream to stop');
    await waitForSession(sending(5), 'its neighbour');
    const stop = await request(server.port, { method: 'DELETE', path: `/api/v1/sessions/${live.id}`, headers: bearer('anna') });
    assert.equal(stop.status, 204);
    a.resume();
    b.resume();
    const [endA, endB] = await Promise.all([a.outcome, b.outcome]);
    assert.equal(endA.complete, false);
    assert.ok(endA.received < big.size);
    assert.equal(endB.complete, true);
    assert.equal(endB.sha, big.sha);

    // The connection goes on; the stopped link stays refused on it.
    const c = { request: (opts) => new Promise((resolve, reject) => {
      const st = session.request({ ':path': opts.path });
      const chunks = [];
      let status;
      st.on('response', (h) => (status = h[':status']));
      st.on('data', (d) => chunks.push(d));
      st.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString() }));
      st.on('error', reject);
    }) };
    const again = await c.request({ path: stopped });
    assert.equal(again.status, 403);
    assert.deepEqual(json(again), { code: 'stream_stopped', error: "the server's owner stopped this stream" });
    assert.equal((await c.request({ path: '/api/v1/health' })).status, 200);
    // A link made in a later second is a new key, not blocked.
    const second = Math.floor(Date.now() / 1000);
    await waitUntil(() => Math.floor(Date.now() / 1000) > second, { message: 'the next second', timeoutMs: 3000 });
    const fresh = await streamUrl('ben', 4);
    assert.notEqual(fresh, stopped);
    const r = await request(server.port, { path: fresh, headers: { range: 'bytes=0-9' } });
    assert.equal(r.status, 206);
  } finally {
    session.close();
  }
});

test('a client that goes away mid-file releases its in-flight count and its file at once', async () => {
  const cases = [
    { name: 'HTTP/1.1 connection closed', protocol: 'http/1.1', id: 6, gone: (r) => r.req.destroy() },
    { name: 'HTTP/2 connection closed', protocol: 'h2', id: 7, gone: (r) => r.session.destroy() },
    { name: 'HTTP/2 stream reset', protocol: 'h2', id: 8, gone: (r) => r.stream.close(http2.constants.NGHTTP2_CANCEL), keeps: true },
  ];
  for (const c of cases) {
    const reader = await pausedReader(c.protocol, await streamUrl('ben', c.id));
    const live = await waitForSession(sending(c.id), c.name);
    assert.ok(openHandles(files[c.id]) >= 1, c.name);
    c.gone(reader);
    await waitUntil(async () => {
      const now = (await listSessions()).find((x) => x.id === live.id);
      return now && !now.sending && openHandles(files[c.id]) === 0;
    }, { message: `${c.name}: the count and the file released`, timeoutMs: 10000 });
    if (c.keeps) {
      const health = await new Promise((resolve, reject) => {
        const st = reader.session.request({ ':path': '/api/v1/health' });
        st.on('response', (h) => resolve(h[':status']));
        st.on('error', reject);
        st.resume();
      });
      assert.equal(health, 200, c.name);
      reader.session.close();
    }
  }
});

test('curl plays and seeks the stream over both protocols', async () => {
  const url = `${server.url}${await streamUrl('ben', 1)}`;
  const size = film.bytes.length;
  const out = path.join(tempDir(), 'copy.mp4');
  for (const flags of [['--http1.1'], ['--http2-prior-knowledge']]) {
    const curl = (...args) => execFileSync('curl', ['-sS', ...flags, ...args], { maxBuffer: 1 << 24 });
    curl('-o', out, url);
    assert.ok(readFileSync(out).equals(film.bytes), flags[0]);
    const ranges = [['1000-', 1000, size], ['100-199', 100, 200], ['-300', size - 300, size]];
    for (const [range, from, to] of ranges) {
      assert.ok(curl('-r', range, url).equals(film.bytes.subarray(from, to)), `${flags[0]} ${range}`);
    }
    const head = curl('-I', url).toString();
    assert.match(head, /^HTTP\/(1\.1|2) 200/, flags[0]);
    assert.match(head, new RegExp(`content-length: ${size}\r\n`, 'i'), flags[0]);
    const lastModified = /last-modified: (.*)\r\n/i.exec(head)[1];
    const cond = curl('-o', '/dev/null', '-w', '%{http_code}', '-H', `if-modified-since: ${lastModified}`, url).toString();
    assert.equal(cond, '304', flags[0]);
  }
});

test("GStreamer's souphttpsrc reads the stream to the end, and its demuxer seeks in it", async () => {
  const url = `${server.url}${await streamUrl('ben', 1)}`;
  const out = path.join(tempDir(), 'gst.mp4');
  execFileSync('gst-launch-1.0', ['-q', 'souphttpsrc', `location=${url}`, '!', 'filesink', `location=${out}`], { timeout: 60000 });
  assert.ok(readFileSync(out).equals(film.bytes));
  // The film's index is at its end: the demuxer asks for it with a range,
  // then comes back for the frames, and plays every one of them.
  const log = execFileSync('gst-launch-1.0', ['-v', 'souphttpsrc', `location=${url}`, '!', 'qtdemux', 'name=d', 'd.video_0', '!',
    'queue', '!', 'fakesink', 'silent=false', 'sync=false'], { timeout: 60000, maxBuffer: 1 << 26 }).toString();
  assert.match(log, /Got EOS from element/);
  const frames = log.split('\n').filter((l) => /fakesink0.*chain/.test(l)).length;
  assert.equal(frames, 250);
});

test('HEAD registers its session over both protocols, with nothing in flight', async () => {
  const ua = 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0';
  for (const [protocol, who] of [['http/1.1', 'ben'], ['h2', 'anna']]) {
    const c = openConnection(server.port, protocol);
    const r = await c.request({ method: 'HEAD', path: '/api/v1/items/1/stream', headers: { ...bearer(who), 'user-agent': ua } });
    c.close();
    assert.equal(r.status, 200, protocol);
    assert.equal(r.headers['content-length'], String(film.bytes.length), protocol);
    assert.equal(r.body.length, 0, protocol);
    const session = await waitForSession((x) => x.item_id === 1 && x.username === who && x.device === 'Firefox on Linux');
    assert.equal(session.bytes_sent, 0, protocol);
    assert.equal(session.sending, false, protocol);
    assert.equal(session.address, '127.0.0.1');
  }
});

test('answers without a body of the file register nothing: 304, 412 and the 416s', async () => {
  const at = new Date(Math.floor(statSync(files[9]).mtimeMs / 1000) * 1000).toUTCString();
  const cases = [
    [{ 'if-modified-since': at }, 304],
    [{ 'if-none-match': '*' }, 304],
    [{ 'if-unmodified-since': 'Thu, 01 Jan 1970 00:00:00 GMT' }, 412],
    [{ range: `bytes=${big.size}-` }, 416],
    [{ range: 'bytes=0-1,5-9' }, 416],
  ];
  for (const protocol of PROTOCOLS) {
    const c = openConnection(server.port, protocol);
    for (const [headers, status] of cases) {
      const r = await c.request({ path: '/api/v1/items/9/stream', headers: { ...bearer('anna'), ...headers } });
      assert.equal(r.status, status, `${protocol} ${JSON.stringify(headers)}`);
    }
    c.close();
  }
  assert.ok(!(await listSessions()).some((x) => x.item_id === 9));
});

test('a user agent with a byte outside tab and visible ASCII counts as none, over both protocols', async () => {
  for (const [protocol, who] of [['http/1.1', 'ben'], ['h2', 'anna']]) {
    const c = openConnection(server.port, protocol);
    // Without a ticket the key is the person's, the item's and the agent's:
    // the unreadable agent and no agent at all make the same key.
    for (const headers of [{ 'user-agent': 'VLC/3.0.20 caf\u00e9' }, {}]) {
      const r = await c.request({ path: '/api/v1/items/1/stream', headers: { ...bearer(who), range: 'bytes=0-99', ...headers } });
      assert.equal(r.status, 206, protocol);
    }
    const tabbed = await c.request({ path: '/api/v1/items/1/stream', headers: { ...bearer(who), range: 'bytes=0-9', 'user-agent': 'VLC/3.0.20\tLibVLC' } });
    assert.equal(tabbed.status, 206);
    c.close();
    const mine = (await listSessions()).filter((x) => x.username === who && x.item_id === 1 && x.bytes_sent > 0);
    const unknown = mine.filter((x) => x.device === 'Unknown player');
    assert.equal(unknown.length, 1, protocol);
    assert.equal(unknown[0].bytes_sent, 200, protocol);
    assert.equal(mine.filter((x) => x.device === 'VLC').length, 1, protocol);
  }
});

test("the session's address: IPv4-mapped peers in IPv4 form, IPv6 as it is, and the relay's header or none", async () => {
  const cases = [
    { name: 'IPv4 through the dual-stack listener', protocol: 'http/1.1', host: '127.0.0.1', address: '127.0.0.1', id: 2 },
    { name: 'IPv4 through the dual-stack listener', protocol: 'h2', host: '127.0.0.1', address: '127.0.0.1', id: 3 },
    { name: 'IPv6 loopback', protocol: 'http/1.1', host: '::1', address: '::1', id: 4 },
    { name: 'IPv6 loopback', protocol: 'h2', host: '[::1]', address: '::1', id: 5 },
  ];
  for (const c of cases) {
    const ua = `Address/1 ${c.name} ${c.protocol}`;
    const conn = openConnection(server.port, c.protocol, c.host);
    const r = await conn.request({ path: `/api/v1/items/${c.id}/stream`, headers: { ...bearer('ben'), range: 'bytes=0-9', 'user-agent': ua } });
    conn.close();
    assert.equal(r.status, 206, `${c.name} ${c.protocol}`);
    const found = await waitForSession((x) => x.item_id === c.id && x.device === 'A player' && x.bytes_sent === 10 && x.username === 'ben' && !x.away);
    assert.equal(found.address, c.address, `${c.name} ${c.protocol}`);
    assert.equal(found.via_relay, false);
  }

  await s.waitForTunnel(15000);
  const relayed = [
    { clientIp: '203.0.113.10', address: '203.0.113.10', id: 6 },
    { clientIp: null, address: null, id: 7 },
  ];
  for (const c of relayed) {
    const headers = { ...bearer('ben'), range: 'bytes=0-99', 'user-agent': `Relay/1 ${c.clientIp}` };
    const r = await s.tunnelRequest({ path: `/api/v1/items/${c.id}/stream`, clientIp: c.clientIp, headers });
    assert.equal(r.status, 206, String(c.clientIp));
    assert.ok(r.body.equals(readFileSync(files[c.id]).subarray(0, 100)));
    const found = await waitForSession((x) => x.item_id === c.id && x.via_relay && x.bytes_sent === 100);
    assert.equal(found.address, c.address, String(c.clientIp));
    assert.equal(found.away, true);
  }
  const plays = sqliteRows(server.dataDir, "SELECT message FROM activity WHERE kind = 'play';").map((a) => a.message);
  assert.ok(plays.includes('ben started watching Item 7 away from home'));
});
