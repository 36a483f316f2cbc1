// The start-up sequence seen from outside: the server's name across starts,
// the libraries named in the environment, the INFO lines of the steps and the
// console guidance after the listener is bound.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { readSettings, request, runSqlite, seedSettings, sqliteRows, startServer, tempDir, waitUntil } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const STARTED = 'relay turned off; apps can only reach this server directly';
const NO_LIBRARIES = 'no libraries set in QUILLMAR_LIBRARIES; add them in the web app';
const IN_CONTAINER = existsSync('/.dockerenv');
const TIMESTAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z/;

function freshDataDir() {
  return path.join(tempDir(), 'data');
}

// Starts a server, waits until its start-up is over, runs `fn` and stops it.
async function withServer({ dataDir = freshDataDir(), env = {}, wait = STARTED, host } = {}, fn = async () => {}) {
  const server = await startServer({ dataDir, env, wait, host });
  try {
    return await fn(server);
  } finally {
    await server.stop();
  }
}

// The server's name as the identity route and the settings table give it.
async function nameOf(server) {
  const r = await request(server.port, { path: '/api/v1/identity' });
  assert.equal(r.status, 200);
  return JSON.parse(r.text).name;
}

async function startedName(dataDir, env) {
  return withServer({ dataDir, env }, nameOf);
}

// The events written so far, each with its level and message; a message may
// span several lines (the banner does).
function events(stdout) {
  const out = [];
  for (const line of stdout.split('\n')) {
    const m = line.match(/^(\S+) +(ERROR|WARN|INFO|DEBUG|TRACE) (\S+): (.*)$/);
    if (m && TIMESTAMP.test(m[1])) out.push({ level: m[2], target: m[3], message: m[4] });
    else if (out.length) out[out.length - 1].message += `\n${line}`;
  }
  // The final line feed of the output ends the last event's message.
  if (out.length) out[out.length - 1].message = out[out.length - 1].message.replace(/\n$/, '');
  return out;
}

// A desktop environment whose xdg-open, first on the search path, writes its
// arguments to `marker`.
function desktop() {
  const bin = tempDir();
  const marker = path.join(bin, 'launched');
  writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" > '${marker}'\n`, { mode: 0o755 });
  return { marker, env: { PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':0', WAYLAND_DISPLAY: 'wayland-0' } };
}

// A desktop environment whose search path holds no xdg-open at all: a launch
// attempt fails at once, before the start-up's last line, with a DEBUG line.
function desktopWithoutOpener() {
  return { PATH: tempDir(), DISPLAY: ':0', WAYLAND_DISPLAY: 'wayland-0', QUILLMAR_LOG: 'quillmar_server=debug,info' };
}

// Resolves once `file` exists.
const fileAppears = (file) => waitUntil(() => existsSync(file), { intervalMs: 20, message: file });

function banner(port) {
  return (
    '\n\n  This Quillmar server isn\'t linked to an account yet, so it won\'t share or play anything.\n' +
    '  Open its setup page in a browser on the same network to link it:\n' +
    `      http://localhost:${port} on this machine\n` +
    `      http://<this machine's address>:${port} from another device\n`
  );
}

describe('server name', { concurrency: true }, () => {
  test('the host name found at the first start is stored and wins over a later HOSTNAME', async () => {
    const dataDir = freshDataDir();
    assert.equal(await startedName(dataDir, { HOSTNAME: 'nas' }), 'nas');
    assert.equal(readSettings(dataDir).name, 'nas');
    assert.equal(await startedName(dataDir, { HOSTNAME: 'box' }), 'nas');
    assert.equal(readSettings(dataDir).name, 'nas');
  });

  test('QUILLMAR_NAME with surrounding blanks is used and stored as it is, over the stored name', async () => {
    const dataDir = freshDataDir();
    seedSettings(dataDir, { name: 'Old name' });
    assert.equal(await startedName(dataDir, { QUILLMAR_NAME: '  Living room  ', HOSTNAME: 'nas' }), '  Living room  ');
    assert.equal(readSettings(dataDir).name, '  Living room  ');
    // Without the variable the stored name stays.
    assert.equal(await startedName(dataDir, { HOSTNAME: 'nas' }), '  Living room  ');
  });

  test('a blank QUILLMAR_NAME does not count', async () => {
    const dataDir = freshDataDir();
    assert.equal(await startedName(dataDir, { QUILLMAR_NAME: ' \t ', HOSTNAME: 'nas' }), 'nas');
  });

  test('a blank stored name gives "Quillmar", even with HOSTNAME set, and "Quillmar" is stored', async () => {
    const dataDir = freshDataDir();
    seedSettings(dataDir, { name: '   ' });
    assert.equal(await startedName(dataDir, { HOSTNAME: 'box' }), 'Quillmar');
    assert.equal(readSettings(dataDir).name, 'Quillmar');
  });

  test('HOSTNAME is used untrimmed; a blank HOSTNAME gives "Quillmar" without reading /etc/hostname', async () => {
    const [a, b] = [freshDataDir(), freshDataDir()];
    const [padded, blank] = await Promise.all([startedName(a, { HOSTNAME: ' nas ' }), startedName(b, { HOSTNAME: '' })]);
    assert.equal(padded, ' nas ');
    assert.equal(blank, 'Quillmar');
  });

  test('without QUILLMAR_NAME, a stored name or HOSTNAME, /etc/hostname gives the name, trimmed', async (t) => {
    let host;
    try {
      host = readFileSync('/etc/hostname', 'utf8').trim();
    } catch {
      t.skip('/etc/hostname cannot be read here');
      return;
    }
    const dataDir = freshDataDir();
    assert.equal(await startedName(dataDir, { HOSTNAME: undefined }), host === '' ? 'Quillmar' : host);
    assert.equal(readSettings(dataDir).name, host === '' ? 'Quillmar' : host);
  });
});

