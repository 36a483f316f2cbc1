// Libraries: creation with every refusal, the list in both views with the
// stored scan reports and each folder's state, rename and delete with their
// activity, over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync, chownSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, rmSync, symlinkSync, writeFileSync,
} from 'node:fs';
import path from 'node:path';
import {
  AS_NOBODY, linkSql, nobodyCanRun, openConnection, repoRoot, sqlite, sqliteRows, startSeededServer, startServer,
  tempDir, waitUntil,
} from './harness.mjs';
import { fakeProbe } from './scan_support.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const OWNER_ONLY = '{"code":"not_allowed","error":"only the server\'s owner can do that"}';
const NOT_FOUND = '{"code":"not_found","error":"library not found"}';
const bad = (error) => JSON.stringify({ code: 'bad_request', error });
const NAMES = bad('library names are 1 to 64 characters');
const NATIVE_FIX = (f) => `Give Quillmar access by running this on the server: sudo quillmar grant "${f}"`;
const DOCKER_FIX = 'Quillmar runs in a container, so it only sees folders mounted into it. Check the folder is mounted (for example -v /your/films:/media/films:ro) and that its files are readable by everyone, or run the container with --user set to their owner.';

let s;
let record;
let team;
let tree;
let server;

function people() {
  for (const login of ['manager', 'viewer', 'viewer2', 'waiting']) s.addAccount({ username: login });
  return [
    { id: 1, account_id: record.owner.id, username: 'owner', email: 'o@example.test', role: 'owner' },
    { id: 2, account_id: s.findAccount('manager').id, username: 'manager', email: 'm@example.test', role: 'manager' },
    { id: 3, account_id: s.findAccount('viewer').id, username: 'viewer', email: 'v@example.test', role: 'viewer' },
    { id: 4, account_id: s.findAccount('viewer2').id, username: 'viewer2', email: 'v2@example.test', role: 'viewer' },
    { id: 5, account_id: s.findAccount('waiting').id, username: 'waiting', email: 'w@example.test', role: 'owner', status: 'pending' },
  ];
}

before(async () => {
  s = await startStandin();
  record = s.addServer({ id: 'srv-libs', owner: 'owner' });
  team = people();
  tree = realpathSync(tempDir('quillmar-libs-'));
  for (const f of ['films', 'media/tv', 'media/tv2', 'real', 'gone', 'nest/inner', 'one', 'two', 'three']) {
    mkdirSync(path.join(tree, f), { recursive: true });
  }
  writeFileSync(path.join(tree, 'a.mkv'), 'not a film');
  writeFileSync(path.join(tree, 'films/Heat (1995).mkv'), 'x'.repeat(700));
  symlinkSync(path.join(tree, 'real'), path.join(tree, 'link'));
  mkdirSync(Buffer.from(`${tree}/caf\xe9`, 'latin1'));
  symlinkSync(Buffer.from(`${tree}/caf\xe9`, 'latin1'), path.join(tree, 'latin'));
  const host = realpathSync(tempDir('quillmar-libs-host-'));
  mkdirSync(path.join(host, 'etc'));
  writeFileSync(path.join(host, 'etc/passwd'), 'media:x:0:0::/:/bin/sh\n');
  server = await startSeededServer({
    sql: linkSql({ serverId: 'srv-libs', keys: s.keys, secret: record.secret, people: team }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_TEST_HOST_ROOT: host },
  });
});

after(async () => {
  await server?.stop();
  await s?.close();
});

const bearer = (login) => ({ authorization: `Bearer ${s.accessToken({ account: login })}` });
const json = (login) => ({ ...bearer(login), 'content-type': 'application/json' });
const post = (conn, who, body) =>
  conn.request({ method: 'POST', path: '/api/v1/libraries', headers: json(who), body: typeof body === 'string' ? body : JSON.stringify(body) });
