// Playing an item end to end: the playback decision's link, the stream with
// ranges and conditional requests over HTTP/1.1 and HTTP/2, the sessions it
// registers, the owner's stop, and who may stream what. The films are made by
// ffmpeg at test time; their rows are put into the items table beforehand.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, readFileSync, statSync, unlinkSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';
import { startSeededServer, linkSql, openConnection, request, sqlite, sqliteRows, sqlText, tempDir, databaseFile, waitUntil } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const SERVER_ID = 'srv-play';
const PROTOCOLS = ['http/1.1', 'h2'];
const BROWSER = { containers: ['mp4', 'webm'], video_codecs: ['h264'], audio_codecs: ['aac'] };
const EXPIRED_LINK = { code: 'signed_out', error: 'this stream link has expired; press play again' };
const unixNow = () => Math.floor(Date.now() / 1000);

let s;
let server;
let media;
let film; // { path, bytes }
let big;
const tokens = {};

// Item ids: 7 the film (library 1), 8 and 11 large files for slow readers
// (library 1), 9 a file deleted after the "scan", 10 a film in library 2,
// 12 a film that was never probed.
function itemSql(id, library, file, { title = `Item ${id}`, probed = true, size } = {}) {
  const bytes = size ?? statSync(file).size;
  const facts = probed ? `10.0, 'mp4', 'h264', 320, 240, 'aac', 1` : 'NULL, NULL, NULL, NULL, NULL, NULL, NULL';
  return `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels)
          VALUES (${id}, ${library}, 'movie', ${sqlText(title)}, ${sqlText(file)}, ${bytes}, ${facts});`;
}

before(async () => {
  media = tempDir('quillmar-media-');
  const filmPath = path.join(media, 'Heat (1995).mp4');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=10:size=320x240:rate=25', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=10', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', filmPath]);
  film = { path: filmPath, bytes: readFileSync(filmPath) };
  // Larger than every socket and stream buffer between a paused reader and the server.
  const bigPath = path.join(media, 'Big.mkv');
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=24', '-frames:v', '24',
    '-c:v', 'rawvideo', '-pix_fmt', 'yuv420p', bigPath]);
  big = { path: bigPath, size: statSync(bigPath).size };
  const big2 = path.join(media, 'Big2.mkv');
  copyFileSync(bigPath, big2);
  const doomed = path.join(media, 'Gone.mp4');
  copyFileSync(filmPath, doomed);
  const other = path.join(media, 'Other.mp4');
  copyFileSync(filmPath, other);
  const raw = path.join(media, 'Raw.mp4');
  copyFileSync(filmPath, raw);

  s = await startStandin();
  const record = s.addServer({ id: SERVER_ID, owner: 'anna' });
  const people = [
    ['anna', 'owner', 'active', [], 1],
    ['ben', 'viewer', 'active', [1], 2],
    ['cleo', 'viewer', 'active', [], 3],
    ['dora', 'viewer', 'pending', [1], 4],
    ['milo', 'manager', 'active', [], 5],
    ['leaver', 'viewer', 'active', [1], 6],
  ].map(([username, role, status, library_ids, id]) => {
    const account = s.findAccount(username) ?? s.addAccount({ username });
    tokens[username] = () => s.accessToken({ account: username });
    return { id, account_id: account.id, username, email: account.email, role, status, library_ids, created_at: 1700000000 };
  });
  const sql = [
    linkSql({
      serverId: SERVER_ID,
      keys: s.keys,
      secret: record.secret,
      libraries: [{ id: 1, name: 'Films', path: media }, { id: 2, name: 'Private', path: `${media}/private` }],
      people,
    }),
    itemSql(7, 1, filmPath, { title: 'Heat' }),
    itemSql(8, 1, bigPath, { title: 'Big' }),
    itemSql(9, 1, doomed, { title: 'Gone' }),
    itemSql(10, 2, other, { title: 'Other' }),
    itemSql(11, 1, big2, { title: 'Big Two' }),
    itemSql(12, 1, raw, { title: 'Raw', probed: false }),
  ].join('\n');
  server = await startSeededServer({ sql, env: { QUILLMAR_TESSARY_URL: s.url } });
});

after(async () => {
  await server?.stop();
  await s?.close();
});

const bearer = (who) => ({ authorization: `Bearer ${tokens[who]()}` });

