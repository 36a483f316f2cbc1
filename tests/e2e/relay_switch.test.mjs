// The relay switch and streams through the tunnel: the owner's PATCH
// /settings turning the relay off closes the tunnel at once (an answer
// being streamed stops) and turning it on opens a new one; a switch-off
// while the tunnel request still waits abandons it; a film played with
// ranges by curl through the relay's front door, with the sessions telling
// the client's address, whether it is away and that it came by the relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { request, sqlText, tempDir, waitUntil } from './harness.mjs';
import { HEALTH, startLinked, tunnelLines, tunnelRequests, waitForTunnelLines } from './relay_support.mjs';
import { FIX, makeFixtures } from './scan_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const OFF_LINE = 'relay turned off; closed the tunnel';

let media;
let film; // { path, bytes }
let big; // a file larger than every buffer between the server and a reader that stopped

before(() => {
  makeFixtures();
  media = tempDir('quillmar-relay-media-');
  // Both files lie in the library's folder with their sizes as stored, so the
  // timed scan of the linked server finds them unchanged.
  const filmPath = path.join(media, 'Heat.mp4');
  copyFileSync(FIX['h264aac.mp4'], filmPath);
  film = { path: filmPath, bytes: readFileSync(filmPath) };
  big = path.join(media, 'Big.mkv');
  writeFileSync(big, randomBytes(32 << 20));
});

// A linked server with its relay on, the owner and ben (a viewer granted the
// library), and the items 1 (the film) and 2 (the big file).
async function relayServer(s) {
  const ben = s.findAccount('ben') ?? s.addAccount({ username: 'ben' });
  const sql = [
    `INSERT INTO libraries (id, name, kind, path) VALUES (1, 'Films', 'movies', ${sqlText(media)});`,
    `INSERT INTO items (id, library_id, kind, title, path, size_bytes, duration_secs, container, video_codec, width, height, audio_codec, audio_channels) VALUES
      (1, 1, 'movie', 'Heat', ${sqlText(film.path)}, ${film.bytes.length}, 1.0, 'mp4', 'h264', 32, 32, 'aac', 2),
      (2, 1, 'movie', 'Big', ${sqlText(big)}, ${32 << 20}, NULL, NULL, NULL, NULL, NULL, NULL, NULL);`,
    'INSERT INTO grants (user_id, library_id) VALUES (2, 1);',
  ].join('\n');
  return startLinked(s, {
    people: [{ id: 2, account_id: ben.id, username: 'ben', email: ben.email, role: 'viewer' }],
    sql,
  });
}

const bearer = (s, who) => ({ authorization: `Bearer ${s.accessToken({ account: who })}` });

async function setRelay(s, server, on) {
  const r = await request(server.port, {
    method: 'PATCH',
    path: '/api/v1/settings',
    headers: { ...bearer(s, 'owner'), 'content-type': 'application/json' },
    body: JSON.stringify({ relay_enabled: on }),
  });
  assert.equal(r.status, 200, r.text);
  assert.equal(JSON.parse(r.text).relay_enabled, on);
}

// Polls GET /system until relay_connected reads `want`.
async function waitForConnected(s, server, want, timeoutMs = 15000) {
  let text;
  await waitUntil(
    async () => {
      text = (await request(server.port, { path: '/api/v1/system', headers: bearer(s, 'owner') })).text;
      return JSON.parse(text).relay_connected === want;
    },
    { timeoutMs, intervalMs: 20, message: () => `relay_connected to become ${want}: ${text}` },
  );
}

test('turned off, the tunnel closes at once and its stream stops; turned on, a new tunnel opens', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await relayServer(s);
  t.after(() => server.stop());
  const first = await s.waitForTunnel(15000);
  await server.waitFor('relay tunnel open');
  await waitForConnected(s, server, true);

  // A stream whose reader stopped reading: it is in flight when the switch goes.
  const stream = await s.tunnelRequest({ path: '/api/v1/items/2/stream', headers: bearer(s, 'owner'), raw: true });
  assert.equal(stream.status, 200);
  stream.stream.pause();
  const stopped = new Promise((resolve) => stream.stream.on('close', resolve));

  await setRelay(s, server, false);
  await first.closed;
  await stopped;
  // Dropped at once: no GOAWAY came first.
  assert.equal(first.goaway, null);
  await waitForTunnelLines(server, OFF_LINE);
  await waitForConnected(s, server, false);
  assert.equal(tunnelRequests(s).length, 1);
  assert.ok(!tunnelLines(server).some((l) => l.level === 'WARN'), JSON.stringify(tunnelLines(server)));

  await setRelay(s, server, true);
  const second = await s.waitForTunnel(15000);
  assert.notEqual(second, first);
  await waitForTunnelLines(server, 'relay tunnel open', 2);
  await waitForConnected(s, server, true);
  assert.equal(tunnelRequests(s).length, 2);
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
  assert.deepEqual(tunnelLines(server).map((l) => l.message), ['relay tunnel open', OFF_LINE, 'relay tunnel open']);
});

