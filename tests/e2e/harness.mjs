// Starts the real server binary for end-to-end tests and talks to it over
// HTTP/1.1 and HTTP/2 on loopback.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { after, afterEach, beforeEach } from 'node:test';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import http from 'node:http';
import http2 from 'node:http2';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT_MS, waitUntil } from './wait.mjs';

export { SERVERS_AT_ONCE, SETTLE_MS, WAIT_MS, settleInTurns, waitFor, waitUntil } from './wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const serverBin =
  process.env.QUILLMAR_SERVER_BIN ?? path.join(repoRoot, 'build/test/server/src/main/quillmar-server');

// A fresh temporary folder, removed when the test process ends.
const tempDirs = [];
export function tempDir(prefix = 'quillmar-e2e-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}
process.on('exit', () => {
  for (const d of tempDirs) rmSync(d, { recursive: true, force: true });
});

// ---- everything a test starts ends with it ----
//
// Servers, stand-ins and browsers register here when they start (servers
// and runs to exit in this file, stand-ins in standin.mjs, browsers in
// tests/browser/browser.mjs). Each is ended when the test that started it
// ends, however it ends (passed, failed, timed out); one started in a
// `before` hook, or while tests of a concurrent suite ran, is ended when the
// file's tests are done. A signal to the test process ends every child
// process at once, and so does the process's exit.

// name, stop() (orderly, may be async), kill() (at once, synchronous), scope.
const owned = new Set();
// The tests running now, as { name, items }; several at once in a concurrent suite.
const runningTests = [];

// The test a thing started now belongs to: the innermost running test when
// the tests running are one chain of a test and its subtests, else none
// (the file).
function currentScope() {
  if (runningTests.length === 0) return null;
  const innermost = runningTests[runningTests.length - 1];
  const chain = runningTests.every((s) => s === innermost || innermost.name.startsWith(`${s.name} > `));
  return chain ? innermost : null;
}

// Registers something a test started: `stop` ends it in an orderly way
// (once; it may return a promise), `kill` ends it at once without waiting
// (for signals and the exit; defaults to nothing). Gives a function that
// unregisters it (for a thing that ended by itself). Exported for helpers
// that start other long-lived things.
export function ownResource(name, { stop, kill = () => {} }) {
  const scope = currentScope();
  let stopped = null;
  const entry = {
    name,
    scope,
    stop: () => (stopped ??= Promise.resolve().then(stop).catch(() => {})),
    kill: () => {
      try {
        kill();
      } catch {
        // already gone
      }
    },
  };
  owned.add(entry);
  scope?.items.add(entry);
  return () => {
    owned.delete(entry);
    scope?.items.delete(entry);
  };
}
globalThis[Symbol.for('quillmar.test.ownResource')] = ownResource;

async function stopEntries(entries) {
  await Promise.all(
    [...entries].map(async (e) => {
      owned.delete(e);
      e.scope?.items.delete(e);
      await e.stop();
    }),
  );
}

// The hooks only where tests run: a script such as a benchmark that uses
// the harness would otherwise print an empty test report.
const underTest = process.env.NODE_TEST_CONTEXT !== undefined || /\.test\.[cm]?js$/.test(process.argv[1] ?? '');
const testName = (t) => t.fullName ?? t.name;
if (underTest) {
  beforeEach((t) => {
    runningTests.push({ name: testName(t), items: new Set() });
  });
  afterEach(async (t) => {
    const name = testName(t);
    const i = runningTests.findLastIndex((s) => s.name === name);
    if (i === -1) return;
    const [scope] = runningTests.splice(i, 1);
    await stopEntries(scope.items);
  });
  // Once the file's own `after` hooks have had their turn, whatever is left
  // is ended; a process that still does not exit (a timer or socket a hung
  // test left) is ended a little later, with its test results already out.
  after(() => {
    setTimeout(() => {
      stopEntries(owned).then(() => setTimeout(() => process.exit(), 3000).unref());
    }, 1000).unref();
  });
}
function killAll() {
  for (const e of owned) e.kill();
}
process.on('exit', killAll);
for (const [signal, code] of [
  ['SIGTERM', 143],
  ['SIGINT', 130],
  ['SIGHUP', 129],
]) {
  process.on(signal, () => {
    killAll();
    process.exit(code);
  });
}

// A loopback port that was free a moment ago.
// Ports for test servers come from below the ephemeral range: a port taken
// from that range can be handed to an outgoing connection between our check
// and the server's bind. Each test process walks its own stretch of the
// range (by pid), and a port counts as free when a listen on it succeeds.
const EPHEMERAL_LOW = (() => {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();
const PORT_LOW = 10000;
const PORT_SPAN = Math.max(EPHEMERAL_LOW - PORT_LOW, 1000);
let nextPort = PORT_LOW + ((process.pid * 97) % PORT_SPAN);

function tryListen(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let i = 0; i < PORT_SPAN; i += 1) {
    const port = nextPort;
    nextPort = PORT_LOW + ((nextPort - PORT_LOW + 1) % PORT_SPAN);
    if (await tryListen(port)) return port;
  }
  throw new Error('no free test port below the ephemeral range');
}

// The environment every test server starts from: no colours, no browser, an
// account service that nobody listens on, and no inherited QUILLMAR_ values.
function baseEnv(dataDir) {
  const env = {
    PATH: process.env.PATH,
    NO_COLOR: '1',
    QUILLMAR_OPEN_BROWSER: 'off',
    QUILLMAR_TESSARY_URL: 'http://127.0.0.1:9',
    QUILLMAR_DATA_DIR: dataDir,
    QUILLMAR_RELAY: 'off',
    QUILLMAR_INSTALL: 'native',
    NO_PROXY: '127.0.0.1,localhost,::1',
    no_proxy: '127.0.0.1,localhost,::1',
  };
  // QUILLMAR_TEST_MARK: tools/testrun/run.mjs finds the processes a test file left behind by it.
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS', 'QUILLMAR_TEST_MARK']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return env;
}

function mergeEnv(base, extra) {
  const env = { ...base };
  for (const [k, v] of Object.entries(extra ?? {})) {
    if (v === undefined || v === null) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Runs the binary until it exits (or `timeoutMs` passes, then kills it).
export function runToExit({ env, cwd, timeoutMs = WAIT_MS } = {}) {
  return runServerToExit({ env, cwd, timeoutMs });
}

// A running server. `lines` collects stdout as it arrives.
export class Server {
  constructor(child, port, dataDir) {
    this.child = child;
    this.port = port;
    this.dataDir = dataDir;
    this.stdout = '';
    this.stderr = '';
    this.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    child.stdout.on('data', (d) => {
      this.stdout += d;
      this._check();
    });
    child.stderr.on('data', (d) => (this.stderr += d));
    this._waiters = [];
    const forget = ownResource(`server ${child.pid}`, { stop: () => this.stop(), kill: () => child.kill('SIGKILL') });
    this.exited.then(forget);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  _check() {
    this._waiters = this._waiters.filter((w) => {
      if (w.test(this.stdout)) {
        w.resolve(this.stdout);
        return false;
      }
      return true;
    });
  }

  // Resolves once stdout matches `pattern` (a RegExp or text); rejects on exit or time-out.
  waitFor(pattern, timeoutMs = WAIT_MS) {
    const test = (s) => (typeof pattern === 'string' ? s.includes(pattern) : pattern.test(s));
    if (test(this.stdout)) return Promise.resolve(this.stdout);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${pattern}; stdout:\n${this.stdout}\nstderr:\n${this.stderr}`)), timeoutMs);
      const w = {
        test,
        resolve: (s) => {
          clearTimeout(timer);
          resolve(s);
        },
      };
      this._waiters.push(w);
      this.exited.then(() => {
        clearTimeout(timer);
        if (!test(this.stdout)) reject(new Error(`server exited; stdout:\n${this.stdout}\nstderr:\n${this.stderr}`));
      });
    });
  }

  // Log lines (without the trailing newline) written so far.
  lines() {
    return this.stdout.split('\n').filter((l) => l.length > 0);
  }

  // Resolves with the first answer of GET /api/v1/identity once the port
  // takes connections; rejects when the process exits first or `timeoutMs` passes.
  async answering(timeoutMs = WAIT_MS) {
    const end = Date.now() + timeoutMs;
    let gone = false;
    this.exited.then(() => (gone = true));
    for (;;) {
      if (gone) throw new Error(`server exited; stdout:\n${this.stdout}\nstderr:\n${this.stderr}`);
      try {
        return await request(this.port, { path: '/api/v1/identity' });
      } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  }

  // Stops the server and gives everything it wrote. The server logs an
  // answer's events before it sends the answer, so once a test has its
  // answers, this output holds every line they caused: a test that checks a
  // line is absent reads it here instead of after a pause.
  async stopAndRead() {
    await this.stop();
    return this.stdout;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }
}

// Starts the server on a free loopback port and waits for its listening line,
// or with `wait: null` until its port answers HTTP (for filters that hide the
// line). `env` entries set to undefined remove a variable. `prefix` runs it
// through a wrapper such as taskset or AS_NOBODY; `host` is the bind's host.
// A port can still be taken between our check and the server's bind: a start
// that the server itself reports as "Address already in use" is tried again
// on another port, on the data directory as it was before the attempt.
export async function startServer({ env, dataDir, cwd, prefix = [], wait = 'Quillmar server listening on', host = '127.0.0.1' } = {}) {
  const root = dataDir ?? path.join(tempDir(), 'data');
  const ownBind = env?.QUILLMAR_BIND !== undefined;
  let snapshot;
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const fullEnv = mergeEnv({ ...baseEnv(root), QUILLMAR_BIND: `${host}:${port}` }, env);
    const [cmd, ...args] = [...prefix, serverBin];
    if (attempt === 1 && !ownBind) snapshot = snapshotDir(root);
    const child = spawn(cmd, args, { env: fullEnv, cwd: cwd ?? path.dirname(root) });
    const server = new Server(child, port, root);
    try {
      if (wait) await server.waitFor(wait);
      else await server.answering();
      return server;
    } catch (e) {
      await server.stop();
      if (!ownBind && attempt < 5 && server.stderr.includes('Address already in use')) {
        snapshot.restore();
        continue;
      }
      throw e;
    }
  }
}

// Keeps a copy of a folder (or notes that it is missing) so that it can be
// put back as it was, with its owners and modes (a data directory may
// belong to the unprivileged user).
function snapshotDir(dir) {
  const copy = existsSync(dir) ? path.join(tempDir('quillmar-e2e-snapshot-'), 'copy') : null;
  if (copy) execFileSync('cp', ['-a', dir, copy]);
  return {
    restore() {
      rmSync(dir, { recursive: true, force: true });
      if (copy) execFileSync('cp', ['-a', copy, dir]);
    },
  };
}

// One HTTP/1.1 request; resolves to { status, headers, body (Buffer), text }.
export function request(port, { method = 'GET', path: p = '/', headers = {}, body, host = '127.0.0.1', agent = false } = {}) {
  return http1Request({ host, port, method, path: p, headers, body, agent });
}

// One HTTP/1.1 request with its agent; `onSocket` sees the socket it used.
function http1Request({ host, port, method, path: p, headers, body, agent, onSocket }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: p, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, rawHeaders: res.rawHeaders, body: buf, text: buf.toString('utf8') });
      });
      res.on('error', reject);
    });
    if (onSocket) req.on('socket', onSocket);
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// An HTTP/2 connection with prior knowledge (no TLS, no upgrade).
export function h2connect(port, host = '127.0.0.1') {
  return http2.connect(`http://${host}:${port}`);
}

// One request on an HTTP/2 session; resolves to { status, headers, body, text }.
// The stream's end is said outright: node would end a DELETE (and GET and
// HEAD) at its headers, before a body could follow.
export function h2request(session, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':method': method, ':path': p, ...headers }, { endStream: body === undefined });
    const chunks = [];
    let head;
    stream.on('response', (h) => (head = h));
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const buf = Buffer.concat(chunks);
      resolve({ status: head?.[':status'], headers: head, body: buf, text: buf.toString('utf8') });
    });
    stream.on('error', reject);
    if (body !== undefined) stream.write(body);
    stream.end();
  });
}

