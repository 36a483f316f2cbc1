// The log lines on standard output: their format, colours and NO_COLOR, and
// the filter read from QUILLMAR_LOG, with the request-trace layer's target
// http_trace.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import {
  LINE,
  h2connect,
  h2request,
  rawExchange,
  request,
  runServerToExit,
  runSqlite,
  startServer,
  tempDir,
} from './harness.mjs';

const STARTED = 'relay turned off; apps can only reach this server directly';
const TIMESTAMP = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z/;
// Every escape sequence of the coloured output.
const ESCAPE = /\x1b\[[0-9;]*m/g;

// Starts a server; without a line to wait for (`wait: null`) it is ready once
// its port answers HTTP. Runs `fn` with it and stops it.
async function withServer({ env = {}, wait = STARTED, dataDir } = {}, fn = async () => {}) {
  const server = await startServer({ env, wait, dataDir: dataDir ?? path.join(tempDir(), 'data') });
  try {
    return await fn(server);
  } finally {
    await server.stop();
  }
}

// Lines that begin an event (the banner's further lines do not).
function eventLines(stdout) {
  return stdout.split('\n').filter((l) => TIMESTAMP.test(l));
}

// Makes every later GET /api/v1/identity fail with 500: the settings table is
// renamed behind the server's back, so reading the name finds no table.
function breakSettings(server) {
  runSqlite(server.dataDir, 'ALTER TABLE settings RENAME TO settings_gone;');
}

// An HTTP/2 connection that breaks the protocol (a DATA frame on stream 0):
// the server closes it, then writes a DEBUG line of its own target.
async function brokenHttp2(port) {
  const preface = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n');
  const dataOnStream0 = Buffer.from([0, 0, 4, 0x00, 0x00, 0, 0, 0, 0, 1, 2, 3, 4]);
  await rawExchange(port, [preface, dataOnStream0]);
}

describe('log lines', { concurrency: true }, () => {
  test('every event is one line: time, the level in five columns, the target, the message', async () => {
    await withServer({}, async (server) => {
      breakSettings(server);
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 500);
      await server.waitFor('response failed');
      const lines = eventLines(server.stdout);
      assert.ok(lines.length >= 6, server.stdout);
      for (const l of lines) assert.match(l, LINE);
      const info = lines.find((l) => l.includes('listening on'));
      assert.match(info, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z {2}INFO quillmar_server: Quillmar server listening on http:\/\/127\.0\.0\.1:\d+$/);
      assert.match(lines.find((l) => l.includes(' WARN ')), /^\S+Z {2}WARN quillmar_server: $/);
      const errors = lines.filter((l) => / ERROR /.test(l));
      assert.ok(errors.length >= 1, server.stdout);
      for (const l of errors) assert.match(l, /^\S+Z ERROR \S+: /);
      // Only the banner's own lines follow an event without a prefix of their own.
      const other = server.stdout.split('\n').filter((l) => l !== '' && !TIMESTAMP.test(l));
      assert.deepEqual(other, [
        "  This Quillmar server isn't linked to an account yet, so it won't share or play anything.",
        '  Open its setup page in a browser on the same network to link it:',
        `      http://localhost:${server.port} on this machine`,
        `      http://<this machine's address>:${server.port} from another device`,
      ]);
      assert.ok(server.stdout.endsWith('\n'));
    });
  });

  test('NO_COLOR=1 gives no escape sequence at all', async () => {
    await withServer({ env: { NO_COLOR: '1' } }, async (server) => {
      // ERROR lines as well as the start-up's INFO and WARN lines.
      breakSettings(server);
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 500);
      await server.waitFor('response failed');
      assert.match(server.stdout, / ERROR /);
      assert.doesNotMatch(server.stdout, /\x1b/);
    });
  });

  test('with NO_COLOR unset or empty the lines carry ANSI colours', async () => {
    await Promise.all(
      [undefined, ''].map((noColor) =>
        withServer({ env: { NO_COLOR: noColor } }, async (server) => {
          const raw = server.stdout.split('\n').filter((l) => l.startsWith('\x1b['));
          assert.ok(raw.length >= 4, JSON.stringify(server.stdout));
          for (const l of raw) {
            // The timestamp is faint; without the escapes the line is a plain line.
            assert.match(l, /^\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m /, JSON.stringify(l));
            assert.match(l.replace(ESCAPE, ''), LINE, JSON.stringify(l));
          }
          const info = raw.find((l) => l.includes('listening on'));
          assert.ok(info.includes('\x1b[32m INFO\x1b[0m'), JSON.stringify(info));
          const warn = raw.find((l) => l.includes('WARN'));
          assert.ok(warn.includes('\x1b[33m WARN\x1b[0m'), JSON.stringify(warn));
          // The target is faint, the message keeps the normal style.
          assert.ok(info.includes('\x1b[2mquillmar_server'), JSON.stringify(info));
          assert.ok(info.endsWith(`Quillmar server listening on http://127.0.0.1:${server.port}`), JSON.stringify(info));
        }),
      ),
    );
  });
});