// POST /items/{id}/playback for a person; gives { status, json }.
async function decide(who, id, profile = BROWSER) {
  const r = await request(server.port, {
    method: 'POST',
    path: `/api/v1/items/${id}/playback`,
    headers: { ...bearer(who), 'content-type': 'application/json' },
    body: JSON.stringify(profile),
  });
  return { status: r.status, json: r.headers['content-type'] === 'application/json' ? JSON.parse(r.text) : r.text };
}

// The stream link of a direct-play decision.
async function streamUrl(who, id) {
  const { status, json } = await decide(who, id);
  assert.equal(status, 200);
  assert.equal(json.method, 'direct_play');
  return json.stream_url;
}

async function listSessions(who = 'anna') {
  const r = await request(server.port, { path: '/api/v1/sessions', headers: bearer(who) });
  assert.equal(r.status, 200, r.text);
  return JSON.parse(r.text);
}

// Polls the session list until `pick` finds an entry; gives it.
const waitForSession = (pick, timeoutMs = 10000) => waitUntil(async () => (await listSessions()).find(pick), { timeoutMs, message: 'the session' });

function activity() {
  return sqliteRows(server.dataDir, 'SELECT kind, message FROM activity ORDER BY id;');
}

const json = (r) => JSON.parse(r.text);

test('the decision: direct play carries a signed link, anything else carries reasons and none', async () => {
  const before = unixNow();
  const direct = await decide('ben', 7);
  assert.equal(direct.status, 200);
  assert.deepEqual(Object.keys(direct.json), ['method', 'reasons', 'stream_url']);
  assert.equal(direct.json.method, 'direct_play');
  assert.deepEqual(direct.json.reasons, []);
  const m = /^\/api\/v1\/items\/7\/stream\?ticket=2\.(\d+)\.([A-Za-z0-9_-]{43})$/.exec(direct.json.stream_url);
  assert.ok(m, direct.json.stream_url);
  const expiry = Number(m[1]);
  assert.ok(expiry >= before + 86400 && expiry <= unixNow() + 86400);

  const cases = [
    { profile: { ...BROWSER, containers: ['mkv'] }, want: { method: 'remux', reasons: ['container mp4 not supported'], stream_url: null } },
    { profile: [['MP4'], ['h264'], [], 120], want: { method: 'transcode', reasons: ['audio codec aac not supported', '240p is above the device limit'], stream_url: null } },
    { id: 12, profile: BROWSER, want: { method: 'transcode', reasons: ['container unknown not supported', 'video codec unknown not supported'], stream_url: null } },
  ];
  for (const c of cases) {
    const r = await decide('anna', c.id ?? 7, c.profile);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, c.want);
  }
  // The raw answer is compact and in member order.
  const raw = await request(server.port, {
    method: 'POST', path: '/api/v1/items/7/playback', headers: { ...bearer('anna'), 'content-type': 'application/json' },
    body: JSON.stringify({ ...BROWSER, containers: [] }),
  });
  assert.equal(raw.text, '{"method":"remux","reasons":["container mp4 not supported"],"stream_url":null}');
});

test('the decision refuses hidden and missing items alike, and unreadable bodies in plain text', async () => {
  const notFound = { code: 'not_found', error: 'item not found' };
  for (const [who, id] of [['ben', 10], ['cleo', 7], ['anna', 999]]) {
    const r = await decide(who, id);
    assert.equal(r.status, 404, `${who} ${id}`);
    assert.deepEqual(r.json, notFound);
  }
  assert.equal((await decide('milo', 10)).status, 200);
  const bad = await decide('anna', 7, { containers: [] });
  assert.equal(bad.status, 422);
  assert.match(bad.json, /^Failed to deserialize the JSON body into the target type: .*missing field `video_codecs`/);
  // The array form with members to spare is valid JSON that doesn't fit.
  const DOESNT_FIT = 'Failed to deserialize the JSON body into the target type: ';
  for (const [body, why] of [
    [[[], [], [], null, false, 1], 'invalid length 6, expected struct DeviceProfile with 5 elements at line 1 column 23'],
    [[[], [], [], null, false, {}, []], 'invalid length 7, expected struct DeviceProfile with 5 elements at line 1 column 27'],
    [[[], []], 'invalid length 2, expected struct DeviceProfile with 5 elements at line 1 column 7'],
  ]) {
    const r = await decide('anna', 7, body);
    assert.deepEqual(r, { status: 422, json: DOESNT_FIT + why }, JSON.stringify(body));
  }
  const pending = await decide('dora', 7);
  assert.equal(pending.status, 403);
  assert.equal(pending.json.code, 'pending');
});