// Sends raw bytes and collects everything until the server closes the
// connection, or with `idleMs` also until that long passes quietly (for a
// server that keeps the connection open). A slow answer is not an empty one:
// without `idleMs` only the close ends the exchange.
export function rawExchange(port, bytes, { idleMs, host = '127.0.0.1' } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, host);
    const chunks = [];
    let timer;
    const finish = () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(Buffer.concat(chunks));
    };
    const arm = () => {
      if (idleMs === undefined) return;
      clearTimeout(timer);
      timer = setTimeout(finish, idleMs);
    };
    sock.on('connect', () => {
      for (const part of Array.isArray(bytes) ? bytes : [bytes]) sock.write(part);
      arm();
    });
    sock.on('data', (d) => {
      chunks.push(d);
      arm();
    });
    sock.on('end', finish);
    sock.on('close', finish);
    sock.on('error', (e) => (chunks.length ? finish() : reject(e)));
  });
}

// The messages of the log lines of one level and target ("INFO", "quillmar_server").
export function loggedMessages(server, level, target) {
  const prefix = `${level.padStart(5)} ${target}: `;
  return server
    .lines()
    .map((l) => l.slice(28))
    .filter((l) => l.startsWith(prefix))
    .map((l) => l.slice(prefix.length));
}

// The line format: RFC 3339 UTC with microseconds, the level in five columns, the target.
export const LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) \S.*$/;