test('turned off while the tunnel request waits for its answer, the request is abandoned', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  s.script('GET', '/servers/*/tunnel', { hang: true });
  const server = await relayServer(s);
  t.after(() => server.stop());
  await s.waitForRequest((r) => r.apiPath === '/servers/srv-relay/tunnel' && r.status === 'hang', 15000);

  await setRelay(s, server, false);
  await waitForTunnelLines(server, OFF_LINE);
  await waitForConnected(s, server, false);
  assert.deepEqual(tunnelLines(server).map((l) => l.message), [OFF_LINE]);

  // On again: the next attempt is answered and opens the tunnel.
  await setRelay(s, server, true);
  await waitForTunnelLines(server, 'relay tunnel open');
  assert.equal(tunnelRequests(s).length, 2);
  assert.equal((await s.tunnelRequest({ path: '/api/v1/health' })).text, HEALTH);
});

// curl through a front door: gives { status, headers (lower-case names), body }.
function curl(url, args) {
  const out = path.join(tempDir('quillmar-curl-'), 'body');
  return new Promise((resolve, reject) =>
    execFile('curl', ['-sS', '--noproxy', '*', '-D', '-', '-o', out, ...args, url], { encoding: 'utf8' }, (err, stdout) => {
      if (err) return reject(err);
      const [statusLine, ...lines] = stdout.trim().split('\r\n');
      const headers = {};
      for (const l of lines) {
        const i = l.indexOf(':');
        headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
      }
      resolve({ status: Number(statusLine.split(' ')[1]), headers, body: readFileSync(out) });
    }),
  );
}

test('a film played with ranges by curl through the front door, and the sessions it leaves', async (t) => {
  const s = await startStandin();
  t.after(() => s.close());
  const server = await relayServer(s);
  t.after(() => server.stop());
  await s.waitForTunnel(15000);
  const away = await s.startFrontDoor({ clientIp: '203.0.113.9' });
  const home = await s.startFrontDoor({ clientIp: null, away: false });

  // The owner asks for the playback decision through the relay and plays its link.
  const decision = await curl(`${away.url}/api/v1/items/1/playback`, [
    '-X', 'POST', '-H', `authorization: ${bearer(s, 'owner').authorization}`, '-H', 'content-type: application/json',
    '--data', JSON.stringify({ containers: ['mp4'], video_codecs: ['h264'], audio_codecs: ['aac'] }),
  ]);
  assert.equal(decision.status, 200, decision.body.toString());
  const link = JSON.parse(decision.body).stream_url;
  assert.match(link, /^\/api\/v1\/items\/1\/stream\?ticket=/);

  const size = film.bytes.length;
  const mid = Math.floor(size / 2);
  const cases = [
    [[], 200, null, 0, size - 1],
    [['-r', '0-99'], 206, `bytes 0-99/${size}`, 0, 99],
    [['-r', `${mid}-${mid + 999}`], 206, `bytes ${mid}-${mid + 999}/${size}`, mid, mid + 999],
    [['-r', '-500'], 206, `bytes ${size - 500}-${size - 1}/${size}`, size - 500, size - 1],
    [['-r', `${mid}-`], 206, `bytes ${mid}-${size - 1}/${size}`, mid, size - 1],
  ];
  for (const [args, status, range, first, last] of cases) {
    const r = await curl(`${away.url}${link}`, args);
    assert.equal(r.status, status, args.join(' '));
    assert.equal(r.headers['content-range'], range ?? undefined, args.join(' '));
    assert.equal(r.headers['content-length'], String(last - first + 1), args.join(' '));
    assert.equal(r.headers['content-type'], 'video/mp4');
    assert.equal(r.headers['accept-ranges'], 'bytes');
    assert.ok(r.body.equals(film.bytes.subarray(first, last + 1)), args.join(' '));
  }
  const unsatisfiable = await curl(`${away.url}${link}`, ['-r', `${size}-`]);
  assert.equal(unsatisfiable.status, 416);
  assert.equal(unsatisfiable.headers['content-range'], `bytes */${size}`);

  // ben plays with his token through the door that says he is at home and
  // gives no client address.
  const ben = await curl(`${home.url}/api/v1/items/1/stream`, ['-r', '0-9', '-H', `authorization: ${bearer(s, 'ben').authorization}`]);
  assert.equal(ben.status, 206);
  assert.ok(ben.body.equals(film.bytes.subarray(0, 10)));

  const sessions = JSON.parse((await request(server.port, { path: '/api/v1/sessions', headers: bearer(s, 'owner') })).text);
  const seen = Object.fromEntries(sessions.map((x) => [x.username, [x.item_id, x.address, x.away, x.via_relay]]));
  assert.deepEqual(seen, { owner: [1, '203.0.113.9', true, true], ben: [1, null, false, true] });
});