for (const protocol of PROTOCOLS) {
  test(`plays the decision's link whole and in ranges (${protocol})`, async () => {
    const url = await streamUrl('ben', 7);
    const c = openConnection(server.port, protocol);
    try {
      const size = film.bytes.length;
      const lastModified = new Date(Math.floor(statSync(film.path).mtimeMs / 1000) * 1000).toUTCString();
      const whole = await c.request({ path: url });
      assert.equal(whole.status, 200);
      assert.equal(whole.headers['content-type'], 'video/mp4');
      assert.equal(whole.headers['accept-ranges'], 'bytes');
      assert.equal(whole.headers['last-modified'], lastModified);
      assert.equal(whole.headers['content-length'], String(size));
      assert.ok(whole.body.equals(film.bytes));

      const mid = Math.floor(size / 2);
      const ranges = [
        ['bytes=0-99', 0, 99],
        [`bytes=${mid}-${mid + 999}`, mid, mid + 999],
        ['bytes=-500', size - 500, size - 1],
        [`bytes=${mid}-`, mid, size - 1],
        [`bytes=${size - 10}-${size + 1000}`, size - 10, size - 1],
      ];
      for (const [range, first, last] of ranges) {
        const r = await c.request({ path: url, headers: { range } });
        assert.equal(r.status, 206, range);
        assert.equal(r.headers['content-range'], `bytes ${first}-${last}/${size}`, range);
        assert.equal(r.headers['content-length'], String(last - first + 1), range);
        assert.equal(r.headers['content-type'], 'video/mp4');
        assert.ok(r.body.equals(film.bytes.subarray(first, last + 1)), range);
      }

      for (const range of [`bytes=${size}-`, 'bytes=-0', 'bytes=9-3', 'pages=1-2']) {
        const r = await c.request({ path: url, headers: { range } });
        assert.equal(r.status, 416, range);
        assert.equal(r.headers['content-range'], `bytes */${size}`, range);
        assert.equal(r.body.length, 0, range);
      }
      const multi = await c.request({ path: url, headers: { range: 'bytes=0-1,5-9' } });
      assert.equal(multi.status, 416);
      assert.equal(multi.headers['content-range'], `bytes */${size}`);
      assert.equal(multi.text, 'Cannot serve multipart range requests');
    } finally {
      c.close();
    }
  });

  test(`conditional requests and if-range (${protocol})`, async () => {
    const url = await streamUrl('ben', 7);
    const c = openConnection(server.port, protocol);
    try {
      const size = film.bytes.length;
      const mtime = Math.floor(statSync(film.path).mtimeMs / 1000);
      const at = new Date(mtime * 1000).toUTCString();
      const earlier = new Date((mtime - 60) * 1000).toUTCString();
      const cases = [
        { headers: { 'if-modified-since': at }, status: 304, length: 0 },
        { headers: { 'if-modified-since': earlier }, status: 200, length: size },
        { headers: { 'if-none-match': '*' }, status: 304, length: 0 },
        { headers: { 'if-none-match': '"v1"', 'if-modified-since': at }, status: 200, length: size },
        { headers: { 'if-unmodified-since': earlier }, status: 412, length: 0 },
        { headers: { 'if-unmodified-since': at, range: 'bytes=0-9' }, status: 206, length: 10 },
        { headers: { 'if-range': at, range: 'bytes=100-199' }, status: 206, length: 100 },
        { headers: { 'if-range': earlier, range: 'bytes=100-199' }, status: 200, length: size },
        { headers: { 'if-range': '"v1"', range: 'bytes=100-199' }, status: 200, length: size },
      ];
      for (const k of cases) {
        const r = await c.request({ path: url, headers: k.headers });
        assert.equal(r.status, k.status, JSON.stringify(k.headers));
        assert.equal(r.body.length, k.length, JSON.stringify(k.headers));
        if (k.status === 200) assert.ok(r.body.equals(film.bytes));
      }
    } finally {
      c.close();
    }
  });
}