// ---- one connection for several requests ----

// A client that keeps one connection for every request it sends: HTTP/1.1
// with keep-alive ('http/1.1') or HTTP/2 with prior knowledge ('h2').
// request() resolves to { status, headers (names in lower case, no pseudo
// headers), rawHeaders (names and values as they came, HTTP/1.1 only),
// body, text }. `sockets` counts the connections it opened.
export function openConnection(port, protocol, host = '127.0.0.1') {
  if (protocol === 'h2') {
    const session = http2.connect(`http://${host}:${port}`);
    session.on('error', () => {});
    return {
      protocol,
      get sockets() {
        return 1;
      },
      async request(opts) {
        const r = await h2request(session, opts);
        const headers = {};
        for (const [k, v] of Object.entries(r.headers ?? {})) if (!k.startsWith(':')) headers[k] = v;
        return { ...r, headers, rawHeaders: null };
      },
      close() {
        session.close();
      },
    };
  }
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const seen = new Set();
  return {
    protocol,
    get sockets() {
      return seen.size;
    },
    request({ method = 'GET', path: p = '/', headers = {}, body } = {}) {
      return http1Request({ host, port, method, path: p, headers, body, agent, onSocket: (s) => seen.add(s) });
    },
    close() {
      agent.destroy();
    },
  };
}