// Polls the owner's list until `count` libraries have a finished scan and
// none is being scanned; gives that list.
function waitForScans(conn, count, timeoutMs = 30000) {
  let list;
  return waitUntil(
    async () => {
      list = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') })).text);
      const done = list.filter((l) => l.last_scan?.finished_at != null && !l.scanning);
      return done.length === count && list.length === count && list;
    },
    { timeoutMs, message: () => `scans to finish: ${JSON.stringify(list)}` },
  );
}
const activity = () => sqliteRows(server.dataDir, "SELECT kind, message FROM activity WHERE kind = 'library' ORDER BY id;");

for (const protocol of PROTOCOLS) test(`creation refusals, in their order (${protocol})`, async () => {
  const conn = openConnection(server.port, protocol);
  try {
    const good = { name: 'Films', kind: 'movies', path: `${tree}/films` };
    const cases = [
      ['manager', good, 403, OWNER_ONLY],
      ['viewer', good, 403, OWNER_ONLY],
      ['owner', { ...good, name: '   ' }, 400, NAMES],
      ['owner', { ...good, name: 'x'.repeat(65) }, 400, NAMES],
      ['owner', { ...good, name: 'é'.repeat(65) }, 400, NAMES],
      ['owner', { ...good, kind: 'Movies' }, 400, bad('a library holds movies or shows')],
      ['owner', { ...good, kind: ' shows' }, 400, bad('a library holds movies or shows')],
      ['owner', { ...good, name: '', kind: 'x' }, 400, NAMES],
      ['owner', { ...good, path: 'media/films' }, 400, bad('pick a folder on this server')],
      ['owner', { ...good, path: '   ' }, 400, bad('pick a folder on this server')],
      ['owner', { ...good, kind: 'film', path: '' }, 400, bad('a library holds movies or shows')],
      ['owner', { ...good, path: `${tree}/none` }, 400, bad(`Quillmar can't open ${tree}/none: it doesn't exist on this server`)],
      ['owner', { ...good, path: ` ${tree}/none ` }, 400, bad(`Quillmar can't open ${tree}/none: it doesn't exist on this server`)],
      ['owner', { ...good, path: `${tree}/a.mkv` }, 400, bad(`${tree}/a.mkv is a file, not a folder`)],
      ['owner', { ...good, path: `${tree}/a.mkv/x` }, 400, bad(`Quillmar can't open ${tree}/a.mkv/x: it's a file, not a folder`)],
      ['owner', { ...good, path: `${tree}/latin` }, 400, bad("that folder's name can't be read")],
    ];
    for (const [who, body, status, text] of cases) {
      const r = await post(conn, who, body);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.equal(r.text, text, JSON.stringify(body));
    }
    // The body is read before the role is looked at.
    const partial = await post(conn, 'manager', { name: 'Films' });
    assert.equal(partial.status, 422);
    assert.match(partial.text, /^Failed to deserialize the JSON body into the target type/);
    const twice = await post(conn, 'owner', '{"name":"A","name":"B","kind":"movies","path":"/"}');
    assert.equal(twice.status, 422);
    assert.equal(sqliteRows(server.dataDir, 'SELECT id FROM libraries;').length, 0);
    assert.deepEqual(activity(), []);
  } finally {
    conn.close();
  }
});

test('every library route refuses a caller without a valid token, or pending, before anything else', async () => {
  const conn = openConnection(server.port, 'h2');
  try {
    const routes = [
      ['GET', '/api/v1/libraries', undefined],
      ['POST', '/api/v1/libraries', '{"name":1}'],
      ['PATCH', '/api/v1/libraries/abc', '{"name":"x"}'],
      ['DELETE', '/api/v1/libraries/abc', undefined],
    ];
    const callers = [
      [{}, 401, '{"code":"signed_out","error":"sign in to continue"}'],
      [{ authorization: 'Bearer a.b.c' }, 401, null],
      [bearer('waiting'), 403, '{"code":"pending","error":"the owner hasn\'t approved you yet"}'],
    ];
    for (const [method, p, body] of routes) {
      for (const [headers, status, text] of callers) {
        const r = await conn.request({ method, path: p, headers: { ...headers, 'content-type': 'application/json' }, body });
        assert.equal(r.status, status, `${method} ${p} ${JSON.stringify(headers)}`);
        if (text) assert.equal(r.text, text, `${method} ${p}`);
        else assert.equal(JSON.parse(r.text).code, 'signed_out', `${method} ${p}`);
      }
    }
  } finally {
    conn.close();
  }
});