test('HEAD answers the head alone and still registers the session with its activity', async () => {
  const ua = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Version/17.1 Safari/605.1.15';
  const r = await request(server.port, { method: 'HEAD', path: '/api/v1/items/7/stream', headers: { ...bearer('ben'), 'user-agent': ua } });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-length'], String(film.bytes.length));
  assert.equal(r.body.length, 0);
  const session = await waitForSession((x) => x.device === 'Safari on Mac');
  assert.equal(session.sending, false);
  assert.equal(session.username, 'ben');
  assert.equal(session.title, 'Heat');
  assert.equal(session.address, '127.0.0.1');
  assert.equal(session.away, false);
  assert.equal(session.bytes_sent, 0);
  assert.equal(session.duration_secs, 10.0);
  assert.ok(activity().some((a) => a.kind === 'play' && a.message === 'ben started watching Heat at home'));
});

test('who may stream: the ticket alone decides when there is one; then the person and the grant', async () => {
  const url = await streamUrl('ben', 7);
  const ticket = url.split('ticket=')[1];
  // A letter of the signature's first half (R) changed: still 64 bytes, no longer Ben's signature.
  const good = tokens.ben();
  const at = good.lastIndexOf('.') + 10;
  const forged = good.slice(0, at) + (good[at] === 'A' ? 'B' : 'A') + good.slice(at + 1);
  if (!s.findAccount('stranger')) s.addAccount({ username: 'stranger' });
  const stranger = s.accessToken({ account: 'stranger' });
  const cases = [
    { name: 'ticket, no token', path: url, status: 200 },
    { name: 'ticket of another item', path: `/api/v1/items/9/stream?ticket=${ticket}`, want: EXPIRED_LINK },
    { name: 'empty ticket', path: '/api/v1/items/7/stream?ticket=', headers: bearer('ben'), want: EXPIRED_LINK },
    { name: 'broken ticket beats a good token', path: `${url}x`, headers: bearer('anna'), want: EXPIRED_LINK },
    { name: 'token alone', path: '/api/v1/items/7/stream', headers: bearer('ben'), status: 200 },
    { name: 'neither', path: '/api/v1/items/7/stream', want: { code: 'signed_out', error: 'sign in to continue' } },
    { name: 'token with a forged signature', path: '/api/v1/items/7/stream', headers: { authorization: `Bearer ${forged}` }, want: { code: 'signed_out', error: "the access token's signature is invalid" } },
    { name: 'account without a person', path: '/api/v1/items/7/stream', headers: { authorization: `Bearer ${stranger}` }, want: { code: 'no_access', error: "you don't have access to this server" } },
    { name: 'pending person', path: '/api/v1/items/7/stream', headers: bearer('dora'), want: { code: 'pending', error: "the owner hasn't approved you yet" } },
    { name: 'viewer without the grant', path: '/api/v1/items/10/stream', headers: bearer('ben'), want: { code: 'not_found', error: 'item not found' } },
    { name: 'manager sees every library', path: '/api/v1/items/10/stream', headers: bearer('milo'), status: 200 },
    { name: 'no such item', path: '/api/v1/items/999/stream', headers: bearer('anna'), want: { code: 'not_found', error: 'item not found' } },
    { name: 'ticket twice', path: `${url}&ticket=${ticket}`, status: 400 },
  ];
  for (const protocol of PROTOCOLS) {
    const c = openConnection(server.port, protocol);
    try {
      for (const k of cases) {
        const r = await c.request({ path: k.path, headers: k.headers ?? {} });
        if (k.want) {
          assert.equal(r.status, { signed_out: 401, pending: 403, no_access: 403, not_found: 404 }[k.want.code], `${k.name} ${protocol}`);
          assert.deepEqual(json(r), k.want, `${k.name} ${protocol}`);
        } else {
          assert.equal(r.status, k.status, `${k.name} ${protocol}: ${r.text}`);
        }
      }
    } finally {
      c.close();
    }
  }
});

test("a removed person's ticket stops working, and so does it for a new person given the same id", async () => {
  const url = await streamUrl('leaver', 7);
  const db = databaseFile(server.dataDir);
  assert.equal((await request(server.port, { path: url })).status, 200);
  sqlite(db, 'PRAGMA foreign_keys = ON; DELETE FROM users WHERE id = 6;');
  // Each answer over both protocols.
  const everywhere = async (check) => {
    for (const protocol of PROTOCOLS) {
      const c = openConnection(server.port, protocol);
      try {
        check(await c.request({ path: url }), protocol);
      } finally {
        c.close();
      }
    }
  };
  await everywhere((removed, protocol) => {
    assert.equal(removed.status, 403, protocol);
    assert.deepEqual(json(removed), { code: 'no_access', error: "you don't have access to this server" }, protocol);
  });
  // The same id again, for somebody else who arrived after the link was made.
  const newcomer = s.addAccount({ username: 'newcomer' });
  sqlite(db, `INSERT INTO users (id, account_id, username, email, role, created_at) VALUES (6, ${sqlText(newcomer.id)}, 'newcomer', 'n@example.test', 'viewer', ${unixNow() + 5});
              INSERT INTO grants (user_id, library_id) VALUES (6, 1);`);
  await everywhere((reused, protocol) => {
    assert.equal(reused.status, 401, protocol);
    assert.deepEqual(json(reused), EXPIRED_LINK, protocol);
  });
});