// ---- seeding a data directory ----

// Runs SQL on a database file with the sqlite3 program.
export function sqlite(dbFile, sql, { json = false } = {}) {
  const args = ['-bail', '-batch', '-cmd', '.timeout 5000', ...(json ? ['-json'] : []), dbFile];
  return execFileSync('sqlite3', args, { input: sql, encoding: 'utf8', stdio: ['pipe', 'pipe', 'pipe'] });
}

// A SQL text literal.
export function sqlText(value) {
  return `'${String(value).replaceAll("'", "''")}'`;
}

// SQL that links a server as a claim would and adds libraries and people:
// serverId, keys ([{kid, key}], stored as given), secret, libraries
// ([{id, name, kind, path}]), people ([{id, account_id, username, email,
// role, status, created_at, library_ids}]).
export function linkSql({ serverId, keys = [], secret = 'sec_test', libraries = [], people = [] }) {
  const lines = [];
  const setting = (k, v) => lines.push(`INSERT OR REPLACE INTO settings (key, value) VALUES (${sqlText(k)}, ${sqlText(v)});`);
  if (serverId !== undefined) setting('server_id', serverId);
  setting('tessary_keys', JSON.stringify(keys.map(({ kid, key }) => ({ kid, key }))));
  if (secret !== undefined) setting('server_secret', secret);
  for (const l of libraries) {
    lines.push(`INSERT INTO libraries (id, name, kind, path) VALUES (${l.id}, ${sqlText(l.name ?? `Library ${l.id}`)}, ${sqlText(l.kind ?? 'movies')}, ${sqlText(l.path ?? `/media/${l.id}`)});`);
  }
  for (const p of people) {
    lines.push(
      `INSERT INTO users (id, account_id, username, email, role, status, created_at) VALUES (${p.id}, ${sqlText(p.account_id)}, ${sqlText(p.username)}, ${sqlText(p.email)}, ${sqlText(p.role ?? 'viewer')}, ${sqlText(p.status ?? 'active')}, ${p.created_at ?? 1700000000});`,
    );
    for (const lib of p.library_ids ?? []) lines.push(`INSERT INTO grants (user_id, library_id) VALUES (${p.id}, ${lib});`);
  }
  return lines.join('\n');
}