test('creation, the first scan, overlaps, the list, rename and delete', async () => {
  const conn = openConnection(server.port, 'h2');
  try {
    // Created with the name trimmed and the folder made canonical; answered at once.
    const films = await post(conn, 'owner', { name: '  Films  ', kind: 'movies', path: ` ${tree}/films/ ` });
    assert.equal(films.status, 201);
    assert.equal(films.headers['content-type'], 'application/json');
    assert.equal(films.text, '{"id":1,"name":"Films","kind":"movies","item_count":0}');

    const cases = [
      [{ name: 'TV', kind: 'shows', path: `${tree}/media/tv` }, 201, '{"id":2,"name":"TV","kind":"shows","item_count":0}'],
      // A folder beside another whose name it begins with does not overlap.
      [{ name: 'TV 2', kind: 'shows', path: `${tree}/media/tv2` }, 201, '{"id":3,"name":"TV 2","kind":"shows","item_count":0}'],
      [{ name: 'Again', kind: 'movies', path: `${tree}/films` }, 400, bad(`Films already uses ${tree}/films.`)],
      [{ name: 'Inner', kind: 'movies', path: `${tree}/media/tv/../tv` }, 400, bad(`TV already uses ${tree}/media/tv.`)],
      [{ name: 'Sub', kind: 'movies', path: `${tree}/films/..//films` }, 400, bad(`Films already uses ${tree}/films.`)],
      [{ name: 'Up', kind: 'movies', path: `${tree}/media` }, 400,
        bad(`${tree}/media contains ${tree}/media/tv, the TV library. Pick a folder that doesn't include it, or remove TV first.`)],
      [{ name: 'Root', kind: 'movies', path: '/' }, 400,
        bad(`/ contains ${tree}/films, the Films library. Pick a folder that doesn't include it, or remove Films first.`)],
      [{ name: 'Linked', kind: 'movies', path: `${tree}/link` }, 201, '{"id":4,"name":"Linked","kind":"movies","item_count":0}'],
      [{ name: 'é'.repeat(64), kind: 'movies', path: `${tree}/gone` }, 201, `{"id":5,"name":"${'é'.repeat(64)}","kind":"movies","item_count":0}`],
    ];
    for (const [body, status, text] of cases) {
      const r = await post(conn, 'owner', body);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.equal(r.text, text, JSON.stringify(body));
    }
    // Each new library's first scan runs in the background; the list shows
    // when all of them have ended, and the films one stored what it found.
    const scanned = await waitForScans(conn, 5);
    assert.deepEqual(scanned.map((l) => [l.id, l.last_scan.error]), [[1, null], [2, null], [3, null], [4, null], [5, null]]);
    const found = JSON.parse((await conn.request({ path: '/api/v1/libraries/1/items', headers: bearer('owner') })).text);
    assert.deepEqual(found.map((i) => [i.title, i.year, i.kind, i.size_bytes]), [['Heat', 1995, 'movie', 700]]);
    assert.equal(scanned[0].item_count, 1);
    assert.equal(scanned[0].last_scan.report.updated, 1);
    mkdirSync(path.join(tree, 'films', 'Extras'), { recursive: true });
    const inside = await post(conn, 'owner', { name: 'In', kind: 'movies', path: `${tree}/films/Extras` });
    assert.equal(inside.text, bad(`${tree}/films/Extras is inside ${tree}/films, which the Films library already covers. Pick a folder outside it, or remove Films first.`));
    // Scan rows of every state, and items, as scans leave them.
    sqlite(path.join(server.dataDir, 'quillmar.db'), [
      `INSERT INTO items (library_id, kind, title, path, size_bytes) VALUES (1, 'movie', 'Up', '${tree}/films/Up.mkv', 50);`,
      `INSERT OR REPLACE INTO library_scans (library_id, started_at, finished_at, report, error) VALUES
        (1, 100, 105, '{"updated":2,"unchanged":0,"removed":0,"skipped_examples":[{"z":1,"b":2}],"skipped":0,"unreadable_examples":[],"unreadable":0}', NULL),
        (2, 200, 201, NULL, 'walking ${tree}/media/tv: boom'),
        (3, 300, NULL, NULL, NULL),
        (4, 400, 401, 'not json', NULL);`,
      // Library 5 as if it had never been scanned.
      'DELETE FROM library_scans WHERE library_id = 5;',
    ].join('\n'));

    assert.deepEqual(sqliteRows(server.dataDir, 'SELECT id, path FROM libraries ORDER BY id;').map((r) => r.path),
      [`${tree}/films`, `${tree}/media/tv`, `${tree}/media/tv2`, `${tree}/real`, `${tree}/gone`]);
    assert.deepEqual(activity().map((a) => a.message), [
      `Added the Films library (${tree}/films)`, `Added the TV library (${tree}/media/tv)`,
      `Added the TV 2 library (${tree}/media/tv2)`, `Added the Linked library (${tree}/real)`,
      `Added the ${'é'.repeat(64)} library (${tree}/gone)`,
    ]);

    // The folder of library 5 goes away; the list says so and never fails for it.
    rmSync(path.join(tree, 'gone'), { recursive: true });
    const owner = await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') });
    assert.equal(owner.status, 200);
    const list = JSON.parse(owner.text);
    assert.deepEqual(list.map((l) => l.id), [1, 2, 3, 4, 5]);
    for (const l of list) {
      assert.deepEqual(Object.keys(l), ['id', 'name', 'kind', 'item_count', 'path', 'size_bytes', 'last_scan', 'scanning', 'readable', 'problem', 'fix', 'space']);
    }
    const [first, failed, running, notJson, gone] = list;
    assert.equal(first.item_count, 2);
    assert.equal(first.size_bytes, 750);
    assert.equal(first.scanning, false);
    assert.equal(first.readable, true);
    assert.equal(first.problem, null);
    assert.equal(first.fix, null);
    assert.deepEqual(Object.keys(first.space), ['free_bytes', 'total_bytes']);
    // The stored report comes out with the keys of every object sorted.
    assert.equal(JSON.stringify(first.last_scan), '{"started_at":100,"finished_at":105,"report":{"removed":0,"skipped":0,"skipped_examples":[{"b":2,"z":1}],"unchanged":0,"unreadable":0,"unreadable_examples":[],"updated":2},"error":null}');
    assert.equal(JSON.stringify(failed.last_scan), `{"started_at":200,"finished_at":201,"report":null,"error":"walking ${tree}/media/tv: boom"}`);
    assert.equal(JSON.stringify(running.last_scan), '{"started_at":300,"finished_at":null,"report":null,"error":null}');
    assert.equal(notJson.last_scan.report, null);
    assert.equal(gone.last_scan, null);
    assert.equal(gone.size_bytes, 0);
    assert.equal(gone.readable, false);
    assert.equal(gone.problem, "it doesn't exist on this server");
    assert.equal(gone.fix, NATIVE_FIX(`${tree}/gone`));
    assert.equal(gone.space, null);

    // The manager's view is the owner's; a viewer sees the granted summaries only.
    const manager = await conn.request({ path: '/api/v1/libraries', headers: bearer('manager') });
    assert.deepEqual(JSON.parse(manager.text).map((l) => Object.keys(l).length), [12, 12, 12, 12, 12]);
    // Grants name existing libraries, so the viewer's are given now.
    sqlite(path.join(server.dataDir, 'quillmar.db'), 'INSERT OR IGNORE INTO grants (user_id, library_id) VALUES (3, 1), (3, 3);');
    const viewer = await conn.request({ path: '/api/v1/libraries', headers: bearer('viewer') });
    assert.equal(viewer.text, '[{"id":1,"name":"Films","kind":"movies","item_count":2},{"id":3,"name":"TV 2","kind":"shows","item_count":0}]');
    const nobody = await conn.request({ path: '/api/v1/libraries', headers: bearer('viewer2') });
    assert.equal(nobody.text, '[]');

    // Rename: checks in order, the name trimmed, no activity.
    const patch = (who, p, body) => conn.request({ method: 'PATCH', path: p, headers: json(who), body: JSON.stringify(body) });
    const renames = [
      ['owner', '/api/v1/libraries/2', { name: '  Kids  ' }, 200, '{"id":2,"name":"Kids","kind":"shows","item_count":0}'],
      ['owner', '/api/v1/libraries/2', { name: 'Kids' }, 200, '{"id":2,"name":"Kids","kind":"shows","item_count":0}'],
      ['owner', '/api/v1/libraries/2', { name: '' }, 400, NAMES],
      ['owner', '/api/v1/libraries/2', { name: '  ' }, 400, NAMES],
      ['owner', '/api/v1/libraries/2', { name: 'k'.repeat(65) }, 400, NAMES],
      ['owner', '/api/v1/libraries/99', { name: 'k'.repeat(65) }, 400, NAMES],
      ['owner', '/api/v1/libraries/99', { name: 'Kids' }, 404, NOT_FOUND],
      ['manager', '/api/v1/libraries/2', { name: 'Kids' }, 403, OWNER_ONLY],
      ['viewer', '/api/v1/libraries/2', { name: 'Kids' }, 403, OWNER_ONLY],
      ['manager', '/api/v1/libraries/99', { name: '' }, 403, OWNER_ONLY],
    ];
    for (const [who, p, body, status, text] of renames) {
      const r = await patch(who, p, body);
      assert.equal(r.status, status, `${who} ${p} ${JSON.stringify(body)}`);
      assert.equal(r.text, text, `${who} ${p} ${JSON.stringify(body)}`);
    }
    // The body is read before the role is looked at.
    const unread = [
      ['owner', '{}', 422, /^Failed to deserialize the JSON body into the target type/],
      ['viewer', '{"name":7}', 422, /^Failed to deserialize the JSON body into the target type/],
      ['viewer', 'name=x', 400, /^Failed to parse the request body as JSON: /],
    ];
    for (const [who, body, status, text] of unread) {
      const r = await conn.request({ method: 'PATCH', path: '/api/v1/libraries/2', headers: json(who), body });
      assert.equal(r.status, status, body);
      assert.match(r.text, text, body);
    }
    for (const method of ['PATCH', 'DELETE']) {
      const r = await conn.request({ method, path: '/api/v1/libraries/abc', headers: json('owner'), body: '{"name":"x"}' });
      assert.equal(r.status, 400, method);
      assert.match(r.text, /^Invalid URL: /, method);
    }

    // Delete: the owner only; everything of the library goes; a second time is 404.
    sqlite(path.join(server.dataDir, 'quillmar.db'), "INSERT INTO invites (id, kind, code) VALUES (1, 'link', 'c1'); INSERT INTO invite_libraries (invite_id, library_id) VALUES (1, 1), (1, 2);");
    for (const who of ['manager', 'viewer']) {
      const r = await conn.request({ method: 'DELETE', path: '/api/v1/libraries/1', headers: bearer(who) });
      assert.equal(r.status, 403, who);
      assert.equal(r.text, OWNER_ONLY, who);
    }
    const missing = await conn.request({ method: 'DELETE', path: '/api/v1/libraries/99', headers: bearer('owner') });
    assert.equal(missing.text, NOT_FOUND);
    const del = await conn.request({ method: 'DELETE', path: '/api/v1/libraries/1', headers: bearer('owner') });
    assert.equal(del.status, 204);
    assert.equal(del.text, '');
    const again = await conn.request({ method: 'DELETE', path: '/api/v1/libraries/1', headers: bearer('owner') });
    assert.equal(again.status, 404);
    assert.equal(again.text, NOT_FOUND);
    const items = await conn.request({ path: '/api/v1/libraries/1/items', headers: bearer('owner') });
    assert.equal(items.text, NOT_FOUND);
    const left = sqliteRows(server.dataDir, `SELECT
      (SELECT COUNT(*) FROM items WHERE library_id = 1) AS items, (SELECT COUNT(*) FROM grants WHERE library_id = 1) AS grants,
      (SELECT COUNT(*) FROM library_scans WHERE library_id = 1) AS scans, (SELECT group_concat(library_id) FROM invite_libraries) AS invite,
      (SELECT COUNT(*) FROM invites) AS invites;`);
    assert.deepEqual(left, [{ items: 0, grants: 0, scans: 0, invite: '2', invites: 1 }]);
    assert.equal(activity().at(-1).message, 'Removed the Films library');
    assert.equal(activity().filter((a) => a.message.startsWith('Removed')).length, 1);
  } finally {
    conn.close();
  }
});