test('a file deleted after the scan answers 404 with an empty body and registers nothing', async () => {
  const url = await streamUrl('anna', 9);
  unlinkSync(path.join(media, 'Gone.mp4'));
  for (const protocol of PROTOCOLS) {
    const c = openConnection(server.port, protocol);
    const r = await c.request({ path: url });
    c.close();
    assert.equal(r.status, 404);
    assert.equal(r.body.length, 0);
  }
  assert.ok(!(await listSessions()).some((x) => x.item_id === 9));
});

test('the session routes are for the owner and managers', async () => {
  for (const [method, p] of [['GET', '/api/v1/sessions'], ['DELETE', '/api/v1/sessions/0123456789abcdef']]) {
    const viewer = await request(server.port, { method, path: p, headers: bearer('ben') });
    assert.equal(viewer.status, 403);
    assert.deepEqual(json(viewer), { code: 'not_allowed', error: 'only the owner or a manager can do that' });
    const pending = await request(server.port, { method, path: p, headers: bearer('dora') });
    assert.deepEqual(json(pending), { code: 'pending', error: "the owner hasn't approved you yet" });
  }
  const missing = await request(server.port, { method: 'DELETE', path: '/api/v1/sessions/nope', headers: bearer('milo') });
  assert.equal(missing.status, 404);
  assert.deepEqual(json(missing), { code: 'not_found', error: 'stream not found' });
});

// Starts a stream and stops reading it once its head has arrived. Gives the
// stream's outcome as a promise of { received, complete }, and resume().
function pausedReader(protocol, url, headers = {}) {
  return new Promise((resolve, reject) => {
    let received = 0;
    const outcome = {};
    outcome.done = new Promise((done) => {
      if (protocol === 'h2') {
        const session = http2.connect(`http://127.0.0.1:${server.port}`);
        session.on('error', () => {});
        const stream = session.request({ ':path': url, ...headers });
        stream.on('response', (h) => {
          stream.pause();
          resolve({ status: h[':status'], outcome, resume: () => stream.resume(), session });
        });
        stream.on('data', (d) => (received += d.length));
        stream.on('error', () => {});
        stream.on('close', () => done({ received, complete: stream.rstCode === http2.constants.NGHTTP2_NO_ERROR && received === big.size, rstCode: stream.rstCode }));
      } else {
        const req = http.request({ host: '127.0.0.1', port: server.port, path: url, headers, agent: false }, (res) => {
          res.pause();
          res.on('data', (d) => (received += d.length));
          res.on('error', () => {});
          res.on('close', () => done({ received, complete: res.complete }));
          resolve({ status: res.statusCode, outcome, resume: () => res.resume() });
        });
        req.on('error', reject);
        req.end();
      }
    });
  });
}