// Starts a server on a data directory prepared beforehand: the schema of
// server/sql/schema.sql, then `sql`.
export async function startSeededServer({ sql = '', env, dataDir, ...rest } = {}) {
  const root = dataDir ?? path.join(tempDir(), 'data');
  mkdirSync(root, { recursive: true });
  const schema = readFileSync(path.join(repoRoot, 'server/sql/schema.sql'), 'utf8');
  sqlite(path.join(root, 'quillmar.db'), `${schema}\n${sql}\n`);
  return startServer({ env, dataDir: root, ...rest });
}

// ---- data directories through the sqlite3 tool; runs with a chosen data
// directory or a wrapper; readiness without a log line; thread counts ----

// The database file of a data directory.
export function databaseFile(dataDir) {
  return path.join(dataDir, 'quillmar.db');
}

// Runs SQL on a data directory's quillmar.db with the sqlite3 tool, which
// creates the folder and the file when missing; gives its standard output
// (rows as JSON with `json`). Stops at the first failing statement and throws.
export function runSqlite(dataDir, sql, { json = false } = {}) {
  mkdirSync(dataDir, { recursive: true });
  return sqlite(databaseFile(dataDir), sql, { json });
}

// The rows of one query as objects keyed by column name.
export function sqliteRows(dataDir, sql) {
  const out = runSqlite(dataDir, sql, { json: true }).trim();
  return out === '' ? [] : JSON.parse(out);
}

// Stores settings before a start: creates the settings table as the schema
// declares it when it is missing, then upserts every key.
export function seedSettings(dataDir, settings) {
  const rows = Object.entries(settings).map(([k, v]) => `(${sqlText(k)}, ${sqlText(v)})`);
  let sql = 'CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n';
  if (rows.length) {
    sql += `INSERT INTO settings (key, value) VALUES ${rows.join(', ')} ON CONFLICT(key) DO UPDATE SET value = excluded.value;\n`;
  }
  runSqlite(dataDir, sql);
}

// Every stored setting as { key: value }.
export function readSettings(dataDir) {
  const rows = sqliteRows(dataDir, 'SELECT key, value FROM settings ORDER BY key;');
  return Object.fromEntries(rows.map((r) => [r.key, r.value]));
}

// Runs the binary to its exit on the given data directory (default: "data" in
// a new temporary folder) from the given working folder (default: the data
// directory's parent). `prefix` runs it through a wrapper such as setpriv.
// It binds a free loopback port unless `env` names QUILLMAR_BIND: a start-up
// meant to fail may get as far as binding, and the default port is the one
// a real server on this machine holds.
// Resolves to { code, signal, stdout, stderr, dataDir }.
export async function runServerToExit({ env, dataDir, cwd, prefix = [], timeoutMs = WAIT_MS } = {}) {
  const root = dataDir ?? path.join(tempDir(), 'data');
  const [cmd, ...args] = [...prefix, serverBin];
  const bind = env && 'QUILLMAR_BIND' in env ? {} : { QUILLMAR_BIND: `127.0.0.1:${await freePort()}` };
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { env: mergeEnv({ ...baseEnv(root), ...bind }, env), cwd: cwd ?? path.dirname(root) });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    const forget = ownResource(`server ${child.pid}`, { stop: () => child.kill('SIGKILL'), kill: () => child.kill('SIGKILL') });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      forget();
      resolve({ code, signal, stdout, stderr, dataDir: root });
    });
  });
}

// Resolves to the first answer of GET /api/v1/identity once the port takes
// connections: readiness for a server that writes no log line.
export async function waitForHttp(port, timeoutMs = WAIT_MS) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      return await request(port, { path: '/api/v1/identity' });
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// The number of threads of a running process.
export function threadCount(pid) {
  return readdirSync(`/proc/${pid}/task`).length;
}

// The wrapper that runs the binary as the unprivileged uid and gid 65534.
export const AS_NOBODY = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];

// Whether the binary can run through AS_NOBODY here (the tests run as root,
// setpriv exists, and uid 65534 may execute the binary).
export function nobodyCanRun() {
  const r = spawnSync(AS_NOBODY[0], [...AS_NOBODY.slice(1), '/bin/sh', '-c', 'test -x "$1"', 'sh', serverBin]);
  return r.status === 0;
}
