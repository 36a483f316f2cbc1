// The owner's folder picker: GET /folders on a fixture tree and GET
// /folders/suggestions against fixture mount tables, with the refusals for
// everybody else, over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, chownSync, mkdirSync, readFileSync, readdirSync, realpathSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  AS_NOBODY, linkSql, nobodyCanRun, openConnection, repoRoot, sqlite, startSeededServer, startServer, tempDir,
} from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const OWNER_ONLY = '{"code":"not_allowed","error":"only the server\'s owner can do that"}';
const CANT_OPEN = '{"code":"bad_request","error":"this server can\'t open that folder"}';
const NOT_ALLOWED = '{"code":"bad_request","error":"this server isn\'t allowed to open that folder"}';

let s;
let record;
let tree;   // the listed fixture tree (real paths)
let host;   // the host root of the native server: mount table, search roots, passwd
let native;
let docker;

const mountLine = (point, type) => `36 35 98:0 / ${point.replaceAll(' ', '\\040')} rw,relatime - ${type} /dev/x rw\n`;

function people() {
  for (const login of ['manager', 'viewer']) s.addAccount({ username: login });
  return [
    { id: 1, account_id: record.owner.id, username: 'owner', email: 'o@example.test', role: 'owner' },
    { id: 2, account_id: s.findAccount('manager').id, username: 'manager', email: 'm@example.test', role: 'manager' },
    { id: 3, account_id: s.findAccount('viewer').id, username: 'viewer', email: 'v@example.test', role: 'viewer' },
  ];
}

// Folders under `root`, each given relative to it.
function folders(root, ...names) {
  for (const n of names) mkdirSync(path.join(root, n), { recursive: true });
}

before(async () => {
  s = await startStandin();
  record = s.addServer({ id: 'srv-folders', owner: 'owner' });
  const team = people();

  tree = realpathSync(tempDir('quillmar-tree-'));
  folders(tree, 'lib/Movies', 'lib/.cache', 'lib/b', 'lib/A', 'other/target', 'big');
  writeFileSync(path.join(tree, 'lib/notes.txt'), 'x');
  symlinkSync(path.join(tree, 'other/target'), path.join(tree, 'lib/shows'));
  symlinkSync(path.join(tree, 'nowhere'), path.join(tree, 'lib/broken'));
  mkdirSync(Buffer.from(`${tree}/lib/caf\xe9`, 'latin1'));
  for (let i = 599; i >= 0; i--) mkdirSync(path.join(tree, 'big', `F${String(i).padStart(3, '0')}`));

  // The native server's host: a disk at /mnt/media, an NFS share, a USB
  // disk, an idle automount point, mounts under system folders.
  host = realpathSync(tempDir('quillmar-host-'));
  folders(host, 'mnt/media/Films', 'mnt/media/TV Shows', 'mnt/nas/Movies', 'mnt/nas/all/Movies',
    'run/media/alice/USB/stuff', 'var/lib/docker/Movies', 'srv/Media/Anime', 'srv/linked', 'proc/self', 'etc');
  writeFileSync(path.join(host, 'mnt/auto'), 'an automount point is never looked at');
  symlinkSync(path.join(host, 'mnt/media/Films'), path.join(host, 'srv/Films'));
  writeFileSync(path.join(host, 'etc/passwd'), 'media:x:0:0::/:/bin/sh\n');
  writeFileSync(path.join(host, 'proc/self/mountinfo'), [
    mountLine('/', 'ext4'), mountLine('/proc', 'proc'), mountLine('/mnt/media', 'ext4'), mountLine('/mnt/nas', 'nfs4'),
    mountLine('/run/media/alice/USB', 'vfat'), mountLine('/var/lib/docker', 'ext4'), mountLine('/mnt/auto', 'autofs'),
    mountLine('/run/user/1000/gvfs', 'fuse.gvfsd-fuse'),
  ].join(''));

  const sql = linkSql({
    serverId: 'srv-folders', keys: s.keys, secret: record.secret, people: team,
    libraries: [{ id: 1, name: 'My Films', kind: 'movies', path: `${host}/mnt/media/Films` }],
  });
  native = await startSeededServer({ sql, env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_TEST_HOST_ROOT: host } });

  // A container: two mounted media folders, the data directory on its own mount.
  const box = realpathSync(tempDir('quillmar-box-'));
  folders(box, 'media/films', 'media/shows', 'proc/self', 'etc');
  writeFileSync(path.join(box, 'etc/passwd'), 'quillmar:x:0:0::/:/bin/sh\n');
  const dataDir = path.join(box, 'data');
  writeFileSync(path.join(box, 'proc/self/mountinfo'), [
    mountLine('/', 'overlay'), mountLine('/media/films', 'ext4'), mountLine('/media/shows', 'ext4'),
    mountLine('/data', 'ext4'), mountLine('/etc/hosts', 'ext4'),
  ].join(''));
  docker = await startSeededServer({
    sql, dataDir, env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_TEST_HOST_ROOT: box, QUILLMAR_INSTALL: 'docker' },
  });
  docker.box = box;
});

