// The database file, its schema and the stored values that start-up reads
// back: the ticket key, the link and the activity log.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmodSync, closeSync, existsSync, mkdirSync, openSync, readFileSync, statSync, truncateSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import {
  AS_NOBODY,
  LINE,
  databaseFile,
  nobodyCanRun,
  readSettings,
  runServerToExit,
  runSqlite,
  seedSettings,
  sqliteRows,
  startServer,
  tempDir,
} from './harness.mjs';

// The last line of a start-up with QUILLMAR_RELAY=off: every step before serving is done.
const STARTED = 'relay turned off; apps can only reach this server directly';

// Starts a server on `dataDir`, waits until its start-up is over, runs `fn`
// with it and stops it.
async function withServer(dataDir, fn, env = {}) {
  const server = await startServer({ dataDir, env, wait: STARTED });
  try {
    return await fn(server);
  } finally {
    await server.stop();
  }
}

function freshDataDir() {
  return path.join(tempDir(), 'data');
}

function mode(file) {
  return statSync(file).mode & 0o777;
}

// The database file, its log and its index as they are now: the size and
// SHA-256 of each that exists.
function databaseFiles(dataDir) {
  const out = {};
  for (const f of ['quillmar.db', 'quillmar.db-wal', 'quillmar.db-shm']) {
    const file = path.join(dataDir, f);
    if (!existsSync(file)) continue;
    const bytes = readFileSync(file);
    out[f] = { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
  }
  return out;
}

// Column names of a table, in order.
function columns(dataDir, table) {
  return sqliteRows(dataDir, `SELECT name FROM pragma_table_info('${table}') ORDER BY cid;`).map((r) => r.name);
}

const TABLES = {
  libraries: ['id', 'name', 'kind', 'path'],
  items: [
    'id', 'library_id', 'kind', 'title', 'year', 'show_title', 'season', 'episode', 'path', 'size_bytes',
    'duration_secs', 'container', 'video_codec', 'width', 'height', 'hdr', 'audio_codec', 'audio_channels', 'added_at',
  ],
  users: ['id', 'account_id', 'username', 'email', 'role', 'status', 'created_at'],
  settings: ['key', 'value'],
  invites: [
    'id', 'kind', 'target', 'code', 'role', 'max_uses', 'uses', 'expires_at', 'require_approval', 'created_at', 'revoked_at',
  ],
  invite_libraries: ['invite_id', 'library_id'],
  grants: ['user_id', 'library_id'],
  library_scans: ['library_id', 'started_at', 'finished_at', 'report', 'error'],
  activity: ['id', 'at', 'kind', 'message'],
};

describe('database', { concurrency: true }, () => {
  test('a fresh start creates the nine tables and the indexes, in WAL mode, private to the account', async () => {
    const dataDir = freshDataDir();
    await withServer(dataDir, async () => {
      // Looked at while the server holds the file, before any other program opens it.
      for (const f of ['quillmar.db', 'quillmar.db-wal', 'quillmar.db-shm']) {
        assert.equal(mode(path.join(dataDir, f)).toString(8), '600', f);
      }
    });
    const tables = sqliteRows(dataDir, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;").map((r) => r.name);
    assert.deepEqual(tables, Object.keys(TABLES).sort());
    for (const [table, cols] of Object.entries(TABLES)) assert.deepEqual(columns(dataDir, table), cols, table);
    assert.deepEqual(
      sqliteRows(dataDir, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;"),
      [
        { name: 'items_library', tbl_name: 'items', sql: 'CREATE INDEX items_library ON items(library_id, added_at DESC)' },
        {
          name: 'items_list',
          tbl_name: 'items',
          sql: 'CREATE INDEX items_list ON items(library_id, added_at DESC, COALESCE(show_title, title), season, episode)',
        },
      ],
    );
    assert.equal(runSqlite(dataDir, 'PRAGMA journal_mode;'), 'wal\n');
  });

  test('the ticket key is stored once as 43 base64url characters and kept across starts; each start is one activity entry', async () => {
    const dataDir = freshDataDir();
    await withServer(dataDir, async () => {});
    const first = readSettings(dataDir).ticket_key;
    assert.match(first, /^[A-Za-z0-9_-]{43}$/);
    const schema = sqliteRows(dataDir, 'SELECT type, name, sql FROM sqlite_master ORDER BY name;');
    await withServer(dataDir, async () => {});
    assert.equal(readSettings(dataDir).ticket_key, first);
    // The second run of the schema batch changed nothing.
    assert.deepEqual(sqliteRows(dataDir, 'SELECT type, name, sql FROM sqlite_master ORDER BY name;'), schema);
    const activity = sqliteRows(dataDir, 'SELECT id, kind, message, at FROM activity ORDER BY id;');
    assert.deepEqual(
      activity.map(({ id, kind, message }) => ({ id, kind, message })),
      [
        { id: 1, kind: 'server', message: 'Quillmar 1.1.0 started' },
        { id: 2, kind: 'server', message: 'Quillmar 1.1.0 started' },
      ],
    );
    const now = Math.floor(Date.now() / 1000);
    for (const a of activity) assert.ok(a.at <= now && a.at > now - 120, `at ${a.at}`);
  });

  test('two fresh data directories get different ticket keys', async () => {
    const [a, b] = [freshDataDir(), freshDataDir()];
    await Promise.all([withServer(a, async () => {}), withServer(b, async () => {})]);
    assert.notEqual(readSettings(a).ticket_key, readSettings(b).ticket_key);
  });

  test('an existing database file keeps its mode', async () => {
    const dataDir = freshDataDir();
    mkdirSync(dataDir);
    writeFileSync(databaseFile(dataDir), '');
    chmodSync(databaseFile(dataDir), 0o644);
    await withServer(dataDir, async () => {
      assert.equal(mode(databaseFile(dataDir)).toString(8), '644');
    });
    assert.deepEqual(columns(dataDir, 'activity'), TABLES.activity);
  });

  test('a table of an older layout stays as it is', async () => {
    const dataDir = freshDataDir();
    runSqlite(dataDir, "CREATE TABLE users (id INTEGER PRIMARY KEY, account_id TEXT NOT NULL UNIQUE, username TEXT NOT NULL, email TEXT NOT NULL, role TEXT NOT NULL);");
    await withServer(dataDir, async () => {});
    assert.deepEqual(columns(dataDir, 'users'), ['id', 'account_id', 'username', 'email', 'role']);
  });

  test('an activity table the start entry cannot be written to gives one WARN line and the start-up goes on', async () => {
    const dataDir = freshDataDir();
    runSqlite(dataDir, 'CREATE TABLE activity (id INTEGER PRIMARY KEY, note TEXT);');
    await withServer(dataDir, async (server) => {
      const warns = server.lines().filter((l) => l.includes("couldn't record activity"));
      assert.equal(warns.length, 1);
      assert.match(warns[0], LINE);
      assert.match(warns[0], /^\S+ {2}WARN quillmar_server: couldn't record activity: table activity has no column named kind$/);
    });
  });

  test('the start keeps the newest 1000 activity entries, the start entry last', async () => {
    const dataDir = freshDataDir();
    runSqlite(
      dataDir,
      'CREATE TABLE activity (id INTEGER PRIMARY KEY, at INTEGER NOT NULL DEFAULT (unixepoch()), kind TEXT NOT NULL, message TEXT NOT NULL);\n' +
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) INSERT INTO activity (id, at, kind, message) SELECT i, 1700000000 + i, 'play', 'entry ' || i FROM n;",
    );
    await withServer(dataDir, async () => {});
    const [summary] = sqliteRows(dataDir, 'SELECT count(*) AS n, min(id) AS lo, max(id) AS hi FROM activity;');
    assert.deepEqual(summary, { n: 1000, lo: 202, hi: 1201 });
    assert.deepEqual(sqliteRows(dataDir, 'SELECT id, kind, message FROM activity WHERE id IN (202, 1200, 1201) ORDER BY id;'), [
      { id: 202, kind: 'play', message: 'entry 202' },
      { id: 1200, kind: 'play', message: 'entry 1200' },
      { id: 1201, kind: 'server', message: 'Quillmar 1.1.0 started' },
    ]);
  });

  test('a database path that is a folder stops the start-up with the path', async () => {
    const dataDir = freshDataDir();
    mkdirSync(databaseFile(dataDir), { recursive: true });
    const r = await runServerToExit({ dataDir });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, `Error: unable to open database file: ${dataDir}/quillmar.db\n`);
  });

  test('a data directory the account may not write to stops the start-up before any table exists', async (t) => {
    if (!nobodyCanRun()) {
      t.skip('the binary cannot be run as uid 65534 here (not root, no setpriv, or not executable for it)');
      return;
    }
    const parent = tempDir();
    chmodSync(parent, 0o755);
    mkdirSync(path.join(parent, 'data'), { mode: 0o755 });
    const r = await runServerToExit({ prefix: AS_NOBODY, cwd: parent, env: { QUILLMAR_DATA_DIR: 'data' } });
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'Error: unable to open database file: data/quillmar.db\n');
    assert.equal(existsSync(path.join(parent, 'data', 'quillmar.db')), false);
  });

  test('a file that is not a database stops the start-up and is left as it was', async () => {
    const dataDir = freshDataDir();
    mkdirSync(dataDir);
    const garbage = 'this is not an SQLite database, just some text long enough to look like a header\n'.repeat(20);
    writeFileSync(databaseFile(dataDir), garbage);
    const r = await runServerToExit({ dataDir });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, 'Error: file is not a database\n');
    assert.equal(readFileSync(databaseFile(dataDir), 'utf8'), garbage);
  });

  test('a damaged database stops the start-up and leaves the file, its log and its index byte for byte', async () => {
    const damages = [
      ['a header overwritten', (file) => {
        const fd = openSync(file, 'r+');
        writeSync(fd, Buffer.from('not a database header, not a database header, not a database header!'), 0, undefined, 0);
        closeSync(fd);
      }, 'Error: file is not a database\n'],
      ['the file cut short', (file) => truncateSync(file, 5000), 'Error: database disk image is malformed\n'],
    ];
    await Promise.all(
      damages.map(async ([what, damage, stderr]) => {
        const dataDir = freshDataDir();
        await withServer(dataDir, async () => {});
        // The tables and the first start's rows into the main file, then a
        // second start's rows in a log and index that its kill leaves behind.
        runSqlite(dataDir, 'PRAGMA wal_checkpoint(TRUNCATE);');
        await withServer(dataDir, async () => {});
        damage(databaseFile(dataDir));
        const before = databaseFiles(dataDir);
        assert.deepEqual(Object.keys(before), ['quillmar.db', 'quillmar.db-wal', 'quillmar.db-shm'], what);
        assert.ok(before['quillmar.db-wal'].size > 0, what);

        const r = await runServerToExit({ dataDir });
        assert.equal(r.code, 1, what);
        assert.equal(r.stdout, '', what);
        assert.equal(r.stderr, stderr, what);
        assert.deepEqual(databaseFiles(dataDir), before, what);
      }),
    );
  });

  test('a stored ticket key of the wrong length stops the start-up', async () => {
    // 42 characters decode to 31 bytes, 44 characters to 33.
    await Promise.all(
      ['A'.repeat(42), 'A'.repeat(44), ''].map(async (key) => {
        const dataDir = freshDataDir();
        seedSettings(dataDir, { ticket_key: key });
        const r = await runServerToExit({ dataDir });
        assert.equal(r.code, 1, key);
        assert.equal(r.stderr, 'Error: stored ticket key has the wrong length\n', key);
        assert.equal(readSettings(dataDir).ticket_key, key);
      }),
    );
  });

  test('a stored ticket key that is not unpadded base64url stops the start-up with the decoder error', async () => {
    // A padded key, and keys with "+" and "/" (standard base64), each 32 bytes' worth.
    const keys = [`${'A'.repeat(43)}=`, `${'A'.repeat(42)}+`, `/${'A'.repeat(42)}`];
    await Promise.all(
      keys.map(async (key) => {
        const dataDir = freshDataDir();
        seedSettings(dataDir, { ticket_key: key });
        const r = await runServerToExit({ dataDir });
        assert.equal(r.code, 1, key);
        // One line without causes; the decoder's wording is its own.
        assert.match(r.stderr, /^Error: [^\n]+\n$/, key);
        assert.notEqual(r.stderr, 'Error: stored ticket key has the wrong length\n', key);
        assert.doesNotMatch(r.stderr, /listening/, key);
      }),
    );
  });

  test('stored Tessary keys that do not read stop the start-up with the JSON error as the cause', async () => {
    const cases = [
      ['not json', /\bline 1 column \d+\b/],
      ['[1]', /struct PublicKey/],
      ['[{"kid":"k1"}]', /\bkey\b/],
      ['[] x', /\bline 1 column \d+\b/],
    ];
    await Promise.all(
      cases.map(async ([keys, cause]) => {
        const dataDir = freshDataDir();
        seedSettings(dataDir, { server_id: 'srv_1', tessary_keys: keys, server_secret: 'sec_1' });
        const r = await runServerToExit({ dataDir });
        assert.equal(r.code, 1, keys);
        const m = r.stderr.match(/^Error: reading stored Tessary keys\n\nCaused by:\n {4}(\S[^\n]*)\n$/);
        assert.ok(m, `${keys}: ${JSON.stringify(r.stderr)}`);
        assert.match(m[1], cause, keys);
      }),
    );
  });

  test('stored Tessary keys without a server id are not read: the server starts unlinked', async () => {
    const dataDir = freshDataDir();
    seedSettings(dataDir, { tessary_keys: 'not json', server_secret: 'sec_1' });
    await withServer(dataDir, async (server) => {
      assert.match(server.stdout, /isn't linked to an account yet/);
    });
    assert.equal(readSettings(dataDir).tessary_keys, 'not json');
  });
});