for (const [protocol, id, title] of [['http/1.1', 8, 'Big'], ['h2', 11, 'Big Two']]) {
  test(`a paused reader's stream is listed while it lasts, and the owner's stop cuts it (${protocol})`, async () => {
    const url = await streamUrl('ben', id);
    const ua = 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0';
    const reader = await pausedReader(protocol, url, { 'user-agent': ua });
    assert.equal(reader.status, 200);
    const live = await waitForSession((x) => x.item_id === id && x.sending && x.bytes_sent > 0);
    assert.equal(live.device, 'Firefox on Linux');
    assert.match(live.id, /^[0-9a-f]{16}$/);
    assert.equal(live.method, 'direct_play');
    assert.equal(typeof live.position_secs, 'number');
    assert.ok(live.bitrate_bps > 0);
    assert.ok(live.bytes_sent < big.size);

    const stop = await request(server.port, { method: 'DELETE', path: `/api/v1/sessions/${live.id}`, headers: bearer('anna') });
    assert.equal(stop.status, 204);
    assert.equal(stop.body.length, 0);
    assert.ok(!(await listSessions()).some((x) => x.id === live.id));
    assert.ok(activity().some((a) => a.kind === 'play' && a.message === `anna stopped ben's stream of ${title}`));

    reader.resume();
    const end = await reader.outcome.done;
    assert.equal(end.complete, false);
    assert.ok(end.received < big.size);
    if (protocol === 'h2') {
      // The stream was reset; the connection's other streams go on.
      const other = await new Promise((resolve, reject) => {
        const st = reader.session.request({ ':path': '/api/v1/health' });
        let text = '';
        st.on('data', (d) => (text += d));
        st.on('end', () => resolve(text));
        st.on('error', reject);
      });
      assert.match(other, /"status":"ok"/);
      reader.session.close();
    }

    const again = await request(server.port, { path: url, headers: { 'user-agent': ua, range: 'bytes=1000-' } });
    assert.equal(again.status, 403);
    assert.deepEqual(json(again), { code: 'stream_stopped', error: "the server's owner stopped this stream" });
    const twice = await request(server.port, { method: 'DELETE', path: `/api/v1/sessions/${live.id}`, headers: bearer('anna') });
    assert.equal(twice.status, 404);
  });
}

test("one player's range requests land in one session that counts their bytes", async () => {
  // Without a ticket the session is the person's, the item's and the user agent's.
  const ua = 'VLC/3.0.20 LibVLC/3.0.20';
  const size = film.bytes.length;
  const url = '/api/v1/items/12/stream';
  for (const range of ['bytes=0-999', `bytes=${size - 1000}-`]) {
    const r = await request(server.port, { path: url, headers: { ...bearer('anna'), 'user-agent': ua, range } });
    assert.equal(r.status, 206);
  }
  const session = await waitForSession((x) => x.item_id === 12);
  assert.equal(session.bytes_sent, 2000);
  assert.equal(session.device, 'VLC');
  assert.equal(session.sending, false);
  assert.equal(session.position_secs, null);
  assert.equal(session.duration_secs, null);
  assert.equal(session.bitrate_bps, null);
  const views = await listSessions('milo');
  assert.deepEqual(Object.keys(views[0]), ['id', 'user_id', 'username', 'item_id', 'title', 'device', 'address', 'away', 'via_relay', 'method',
    'started_at', 'last_active', 'sending', 'position_secs', 'duration_secs', 'bytes_sent', 'bitrate_bps']);
  const started = views.map((v) => [v.started_at, v.id]);
  assert.deepEqual(started, [...started].sort((a, b) => a[0] - b[0] || (a[1] < b[1] ? -1 : 1)));
  assert.equal(activity().filter((a) => a.message === 'anna started watching Raw at home').length, 1);
});

test('real players read and seek the stream: ffprobe, ffmpeg -ss and curl', async () => {
  const url = `${server.url}${await streamUrl('ben', 7)}`;
  const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', url], { encoding: 'utf8' }));
  assert.equal(probe.streams[0].codec_name, 'h264');
  assert.ok(Math.abs(Number(probe.format.duration) - 10) < 0.5);
  // Seeking to the middle reads from there on: one frame decoded at 5 s.
  const frame = execFileSync('ffmpeg', ['-v', 'error', '-ss', '5', '-i', url, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 20 });
  assert.equal(frame.length, 320 * 240);
  const out = path.join(tempDir(), 'copy.mp4');
  execFileSync('curl', ['-sS', '-o', out, url]);
  assert.ok(readFileSync(out).equals(film.bytes));
  const part = execFileSync('curl', ['-sS', '-r', '100-199', url]);
  assert.ok(part.equals(film.bytes.subarray(100, 200)));
  const suffix = execFileSync('curl', ['-sS', '-r', '-300', url]);
  assert.ok(suffix.equals(film.bytes.subarray(film.bytes.length - 300)));
  const head = execFileSync('curl', ['-sS', '-I', url], { encoding: 'utf8' });
  assert.match(head, /^HTTP\/1\.1 200 /);
  assert.match(head, new RegExp(`content-length: ${film.bytes.length}\r\n`, 'i'));
  const lastModified = /last-modified: (.*)\r\n/i.exec(head)[1];
  const cond = execFileSync('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code}', '-H', `if-modified-since: ${lastModified}`, url], { encoding: 'utf8' });
  assert.equal(cond, '304');
});