describe('the log filter QUILLMAR_LOG', { concurrency: true }, () => {
  test('warn (in any letter case) writes only the banner', async () => {
    await Promise.all(
      ['warn', 'WaRn'].map((filter) =>
        withServer({ env: { QUILLMAR_LOG: filter }, wait: null }, async (server) => {
          // A request's DEBUG trace lines come before its answer.
          assert.equal((await request(server.port, { path: '/api/v1/nothing' })).status, 404);
          const stdout = (await server.stopAndRead()).replace(TIMESTAMP, 'T');
          assert.equal(
            stdout,
            'T  WARN quillmar_server: \n\n' +
              "  This Quillmar server isn't linked to an account yet, so it won't share or play anything.\n" +
              '  Open its setup page in a browser on the same network to link it:\n' +
              `      http://localhost:${server.port} on this machine\n` +
              `      http://<this machine's address>:${server.port} from another device\n\n`,
            filter,
          );
        }),
      ),
    );
  });

  test('the empty text writes nothing at all, not even ERROR lines', async () => {
    await withServer({ env: { QUILLMAR_LOG: '' }, wait: null }, async (server) => {
      breakSettings(server);
      // The handler's ERROR line and the trace's come before the answer.
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 500);
      assert.equal(await server.stopAndRead(), '');
      assert.equal(server.stderr, '');
    });
  });

  test('the empty text: a failed start-up still reports on standard error', async () => {
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    const { port } = holder.address();
    try {
      const r = await runServerToExit({ env: { QUILLMAR_LOG: '', QUILLMAR_BIND: `127.0.0.1:${port}` } });
      assert.equal(r.code, 1);
      assert.equal(r.stdout, '');
      assert.equal(r.stderr, `Error: binding 127.0.0.1:${port}\n\nCaused by:\n    Address already in use (os error 98)\n`);
    } finally {
      holder.close();
    }
  });

  test('a value with an unreadable piece is dropped whole: the default filter applies', async () => {
    // Were only the bad piece dropped, "warn" would hide the INFO lines.
    await Promise.all(
      ['warn,quillmar_server=loud', 'quillmar_server=loud'].map((filter) =>
        withServer({ env: { QUILLMAR_LOG: filter } }, async (server) => {
          // Its DEBUG trace lines come before the answer.
          assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 200);
          const lines = eventLines(await server.stopAndRead());
          assert.ok(lines.some((l) => l.endsWith('no libraries set in QUILLMAR_LIBRARIES; add them in the web app')), filter);
          assert.ok(lines.some((l) => / INFO quillmar_server: Quillmar server listening on /.test(l)), filter);
          assert.ok(lines.every((l) => !/ (DEBUG|TRACE) /.test(l)), `${filter}: ${server.stdout}`);
        }),
      ),
    );
  });

  test('quillmar_server=debug shows the server\'s own DEBUG lines but no request trace', async () => {
    await withServer({ env: { QUILLMAR_LOG: 'quillmar_server=debug' } }, async (server) => {
      await brokenHttp2(server.port);
      await server.waitFor(/ DEBUG /);
      breakSettings(server);
      // The handler's own ERROR line (a quillmar_server target) and any
      // trace line come before the answer.
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 500);
      const lines = eventLines(await server.stopAndRead());
      const debug = lines.filter((l) => / DEBUG /.test(l));
      assert.ok(debug.length >= 1, server.stdout);
      for (const l of debug) assert.match(l, /^\S+Z DEBUG quillmar_server(::\w+)*: /);
      assert.ok(lines.some((l) => /^\S+Z ERROR quillmar_server(::\w+)*: .*no such table: settings/.test(l)), server.stdout);
      // http_trace has no directive here, so none of its events is written.
      assert.doesNotMatch(server.stdout, /processing request|response failed|http_trace/);
    });
  });

  test('http_trace=debug shows the request span lines with method, uri and version', async () => {
    await withServer({ env: { QUILLMAR_LOG: 'http_trace=debug' }, wait: null }, async (server) => {
      // The readiness probes were traced too; they are the only GETs of
      // /api/v1/identity over HTTP/1.1 without a query.
      await server.waitFor(/uri=\/api\/v1\/identity version=HTTP\/1\.1\}: http_trace: finished processing request/);
      assert.match(server.stdout, /uri=\/api\/v1\/identity version=HTTP\/1\.1\}: http_trace: started processing request/);
      assert.equal((await request(server.port, { path: '/api/v1/identity?x=1&y=two' })).status, 200);
      assert.equal((await request(server.port, { method: 'POST', path: '/api/v1/nothing' })).status, 404);
      const session = h2connect(server.port);
      try {
        assert.equal((await h2request(session, { path: '/api/v1/identity' })).status, 200);
      } finally {
        session.close();
      }
      await server.waitFor(/uri=\/api\/v1\/identity version=HTTP\/2\.0\}: http_trace: finished processing request/);
      const lines = eventLines(server.stdout).filter((l) => !l.includes('uri=/api/v1/identity version=HTTP/1.1}'));
      const span = (method, uri, version) => `request{method=${method} uri=${uri} version=${version}}: http_trace: `;
      const expect = [
        [span('GET', '/api/v1/identity?x=1&y=two', 'HTTP/1.1'), 200],
        [span('POST', '/api/v1/nothing', 'HTTP/1.1'), 404],
        [span('GET', '/api/v1/identity', 'HTTP/2.0'), 200],
      ];
      assert.equal(lines.length, 6, server.stdout);
      expect.forEach(([prefix, status], i) => {
        assert.equal(lines[2 * i].replace(TIMESTAMP, 'T'), `T DEBUG ${prefix}started processing request`);
        assert.match(
          lines[2 * i + 1].replace(TIMESTAMP, 'T'),
          new RegExp(`^T DEBUG ${escapeRe(prefix)}finished processing request latency=\\d+ ms status=${status}$`),
        );
      });
      // Nothing of quillmar_server passes this filter.
      assert.doesNotMatch(server.stdout, /quillmar_server/);
    });
  });

  test('HTTP/1.0 requests carry the version HTTP/1.0', async () => {
    await withServer({ env: { QUILLMAR_LOG: 'http_trace=debug' }, wait: null }, async (server) => {
      const before = server.stdout.length;
      const answer = await rawExchange(server.port, 'GET /api/v1/identity HTTP/1.0\r\n\r\n');
      assert.match(answer.toString('latin1'), /^HTTP\/1\.[01] 200 /);
      await server.waitFor('version=HTTP/1.0}: http_trace: finished');
      assert.match(server.stdout.slice(before), /request\{method=GET uri=\/api\/v1\/identity version=HTTP\/1\.0\}: http_trace: started processing request\n/);
    });
  });

  test('the default filter writes "response failed" for a 5xx answer only', async () => {
    await withServer({}, async (server) => {
      assert.equal((await request(server.port, { path: '/api/v1/nothing' })).status, 404);
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 200);
      breakSettings(server);
      assert.equal((await request(server.port, { path: '/api/v1/identity' })).status, 500);
      // The lines of the first two answers were written before this one's.
      await server.waitFor('response failed');
      assert.doesNotMatch(server.stdout, /processing request/);
      const errors = eventLines(server.stdout).filter((l) => / ERROR /.test(l));
      assert.equal(errors.length, 2, server.stdout);
      // The handler's cause chain first, then the trace layer's line; the
      // request span is DEBUG, so it does not show.
      assert.match(errors[0], /^\S+Z ERROR quillmar_server(::\w+)*: .*no such table: settings/);
      assert.match(
        errors[1],
        /^\S+Z ERROR http_trace: response failed classification=Status code: 500 Internal Server Error latency=\d+ ms$/,
      );
    });
  });
});

function escapeRe(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