test('while the first scan runs the list shows the library as being scanned', async (t) => {
  const bin = fakeProbe(path.join(tempDir('quillmar-libs-probe-'), 'bin'));
  const gated = await startSeededServer({
    sql: linkSql({ serverId: 'srv-libs', keys: s.keys, secret: record.secret, people: team }),
    env: { QUILLMAR_TESSARY_URL: s.url, PATH: `${bin}:${process.env.PATH}`, FAKE_PROBE_DIR: bin },
  });
  const conn = openConnection(gated.port, 'http/1.1');
  t.after(async () => {
    writeFileSync(path.join(bin, 'release'), '');
    conn.close();
    await gated.stop();
  });
  // The probe of gate.mkv waits until the test lets it go.
  writeFileSync(path.join(tree, 'three', 'gate.mkv'), 'held');
  const made = await post(conn, 'owner', { name: 'Three', kind: 'movies', path: `${tree}/three` });
  assert.equal(made.status, 201);
  await waitUntil(() => existsSync(path.join(bin, 'probing')), { timeoutMs: 15000, intervalMs: 20, message: () => `the first scan to probe; stdout:\n${gated.stdout}` });
  const [running] = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') })).text);
  assert.equal(running.scanning, true);
  assert.equal(running.item_count, 0);
  assert.deepEqual(Object.keys(running.last_scan), ['started_at', 'finished_at', 'report', 'error']);
  assert.deepEqual([running.last_scan.finished_at, running.last_scan.report, running.last_scan.error], [null, null, null]);

  writeFileSync(path.join(bin, 'release'), '');
  const [done] = await waitForScans(conn, 1);
  assert.equal(done.item_count, 1);
  assert.equal(done.last_scan.report.updated, 1);
});