describe('libraries named in QUILLMAR_LIBRARIES', { concurrency: true }, () => {
  const libraries = (dataDir) => sqliteRows(dataDir, 'SELECT id, name, kind, path FROM libraries ORDER BY id;');

  test('entries are written trimmed in order; for two entries with the same path the later wins', async () => {
    const dataDir = freshDataDir();
    await withServer(
      { dataDir, env: { QUILLMAR_LIBRARIES: ' Films | movies | /m/films ; Old|movies|/m/tv;Shows|shows|/m/tv; ' } },
      async (server) => assert.doesNotMatch(server.stdout, /no libraries set/),
    );
    assert.deepEqual(libraries(dataDir), [
      { id: 1, name: 'Films', kind: 'movies', path: '/m/films' },
      { id: 2, name: 'Shows', kind: 'shows', path: '/m/tv' },
    ]);
  });

  test('a library renamed since gets the variable\'s name and kind back at the next start; others stay untouched', async () => {
    const dataDir = freshDataDir();
    const env = { QUILLMAR_LIBRARIES: 'Films|movies|/m/films' };
    await withServer({ dataDir, env });
    runSqlite(
      dataDir,
      "UPDATE libraries SET name = 'Renamed', kind = 'shows' WHERE path = '/m/films';\n" +
        "INSERT INTO libraries (name, kind, path) VALUES ('Mine', 'shows', '/m/mine');",
    );
    await withServer({ dataDir, env });
    assert.deepEqual(libraries(dataDir), [
      { id: 1, name: 'Films', kind: 'movies', path: '/m/films' },
      { id: 2, name: 'Mine', kind: 'shows', path: '/m/mine' },
    ]);
  });

  test('an unset, empty or separator-only variable logs the INFO line and writes nothing', async () => {
    await Promise.all(
      [undefined, '', ' ; ;  '].map(async (value) => {
        const dataDir = freshDataDir();
        await withServer({ dataDir, env: { QUILLMAR_LIBRARIES: value } }, async (server) => {
          const infos = server.lines().filter((l) => l.endsWith(NO_LIBRARIES));
          assert.equal(infos.length, 1, String(value));
          assert.match(infos[0], /^\S+ {2}INFO quillmar_server: no libraries set/);
        });
        assert.deepEqual(libraries(dataDir), [], String(value));
      }),
    );
  });
});

