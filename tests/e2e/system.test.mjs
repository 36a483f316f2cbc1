// GET /api/v1/system over HTTP/1.1 and HTTP/2 against host files in a
// folder of fixtures: every member in its order, the host facts read afresh
// on every request (cgroup limits, missing and odd files, the search path,
// GPU nodes), the update state, the relay flags, the roles, and a data
// directory whose path is not UTF-8.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, realpathSync, rmSync, statfsSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { tempDir, waitFor } from './harness.mjs';
import {
  DIR,
  OWNER_OR_MANAGER_ONLY,
  PROTOCOLS,
  hostRoot,
  putHostFiles,
  reportAnswered,
  startAdmin,
} from './admin_support.mjs';

const unixNow = () => Math.floor(Date.now() / 1000);
const AFFINITY = os.availableParallelism();

// A folder with empty files of these names, for PATH.
function binFolder(...names) {
  const dir = tempDir('quillmar-bin-');
  for (const n of names) writeFileSync(path.join(dir, n), '');
  return dir;
}

// The answer text the server must give, from the members it can't know
// beforehand (its start time and the data directory's free space, which
// moves) taken from the answer itself after they are checked.
function expectedText(answer, server, startedBefore, expected) {
  const got = JSON.parse(answer.text);
  assert.ok(got.started_at >= startedBefore && got.started_at <= unixNow(), `started_at ${got.started_at}`);
  const fsStats = statfsSync(realpathSync(server.dataDir), { bigint: true });
  assert.equal(BigInt(got.data_space.total_bytes), fsStats.blocks * fsStats.bsize);
  assert.ok(got.data_space.free_bytes <= got.data_space.total_bytes);
  const full = {
    name: expected.name,
    version: '1.1.0',
    latest_version: expected.latest_version,
    update_available: expected.update_available,
    install: 'native',
    data_dir: realpathSync(server.dataDir),
    bind: `127.0.0.1:${server.port}`,
    relay_forced_off: expected.relay_forced_off,
    service_user: expected.service_user,
    started_at: got.started_at,
    linked: true,
    relay_enabled: expected.relay_enabled,
    relay_connected: false,
    host: expected.host,
    data_space: got.data_space,
    streams: 0,
  };
  return JSON.stringify(full);
}

