// The item catalogue: GET /items/{id} and GET /libraries/{id}/items on
// seeded rows, as the owner, a manager, viewers with and without grants and
// a pending person, over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSeededServer, linkSql, openConnection, sqlText } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];

let s;
let server;

// Rows as stored; every column given so the answers are fixed.
const ITEMS = [
  // id, library, kind, title, year, show, season, episode, path, size, duration, container, vcodec, w, h, hdr, acodec, ch, added
  [11, 1, 'movie', 'Heat', 1995, null, null, null, '/m/f/Heat (1995)/heat.mkv', 734003200, 10200, 'mkv', 'h264', 1920, 1080, null, 'ac3', 6, 1700000100],
  [12, 1, 'movie', 'Amélie "Le" \\ Film', null, null, null, null, '/m/f/a.mp4', 5, null, null, null, null, null, null, null, null, 1700000100],
  [13, 1, 'movie', 'Zed', 2001, null, null, null, '/m/f/z.webm', 77, 1436.96, 'webm', 'vp9', 640, 360, 'HDR10', 'opus', 2, 1700000200],
  [21, 2, 'episode', 'Show S01E02', null, 'Show', 1, 2, '/m/s/Show/s01e02.mkv', 9, 60.5, 'mkv', 'hevc', 3840, 2160, 'HLG', 'eac3', 8, 1700000300],
  [22, 2, 'episode', 'Show S01E01', null, 'Show', 1, 1, '/m/s/Show/s01e01.mkv', 9, 0.1, 'ts', null, null, null, null, 'aac', 2, 1700000300],
];
const COLUMNS = ['id', 'library_id', 'kind', 'title', 'year', 'show_title', 'season', 'episode', 'path', 'size_bytes', 'duration_secs', 'container', 'video_codec', 'width', 'height', 'hdr', 'audio_codec', 'audio_channels', 'added_at'];

const sqlValue = (v) => (v === null ? 'NULL' : typeof v === 'number' ? String(v) : sqlText(v));

// The item JSON exactly as the server writes it (no path; whole durations with ".0").
function itemJson(row) {
  const parts = [];
  COLUMNS.forEach((c, i) => {
    if (c === 'path') return;
    const v = row[i];
    let text = JSON.stringify(v);
    if (c === 'duration_secs' && Number.isInteger(v)) text = `${v}.0`;
    parts.push(`${JSON.stringify(c)}:${text}`);
  });
  return `{${parts.join(',')}}`;
}
const byId = Object.fromEntries(ITEMS.map((r) => [r[0], r]));
const list = (...ids) => `[${ids.map((id) => itemJson(byId[id])).join(',')}]`;

before(async () => {
  s = await startStandin();
  const record = s.addServer({ id: 'srv-cat', owner: 'owner' });
  for (const login of ['manager', 'viewer', 'viewer2', 'waiting']) s.addAccount({ username: login });
  const acc = (login) => s.findAccount(login).id;
  const people = [
    { id: 1, account_id: record.owner.id, username: 'owner', email: 'o@example.test', role: 'owner' },
    { id: 2, account_id: acc('manager'), username: 'manager', email: 'm@example.test', role: 'manager' },
    { id: 3, account_id: acc('viewer'), username: 'viewer', email: 'v@example.test', role: 'viewer', library_ids: [1] },
    { id: 4, account_id: acc('viewer2'), username: 'viewer2', email: 'v2@example.test', role: 'viewer' },
    { id: 5, account_id: acc('waiting'), username: 'waiting', email: 'w@example.test', role: 'viewer', status: 'pending', library_ids: [1, 2] },
  ];
  const rows = ITEMS.map((r) => `INSERT INTO items (${COLUMNS.join(', ')}) VALUES (${r.map(sqlValue).join(', ')});`);
  server = await startSeededServer({
    sql: [
      linkSql({
        serverId: 'srv-cat',
        keys: s.keys,
        secret: record.secret,
        libraries: [
          { id: 1, name: 'Films', kind: 'movies', path: '/m/f' },
          { id: 2, name: 'Shows', kind: 'shows', path: '/m/s' },
          { id: 3, name: 'Empty', kind: 'movies', path: '/m/e' },
        ],
        people,
      }),
      ...rows,
    ].join('\n'),
    env: { QUILLMAR_TESSARY_URL: s.url },
  });
});

after(async () => {
  await server?.stop();
  await s?.close();
});

const bearer = (login) => ({ authorization: `Bearer ${s.accessToken({ account: login })}` });
const NOT_FOUND_ITEM = '{"code":"not_found","error":"item not found"}';
const NOT_FOUND_LIBRARY = '{"code":"not_found","error":"library not found"}';
const PENDING = '{"code":"pending","error":"the owner hasn\'t approved you yet"}';

for (const protocol of PROTOCOLS) {
  test(`${protocol}: items and library listings by role and grant`, async () => {
    const conn = openConnection(server.port, protocol);
    try {
      const cases = [
        // Newest first; the two films of one second by title; episodes by season and episode.
        ['owner', '/libraries/1/items', 200, list(13, 12, 11)],
        ['owner', '/libraries/2/items', 200, list(22, 21)],
        ['owner', '/libraries/3/items', 200, '[]'],
        ['owner', '/libraries/99/items', 404, NOT_FOUND_LIBRARY],
        ['owner', '/items/11', 200, itemJson(byId[11])],
        ['owner', '/items/12', 200, itemJson(byId[12])],
        ['owner', '/items/21', 200, itemJson(byId[21])],
        ['owner', '/items/0', 404, NOT_FOUND_ITEM],
        ['owner', '/items/-4', 404, NOT_FOUND_ITEM],
        ['manager', '/libraries/2/items', 200, list(22, 21)],
        ['manager', '/items/22', 200, itemJson(byId[22])],
        ['viewer', '/libraries/1/items', 200, list(13, 12, 11)],
        ['viewer', '/items/13', 200, itemJson(byId[13])],
        // Not granted: the same answers as for what doesn't exist.
        ['viewer', '/libraries/2/items', 404, NOT_FOUND_LIBRARY],
        ['viewer', '/libraries/99/items', 404, NOT_FOUND_LIBRARY],
        ['viewer', '/items/21', 404, NOT_FOUND_ITEM],
        ['viewer2', '/libraries/1/items', 404, NOT_FOUND_LIBRARY],
        ['viewer2', '/items/11', 404, NOT_FOUND_ITEM],
        ['waiting', '/items/11', 403, PENDING],
        ['waiting', '/libraries/1/items', 403, PENDING],
      ];
      for (const [who, p, status, body] of cases) {
        const r = await conn.request({ path: `/api/v1${p}`, headers: bearer(who) });
        assert.equal(r.status, status, `${who} ${p}`);
        assert.equal(r.text, body, `${who} ${p}`);
        assert.equal(r.headers['content-type'], 'application/json', `${who} ${p}`);
      }
    } finally {
      conn.close();
    }
  });
}

test('the token is checked before the path id, which must be an integer', async () => {
  const conn = openConnection(server.port, 'http/1.1');
  try {
    const anonymous = await conn.request({ path: '/api/v1/items/abc' });
    assert.equal(anonymous.status, 401);
    assert.equal(anonymous.text, '{"code":"signed_out","error":"sign in to continue"}');
    for (const p of ['/api/v1/items/abc', '/api/v1/libraries/1x/items', '/api/v1/items/99999999999999999999']) {
      const r = await conn.request({ path: p, headers: bearer('owner') });
      assert.equal(r.status, 400, p);
      assert.match(r.text, /^Invalid URL: /, p);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', p);
    }
  } finally {
    conn.close();
  }
});