test('a container install names its mounts', async () => {
  const docker = await startSeededServer({
    sql: linkSql({ serverId: 'srv-libs', keys: s.keys, secret: record.secret, people: team }),
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_INSTALL: 'docker' },
  });
  const conn = openConnection(docker.port, 'http/1.1');
  try {
    const r = await post(conn, 'owner', { name: 'None', kind: 'movies', path: '/mnt/none' });
    assert.equal(r.text, bad("/mnt/none doesn't exist inside Quillmar's container. Folders on the computer have to be mounted into the container first (for example -v /your/films:/media/films:ro), and then show up under /media."));
    const made = await post(conn, 'owner', { name: 'One', kind: 'movies', path: `${tree}/one` });
    assert.equal(made.status, 201);
    rmSync(path.join(tree, 'one'), { recursive: true });
    const list = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') })).text);
    assert.equal(list[0].fix, DOCKER_FIX);
    assert.equal(Buffer.byteLength(DOCKER_FIX), 241);
  } finally {
    conn.close();
    await docker.stop();
  }
});

test('two equal creations at once: one is stored', async () => {
  const conn = openConnection(server.port, 'h2');
  try {
    const body = { name: 'Two', kind: 'movies', path: `${tree}/two` };
    const answers = await Promise.all([post(conn, 'owner', body), post(conn, 'owner', body)]);
    assert.deepEqual(answers.map((a) => a.status).sort(), [201, 400]);
    assert.equal(answers.find((a) => a.status === 400).text, bad(`Two already uses ${tree}/two.`));
  } finally {
    conn.close();
  }
});