describe('a server reading full host files, with a cgroup quota of 2 CPUs', () => {
  let a;
  let root;
  let bin;
  let startedBefore;
  const FILES = {
    '/etc/hostname': '  nas-01\n',
    '/etc/os-release': 'NAME="Debian GNU/Linux"\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n',
    '/etc/passwd': 'daemon:x:1:1::/:/bin/false\nquillmar:x:0:0::/:/bin/sh\nroot:x:0:0:root:/root:/bin/bash\n',
    '/proc/loadavg': '0.52 0.58 0.59 1/467 12345\n',
    '/proc/meminfo': 'MemTotal:       16314336 kB\nMemFree:  1 kB\nMemAvailable:    8000000 kB\n',
    '/proc/self/cgroup': '0::/machine/quillmar\n',
    '/sys/fs/cgroup/machine/quillmar/cpu.max': 'max 100000\n',
    '/sys/fs/cgroup/machine/cpu.max': '200000 100000\n',
    '/dev/dri/card0': '',
    '/dev/dri/renderD128': '',
  };
  const HOST = {
    hostname: 'nas-01',
    os: 'Debian GNU/Linux 12 (bookworm)',
    arch: 'x86_64',
    cpus: Math.min(AFFINITY, 2),
    load: [0.52, 0.58, 0.59],
    memory_total_bytes: 16314336 * 1024,
    memory_available_bytes: 8000000 * 1024,
    ffmpeg: true,
    gpu: true,
  };

  before(async () => {
    root = hostRoot(FILES);
    bin = binFolder('ffprobe', 'ffmpeg');
    startedBefore = unixNow();
    a = await startAdmin({
      latestVersion: '1.2.0',
      env: { QUILLMAR_TEST_HOST_ROOT: root, PATH: bin, QUILLMAR_NAME: 'Den' },
      sql: "INSERT INTO settings (key, value) VALUES ('relay', 'on');",
    });
  });
  after(() => a?.close());

  const base = (host) => ({
    name: 'Den',
    latest_version: '1.2.0',
    update_available: true,
    relay_forced_off: true,
    service_user: 'quillmar',
    relay_enabled: false, // forced off, whatever the stored switch says
    host,
  });

  for (const protocol of PROTOCOLS) {
    test(`the owner and a manager get every member in order over ${protocol}`, async () => {
      for (const who of ['owner', 'manager']) {
        const r = await a.call(protocol, who, { path: '/api/v1/system' });
        assert.equal(r.status, 200, r.text);
        assert.equal(r.headers['content-type'], 'application/json');
        assert.equal(r.text, expectedText(r, a.server, startedBefore, base(HOST)));
      }
    });

    test(`a viewer is refused over ${protocol}`, async () => {
      const r = await a.call(protocol, 'viewer', { path: '/api/v1/system' });
      assert.equal(r.status, 403);
      assert.equal(r.text, OWNER_OR_MANAGER_ONLY);
    });
  }

  test('the host is read afresh on every request', async () => {
    // Each step changes the files and gives the host members it must show;
    // the steps build on one another.
    const steps = [
      ['no quota anywhere', () => putHostFiles(root, { '/sys/fs/cgroup/machine/cpu.max': 'max 100000\n' }), { cpus: AFFINITY }],
      ['a quota below one CPU', () => putHostFiles(root, { '/sys/fs/cgroup/machine/quillmar/cpu.max': '20000 100000\n' }), { cpus: 1 }],
      [
        'a cgroup v1 quota of one CPU',
        () =>
          putHostFiles(root, {
            '/proc/self/cgroup': '5:memory:/x\n3:cpu,cpuacct:/job\n',
            '/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us': '-1\n',
            '/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us': '100000\n',
            '/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us': '100000\n',
            '/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us': '100000\n',
          }),
        { cpus: 1 },
      ],
      ['a cgroup v1 group without a quota', () => putHostFiles(root, { '/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us': '-1\n' }), { cpus: AFFINITY }],
      ['a load file with two numbers', () => putHostFiles(root, { '/proc/loadavg': '0.52 0.58\n' }), { load: null }],
      ['a load file that is gone', () => rmSync(path.join(root, 'proc/loadavg')), { load: null }],
      ['meminfo without MemAvailable', () => putHostFiles(root, { '/proc/meminfo': 'MemTotal: 1000 kB\n' }), { memory_total_bytes: 1024000, memory_available_bytes: null }],
      ['meminfo that is gone', () => rmSync(path.join(root, 'proc/meminfo')), { memory_total_bytes: null, memory_available_bytes: null }],
      ['an unquoted PRETTY_NAME', () => putHostFiles(root, { '/etc/os-release': 'PRETTY_NAME=Alpine Linux v3.19\r\n' }), { os: 'Alpine Linux v3.19' }],
      ['no PRETTY_NAME line', () => putHostFiles(root, { '/etc/os-release': 'NAME=x\n' }), { os: 'linux' }],
      ['no os-release', () => rmSync(path.join(root, 'etc/os-release')), { os: 'linux' }],
      ['a card without a render node', () => rmSync(path.join(root, 'dev/dri/renderD128')), { gpu: false }],
      ['no /dev/dri', () => rmSync(path.join(root, 'dev/dri'), { recursive: true }), { gpu: false }],
      ['ffprobe without ffmpeg', () => rmSync(path.join(bin, 'ffmpeg')), { ffmpeg: false }],
      ['a folder named ffmpeg', () => mkdirSync(path.join(bin, 'ffmpeg')), { ffmpeg: false }],
      ['ffmpeg.exe', () => writeFileSync(path.join(bin, 'ffmpeg.exe'), ''), { ffmpeg: true }],
      ['a blank /etc/hostname', () => putHostFiles(root, { '/etc/hostname': ' \n' }), { hostname: null }],
      ['no /etc/hostname', () => rmSync(path.join(root, 'etc/hostname')), { hostname: null }],
    ];
    let host = { ...HOST };
    for (const [what, change, members] of steps) {
      change();
      host = { ...host, ...members };
      const r = await a.call('h2', 'owner', { path: '/api/v1/system' });
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.equal(r.text, expectedText(r, a.server, startedBefore, base(host)), what);
    }
  });

  test('the latest version is shown as the account service sent it', async () => {
    for (const [latest, update] of [
      ['1.1.0', false],
      ['soon', false],
      ['v1.10.0', true],
    ]) {
      a.s.latestVersion = latest;
      // A rename reports to the account service at once.
      const mark = a.s.requests.length;
      const renamed = await a.call('http/1.1', 'owner', { method: 'PATCH', path: '/api/v1/settings', json: { name: `Den ${latest}` } });
      assert.equal(renamed.status, 200, renamed.text);
      await reportAnswered(a.s, mark);
      // The server keeps the version once the answer has reached it, a
      // moment after the stand-in sent it.
      const got = await waitFor(
        async () => JSON.parse((await a.call('http/1.1', 'owner', { path: '/api/v1/system' })).text),
        (seen) => seen.latest_version === latest,
        { message: `the version ${latest} kept` },
      );
      assert.equal(got.update_available, update, latest);
    }
  });
});