after(async () => {
  await native?.stop();
  await docker?.stop();
  await s?.close();
});

const bearer = (login) => ({ authorization: `Bearer ${s.accessToken({ account: login })}` });
const q = (p) => `/api/v1/folders?path=${encodeURIComponent(p)}`;
const entry = (name, p, readable = true) => ({ name, path: p, readable });

for (const protocol of PROTOCOLS) {
  test(`${protocol}: folder listings`, async () => {
    const conn = openConnection(native.port, protocol);
    try {
      const lib = `${tree}/lib`;
      const libListing = JSON.stringify({
        path: lib,
        parent: tree,
        folders: [entry('A', `${lib}/A`), entry('b', `${lib}/b`), entry('Movies', `${lib}/Movies`), entry('shows', `${lib}/shows`)],
      });
      const cases = [
        [q(lib), 200, libListing],
        [q(`  ${lib}/ `), 200, libListing],
        [q(`${lib}/Movies/..`), 200, libListing],
        [q(`${tree}/other/../lib`), 200, libListing],
        [q(`${lib}/shows`), 200, JSON.stringify({ path: `${tree}/other/target`, parent: `${tree}/other`, folders: [] })],
        [q(`${lib}/notes.txt`), 400, CANT_OPEN],
        [q(`${lib}/broken`), 400, CANT_OPEN],
        [q(`${tree}/missing`), 400, CANT_OPEN],
        [q(`${lib}/notes.txt/x`), 400, CANT_OPEN],
      ];
      for (const [p, status, body] of cases) {
        const r = await conn.request({ path: p, headers: bearer('owner') });
        assert.equal(r.status, status, p);
        assert.equal(r.text, body, p);
        assert.equal(r.headers['content-type'], 'application/json', p);
      }
    } finally {
      conn.close();
    }
  });
}

test('the root, relative paths, the cap and the automount point', async () => {
  const conn = openConnection(native.port, 'http/1.1');
  try {
    const get = async (p) => {
      const r = await conn.request({ path: p, headers: bearer('owner') });
      assert.equal(r.status, 200, `${p}: ${r.text}`);
      return JSON.parse(r.text);
    };
    for (const p of ['/api/v1/folders', q(''), q(' '), '/api/v1/folders?path=+']) {
      const root = await get(p);
      assert.equal(root.path, '/');
      assert.equal(root.parent, null);
      const names = root.folders.map((f) => f.name);
      assert.ok(names.includes('etc') && names.includes('proc'), names.join(','));
      for (const f of root.folders) assert.equal(f.path, `/${f.name}`);
    }
    // Relative to the server's working directory, the data directory's parent.
    const relative = await get(q('data'));
    assert.equal(relative.path, realpathSync(native.dataDir));

    const big = await get(q(`${tree}/big`));
    assert.equal(big.folders.length, 500);
    assert.equal(big.folders[0].name, 'F000');
    assert.equal(big.folders[499].name, 'F499');

    // The idle automount point is a plain file here: listed as a readable folder, never looked at.
    const mnt = await get(q(`${host}/mnt`));
    assert.deepEqual(mnt.folders, [
      entry('auto', `${host}/mnt/auto`), entry('media', `${host}/mnt/media`), entry('nas', `${host}/mnt/nas`),
    ]);
  } finally {
    conn.close();
  }
});

// One request on a connection of its own.
async function once(port, protocol, opts) {
  const conn = openConnection(port, protocol);
  try {
    return await conn.request(opts);
  } finally {
    conn.close();
  }
}