test('create, list, rename and delete over HTTP/1.1', async () => {
  const conn = openConnection(server.port, 'http/1.1');
  try {
    const made = await post(conn, 'owner', { name: 'Nest', kind: 'shows', path: `${tree}/nest/inner` });
    assert.equal(made.status, 201);
    const { id } = JSON.parse(made.text);
    assert.equal(made.text, `{"id":${id},"name":"Nest","kind":"shows","item_count":0}`);
    const renamed = await conn.request({ method: 'PATCH', path: `/api/v1/libraries/${id}`, headers: json('owner'), body: '{"name":" Den "}' });
    assert.equal(renamed.text, `{"id":${id},"name":"Den","kind":"shows","item_count":0}`);
    const listed = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('manager') })).text);
    assert.deepEqual(listed.filter((l) => l.id === id).map((l) => [l.name, l.path]), [['Den', `${tree}/nest/inner`]]);
    const del = await conn.request({ method: 'DELETE', path: `/api/v1/libraries/${id}`, headers: bearer('owner') });
    assert.equal(del.status, 204);
    assert.equal(del.body.length, 0);
    const after = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') })).text);
    assert.ok(!after.some((l) => l.id === id));
    assert.deepEqual(activity().slice(-2).map((a) => a.message), [`Added the Nest library (${tree}/nest/inner)`, 'Removed the Den library']);
  } finally {
    conn.close();
  }
});