test('a server with no host files, no programs, one CPU and no report yet', async (t) => {
  // Only /etc/hostname, which a blank HOSTNAME keeps unread.
  const root = hostRoot({ '/etc/hostname': 'unread\n' });
  const startedBefore = unixNow();
  const a = await startAdmin({
    reachable: false,
    prefix: ['/usr/bin/taskset', '-c', '0'],
    env: { QUILLMAR_TEST_HOST_ROOT: root, PATH: binFolder(), QUILLMAR_NAME: 'Attic', QUILLMAR_RELAY: undefined, HOSTNAME: ' \t' },
    sql: "INSERT INTO settings (key, value) VALUES ('relay', 'off');",
  });
  t.after(() => a.close());
  for (const protocol of PROTOCOLS) {
    const r = await a.call(protocol, 'owner', { path: '/api/v1/system' });
    assert.equal(r.status, 200, r.text);
    const expected = {
      name: 'Attic',
      latest_version: null,
      update_available: false,
      relay_forced_off: false,
      service_user: 'user 0',
      relay_enabled: false,
      host: {
        hostname: null,
        os: 'linux',
        arch: 'x86_64',
        cpus: 1,
        load: null,
        memory_total_bytes: null,
        memory_available_bytes: null,
        ffmpeg: false,
        gpu: false,
      },
    };
    assert.equal(r.text, expectedText(r, a.server, startedBefore, expected));
  }
});

test('a data directory whose real path is not UTF-8 fails the answer in plain text', async (t) => {
  const parent = tempDir();
  const odd = Buffer.concat([Buffer.from(`${parent}/d`), Buffer.from([0xff])]);
  mkdirSync(odd);
  const link = path.join(parent, 'data');
  symlinkSync(odd, link);
  const a = await startAdmin({ dataDir: link, env: { QUILLMAR_TEST_HOST_ROOT: hostRoot() } });
  t.after(() => a.close());
  for (const protocol of PROTOCOLS) {
    for (const p of ['/api/v1/system', '/api/v1/settings']) {
      const r = await a.call(protocol, 'owner', { path: p });
      assert.equal(r.status, 500, p);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(r.text, 'path contains invalid UTF-8 characters');
    }
  }
});

test('no token, or a token of no person here, is refused before anything is read', async (t) => {
  const a = await startAdmin({ env: { QUILLMAR_TEST_HOST_ROOT: hostRoot() } });
  t.after(() => a.close());
  const stranger = a.s.accessToken({ account: 'stranger' });
  for (const protocol of PROTOCOLS) {
    for (const p of ['/api/v1/system', '/api/v1/settings', '/api/v1/activity']) {
      const none = await a.call(protocol, null, { path: p });
      assert.equal(none.status, 401, p);
      assert.equal(none.text, '{"code":"signed_out","error":"sign in to continue"}');
      const other = await a.call(protocol, null, { path: p, headers: { authorization: `Bearer ${stranger}` } });
      assert.equal(other.status, 403, p);
      assert.equal(other.text, '{"code":"no_access","error":"you don\'t have access to this server"}');
    }
  }
});