test('suggestions on a native install', async () => {
  const r = await once(native.port, 'h2', { path: '/api/v1/folders/suggestions', headers: bearer('owner') });
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  const suggestion = (p, name, kind, usedBy = null) => ({ path: `${host}${p}`, name, kind, readable: true, used_by: usedBy, fix: null });
  assert.equal(r.text, JSON.stringify({
    install: 'native',
    service_user: 'media',
    start: '',
    suggestions: [
      suggestion('/mnt/nas/Movies', 'Movies', 'movies'),
      suggestion('/mnt/media/Films', 'Films', 'movies', 'My Films'),
      suggestion('/srv/Media/Anime', 'Anime', 'shows'),
      suggestion('/mnt/media/TV Shows', 'TV Shows', 'shows'),
      suggestion('/run/media/alice/USB', 'USB', null),
    ],
  }));
});

test('suggestions in a container', async () => {
  const r = await once(docker.port, 'http/1.1', { path: '/api/v1/folders/suggestions', headers: bearer('owner') });
  assert.equal(r.status, 200);
  const box = docker.box;
  assert.equal(r.text, JSON.stringify({
    install: 'docker',
    service_user: 'quillmar',
    start: `${box}/media`,
    suggestions: [
      { path: `${box}/media/films`, name: 'films', kind: 'movies', readable: true, used_by: null, fix: null },
      { path: `${box}/media/shows`, name: 'shows', kind: 'shows', readable: true, used_by: null, fix: null },
    ],
  }));
});

test('only the owner may browse', async () => {
  for (const protocol of PROTOCOLS) {
    const conn = openConnection(native.port, protocol);
    try {
      for (const who of ['manager', 'viewer']) {
        for (const p of ['/api/v1/folders', q(tree), '/api/v1/folders/suggestions']) {
          const r = await conn.request({ path: p, headers: bearer(who) });
          assert.equal(r.status, 403, `${who} ${p}`);
          assert.equal(r.text, OWNER_ONLY, `${who} ${p}`);
        }
      }
      // The token comes first, then the query string, then the role.
      const anonymous = await conn.request({ path: `${q(tree)}&path=/` });
      assert.equal(anonymous.status, 401);
      const twice = await conn.request({ path: `${q(tree)}&path=/`, headers: bearer('viewer') });
      assert.equal(twice.status, 400);
      assert.match(twice.text, /^Failed to deserialize query string/);
    } finally {
      conn.close();
    }
  }
});

// Folders the server's account may not open: the server runs as uid 65534.
test('unreadable folders as an unprivileged account', { skip: !nobodyCanRun() && 'setpriv cannot run the binary as uid 65534' }, async (t) => {
  const base = realpathSync(tempDir('quillmar-nobody-'));
  chmodSync(base, 0o755);
  folders(base, 'tree/open', 'tree/locked/inner', 'host/etc');
  chmodSync(path.join(base, 'tree/locked'), 0o700);
  writeFileSync(path.join(base, 'host/etc/passwd'), 'media:x:65534:65534::/:/bin/false\n');
  const dataDir = path.join(base, 'data');
  mkdirSync(dataDir);
  const schema = readFileSync(path.join(repoRoot, 'server/sql/schema.sql'), 'utf8');
  sqlite(path.join(dataDir, 'quillmar.db'), `${schema}\n${linkSql({ serverId: 'srv-folders', keys: s.keys, secret: record.secret, people: [{ id: 1, account_id: record.owner.id, username: 'owner', email: 'o@example.test', role: 'owner' }] })}\n`);
  for (const f of readdirSync(dataDir)) chownSync(path.join(dataDir, f), 65534, 65534);
  chownSync(dataDir, 65534, 65534);
  const server = await startServer({
    dataDir, prefix: AS_NOBODY,
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_TEST_HOST_ROOT: path.join(base, 'host'), QUILLMAR_INSTALL: undefined },
  });
  try {
    const conn = openConnection(server.port, 'http/1.1');
    t.after(() => conn.close());
    const tree = `${base}/tree`;
    const listing = await conn.request({ path: q(tree), headers: bearer('owner') });
    assert.equal(listing.text, JSON.stringify({
      path: tree, parent: base, folders: [entry('locked', `${tree}/locked`, false), entry('open', `${tree}/open`)],
    }));
    const locked = await conn.request({ path: q(`${tree}/locked`), headers: bearer('owner') });
    assert.equal(locked.status, 400);
    assert.equal(locked.text, NOT_ALLOWED);
    // Inside it nothing can even be resolved.
    const inner = await conn.request({ path: q(`${tree}/locked/inner`), headers: bearer('owner') });
    assert.equal(inner.text, CANT_OPEN);
  } finally {
    await server.stop();
  }
});