// The server runs as uid 65534 on a binary install, with a folder it may not list.
test('a folder the server may not read', { skip: !nobodyCanRun() && 'setpriv cannot run the binary as uid 65534' }, async (t) => {
  const base = realpathSync(tempDir('quillmar-libs-nobody-'));
  chmodSync(base, 0o755);
  for (const f of ['locked', 'open', 'host/etc']) mkdirSync(path.join(base, f), { recursive: true });
  chmodSync(path.join(base, 'locked'), 0o700);
  writeFileSync(path.join(base, 'host/etc/passwd'), 'media:x:65534:65534::/:/bin/false\n');
  const dataDir = path.join(base, 'data');
  mkdirSync(dataDir);
  const schema = readFileSync(path.join(repoRoot, 'server/sql/schema.sql'), 'utf8');
  sqlite(path.join(dataDir, 'quillmar.db'), `${schema}\n${linkSql({ serverId: 'srv-libs', keys: s.keys, secret: record.secret, people: team })}\n`);
  for (const f of ['', ...readdirSync(dataDir)]) chownSync(path.join(dataDir, f), 65534, 65534);
  const nobody = await startServer({
    dataDir, prefix: AS_NOBODY,
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_TEST_HOST_ROOT: path.join(base, 'host'), QUILLMAR_INSTALL: undefined },
  });
  const conn = openConnection(nobody.port, 'http/1.1');
  t.after(async () => {
    conn.close();
    await nobody.stop();
  });
  const locked = `${base}/locked`;
  const r = await post(conn, 'owner', { name: 'Locked', kind: 'movies', path: locked });
  assert.equal(r.text, bad(`Quillmar can't open ${locked}: media isn't allowed to read it. Make it readable by media, the account Quillmar runs as.`));
  const inner = await post(conn, 'owner', { name: 'Inner', kind: 'movies', path: `${locked}/x` });
  assert.equal(inner.text, bad(`Quillmar can't open ${locked}/x: media isn't allowed to read it`));
  // A library whose folder became unreadable after its creation.
  const open = await post(conn, 'owner', { name: 'Open', kind: 'movies', path: `${base}/open` });
  assert.equal(open.status, 201);
  chmodSync(path.join(base, 'open'), 0o700);
  const list = JSON.parse((await conn.request({ path: '/api/v1/libraries', headers: bearer('owner') })).text);
  assert.equal(list[0].readable, false);
  assert.equal(list[0].problem, "media isn't allowed to read it");
  assert.equal(list[0].fix, 'Make it readable by media, the account Quillmar runs as.');
  assert.deepEqual(Object.keys(list[0].space), ['free_bytes', 'total_bytes']);
});