describe('start-up lines and console guidance', { concurrency: true }, () => {
  test('an unlinked start writes its lines in order, the relay line after the listener lines', async () => {
    await withServer({}, async (server) => {
      const ev = events(server.stdout);
      assert.deepEqual(
        ev.map(({ level, target, message }) => [level, target, message]),
        [
          ['INFO', 'quillmar_server', NO_LIBRARIES],
          ['INFO', 'quillmar_server', `Quillmar server listening on http://127.0.0.1:${server.port}`],
          ['WARN', 'quillmar_server', ev[2]?.message],
          ['INFO', 'quillmar_server', STARTED],
        ],
      );
    });
  });

  test('the setup banner, byte for byte, in a container with /.dockerenv', async (t) => {
    if (!IN_CONTAINER) {
      t.skip('/.dockerenv does not exist here, so the banner lists the advertised addresses instead');
      return;
    }
    await withServer({}, async (server) => {
      // The WARN event from its prefix up to the next event's line.
      const m = server.stdout.match(/^(\S+)  WARN quillmar_server: ([\s\S]*?)\n(?=\d{4}-\d\d-\d\dT)/m);
      assert.ok(m, server.stdout);
      assert.match(m[1], TIMESTAMP);
      assert.equal(m[2], banner(server.port));
    });
  });

  test('in a container no browser is started, even on a desktop', async (t) => {
    if (!IN_CONTAINER) {
      t.skip('/.dockerenv does not exist here');
      return;
    }
    const env = { ...desktopWithoutOpener(), QUILLMAR_OPEN_BROWSER: undefined };
    // The launch comes before the relay line that ends the start-up.
    await withServer({ env }, async (server) => {
      assert.match(server.stdout, /from another device/);
      assert.doesNotMatch(server.stdout, /couldn't open a browser/);
    });
  });

  test('outside a container a desktop gets the browser on the local URL, unless QUILLMAR_OPEN_BROWSER is off', async (t) => {
    if (IN_CONTAINER) {
      t.skip('/.dockerenv exists: no browser is started there');
      return;
    }
    const { marker, env } = desktop();
    await withServer({ env }, async (server) => {
      await fileAppears(marker);
      // The opener may not have finished its line yet.
      await waitUntil(() => readFileSync(marker, 'utf8').endsWith('\n'), { intervalMs: 20, message: 'the whole line' });
      assert.equal(readFileSync(marker, 'utf8'), `http://localhost:${server.port}\n`);
    });
    // Switched off, not even an attempt: without an opener on the search
    // path an attempt would log its failure before the start-up's last line.
    await withServer({ env: { ...desktopWithoutOpener(), QUILLMAR_OPEN_BROWSER: 'off' } }, async (server) => {
      assert.match(server.stdout, /from another device/);
      assert.doesNotMatch(server.stdout, /couldn't open a browser/);
    });
  });

  test('QUILLMAR_ADVERTISE_URLS shows in the banner only outside a container', async (t) => {
    if (IN_CONTAINER) {
      t.skip('/.dockerenv exists: the banner lists the placeholder line instead of the advertised addresses');
      return;
    }
    const env = { QUILLMAR_ADVERTISE_URLS: 'http://127.0.0.1:1, http://192.168.1.20:32600 ,,' };
    await withServer({ env }, async (server) => {
      const m = server.stdout.match(/WARN quillmar_server: ([\s\S]*?)\n(?=\d{4}-\d\d-\d\dT)/);
      assert.ok(m, server.stdout);
      assert.equal(
        m[1],
        '\n\n  This Quillmar server isn\'t linked to an account yet, so it won\'t share or play anything.\n' +
          '  Open its setup page in a browser on the same network to link it:\n' +
          `      http://localhost:${server.port} on this machine\n` +
          '      http://192.168.1.20:32600\n',
      );
    });
  });

  test('a linked start writes the listening line and the hint, and no banner', async (t) => {
    // Linked through the stand-in, so the first report succeeds and writes
    // nothing: every WARN line would be the start-up's own.
    const s = await startStandin({ latestVersion: '1.1.0' });
    t.after(() => s.close());
    const env = { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_CLAIM_TOKEN: s.mintClaimToken() };
    await withServer({ env }, async (server) => {
      // The identity shows the latest version once the first report went through.
      await waitUntil(async () => JSON.parse((await request(server.port, { path: '/api/v1/identity' })).text).latest_version !== null, {
        intervalMs: 20,
        message: 'the latest version',
      });
      const stdout = await server.stopAndRead();
      const guidance = events(stdout).filter((e) => /listening on|in a browser|isn't linked/.test(e.message));
      assert.deepEqual(
        guidance.map(({ level, target, message }) => [level, target, message]),
        [
          ['INFO', 'quillmar_server', `Quillmar server listening on http://127.0.0.1:${server.port}`],
          ['INFO', 'quillmar_server', `open http://localhost:${server.port} in a browser on this network to watch`],
        ],
      );
      const lines = stdout.split('\n');
      const at = lines.findIndex((l) => l.includes('listening on'));
      assert.match(lines[at + 1], /^\S+ {2}INFO quillmar_server: open http:\/\/localhost:\d+ in a browser on this network to watch$/);
      assert.deepEqual(events(stdout).filter((e) => e.level === 'WARN'), []);
    });
  });

  test('a bind text with a host name binds through the resolver', async () => {
    await withServer({ host: 'localhost' }, async (server) => {
      const { port } = server;
      assert.match(server.stdout, new RegExp(`INFO quillmar_server: Quillmar server listening on http://localhost:${port}\n`));
      assert.match(server.stdout, new RegExp(`      http://localhost:${port} on this machine\n`));
      const r = await request(port, { path: '/api/v1/identity' });
      assert.equal(r.status, 200);
    });
  });

  test('only QUILLMAR_RELAY exactly "off" turns the relay off', async () => {
    await Promise.all(
      ['OFF', 'off ', 'no'].map(async (value) => {
        await withServer({ env: { QUILLMAR_RELAY: value }, wait: 'from another device' }, async (server) => {
          // The relay line would come before the server takes its first request.
          assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 200);
          assert.doesNotMatch(await server.stopAndRead(), /relay turned off/, value);
        });
      }),
    );
  });
});
