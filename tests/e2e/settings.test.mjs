// GET and PATCH /api/v1/settings over HTTP/1.1 and HTTP/2: the view, each
// change with what it stores, records and reports, every refused value with
// nothing written, the body reader's and the role refusals, the relay forced
// off, and a failed write that keeps the changes before it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { loggedMessages, readSettings, runSqlite, sqliteRows, waitFor } from './harness.mjs';
import { OWNER_ONLY, PROTOCOLS, SERVER_ID, hostRoot, reportAnswered, startAdmin } from './admin_support.mjs';

const SETTINGS = '/api/v1/settings';

function viewText(a, { name, scan_interval_minutes = 60, relay_enabled, relay_forced_off }) {
  return JSON.stringify({
    name,
    scan_interval_minutes,
    relay_enabled,
    relay_forced_off,
    bind: `127.0.0.1:${a.server.port}`,
    data_dir: realpathSync(a.server.dataDir),
    install: 'native',
  });
}

const activity = (a) => sqliteRows(a.server.dataDir, 'SELECT id, kind, message FROM activity ORDER BY id;');
const heartbeatsSince = (a, mark) => a.s.requests.filter((q) => q.seq > mark && q.apiPath === `/servers/${SERVER_ID}/heartbeat`);
const badRequest = (error) => JSON.stringify({ code: 'bad_request', error });
const INTERVAL = 'scan every 5 minutes to once a week, or turn timed scans off';
const NAME = 'server names are 1 to 64 characters';
const FORCED_OFF = "the relay is turned off in this server's configuration (QUILLMAR_RELAY=off)";

describe('a server whose relay may be switched', () => {
  let a;
  before(async () => {
    // The name comes from the host's /etc/hostname; the relay is stored off.
    a = await startAdmin({
      env: { QUILLMAR_RELAY: undefined, QUILLMAR_TEST_HOST_ROOT: hostRoot({ '/etc/hostname': 'box\n' }) },
      sql: "INSERT INTO settings (key, value) VALUES ('relay', 'off');",
    });
  });
  after(() => a?.close());

  for (const protocol of PROTOCOLS) {
    test(`the owner reads the view over ${protocol}`, async () => {
      const r = await a.call(protocol, 'owner', { path: SETTINGS });
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.text, viewText(a, { name: 'box', relay_enabled: false, relay_forced_off: false }));
    });
  }

  test('a manager and a viewer are refused by both routes; a bad body is refused first', async () => {
    const before = activity(a);
    for (const protocol of PROTOCOLS) {
      for (const who of ['manager', 'viewer']) {
        for (const req of [{ path: SETTINGS }, { method: 'PATCH', path: SETTINGS, json: { name: 'Mine' } }]) {
          const r = await a.call(protocol, who, req);
          assert.equal(r.status, 403, `${who} ${req.method ?? 'GET'}`);
          assert.equal(r.text, OWNER_ONLY);
        }
      }
      // The body reader answers before the role check.
      const cases = [
        [{ body: '{', headers: { 'content-type': 'application/json' } }, 400, /^Failed to parse the request body as JSON: /],
        [{ body: '{}' }, 415, /^Expected request with `Content-Type: application\/json`$/],
        [{ json: [] }, 422, /^Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct SettingsChange at line 1 column \d+$/],
        [{ json: { name: 5 } }, 422, /^Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string/],
        [{ json: { relay_enabled: 'yes' } }, 422, /^Failed to deserialize the JSON body into the target type: invalid type: string "yes", expected a boolean/],
        [{ json: { scan_interval_minutes: 1.5 } }, 422, /^Failed to deserialize the JSON body into the target type: invalid type: floating point `1.5`/],
        [{ body: '{"name":"a","name":"b"}', headers: { 'content-type': 'application/json' } }, 422, /duplicate field `name`/],
      ];
      for (const [req, status, text] of cases) {
        const r = await a.call(protocol, 'viewer', { method: 'PATCH', path: SETTINGS, ...req });
        assert.equal(r.status, status, JSON.stringify(req));
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
        assert.match(r.text, text);
      }
    }
    assert.deepEqual(activity(a), before);
    assert.equal(readSettings(a.server.dataDir).name, 'box');
  });

  test('every refused value writes nothing and records nothing', async () => {
    const settingsBefore = readSettings(a.server.dataDir);
    const activityBefore = activity(a);
    const viewBefore = (await a.call('http/1.1', 'owner', { path: SETTINGS })).text;
    const cases = [
      [{ scan_interval_minutes: 4 }, INTERVAL],
      [{ scan_interval_minutes: 1 }, INTERVAL],
      [{ scan_interval_minutes: 10081 }, INTERVAL],
      [{ scan_interval_minutes: -1 }, INTERVAL],
      [{ name: 'Den', scan_interval_minutes: 3 }, INTERVAL], // the interval is checked first
      [{ name: 'Den', relay_enabled: true, scan_interval_minutes: 99999 }, INTERVAL],
      [{ name: '' }, NAME],
      [{ name: ' \t\u3000 ' }, NAME],
      [{ name: 'ä'.repeat(65) }, NAME],
      [{ name: 'x'.repeat(65), relay_enabled: true }, NAME],
    ];
    for (const [i, [json, message]] of cases.entries()) {
      const r = await a.call(PROTOCOLS[i % 2], 'owner', { method: 'PATCH', path: SETTINGS, json });
      assert.equal(r.status, 400, JSON.stringify(json));
      assert.equal(r.text, badRequest(message));
    }
    assert.deepEqual(readSettings(a.server.dataDir), settingsBefore);
    assert.deepEqual(activity(a), activityBefore);
    assert.equal((await a.call('h2', 'owner', { path: SETTINGS })).text, viewBefore);
  });

  test('each change is stored, shown, recorded once and a rename reported', async () => {
    // Rows build on one another: the body, then the view members, the stored
    // settings and the activity message it must give (null: none).
    const long = 'ä'.repeat(64); // 64 characters in 128 bytes
    const rows = [
      [{}, {}, {}, null],
      [{ name: null, scan_interval_minutes: null, relay_enabled: null }, {}, {}, null],
      [{ name: '  Den  ' }, { name: 'Den' }, { name: 'Den' }, 'alice renamed the server to Den.'],
      [{ name: 'Den' }, {}, {}, null],
      [{ scan_interval_minutes: 0 }, { scan_interval_minutes: 0 }, { scan_interval_minutes: '0' }, 'alice turned timed library scans off.'],
      [{ scan_interval_minutes: 5 }, { scan_interval_minutes: 5 }, { scan_interval_minutes: '5' }, 'alice set libraries to rescan every 5 minutes.'],
      [{ scan_interval_minutes: 5 }, {}, {}, 'alice set libraries to rescan every 5 minutes.'],
      [{ scan_interval_minutes: 10080 }, { scan_interval_minutes: 10080 }, { scan_interval_minutes: '10080' }, 'alice set libraries to rescan every 10080 minutes.'],
      [{ relay_enabled: true }, { relay_enabled: true }, { relay: 'on' }, 'alice turned the relay on.'],
      [{ relay_enabled: true, unknown: 1 }, {}, {}, null],
      [{ name: long }, { name: long }, { name: long }, `alice renamed the server to ${long}.`],
      [{ name: 'Den...' }, { name: 'Den...' }, { name: 'Den...' }, 'alice renamed the server to Den.'],
      [
        { name: 'Loft', scan_interval_minutes: 30, relay_enabled: false },
        { name: 'Loft', scan_interval_minutes: 30, relay_enabled: false },
        { name: 'Loft', scan_interval_minutes: '30', relay: 'off' },
        'alice renamed the server to Loft, set libraries to rescan every 30 minutes, turned the relay off.',
      ],
    ];
    let view = { name: 'box', scan_interval_minutes: 60, relay_enabled: false, relay_forced_off: false };
    let stored = readSettings(a.server.dataDir);
    for (const [i, [json, viewChange, storedChange, message]] of rows.entries()) {
      const what = JSON.stringify(json);
      const before = activity(a);
      const mark = a.s.requests.length;
      const r = await a.call(PROTOCOLS[i % 2], 'owner', { method: 'PATCH', path: SETTINGS, json });
      view = { ...view, ...viewChange };
      stored = { ...stored, ...storedChange };
      assert.equal(r.status, 200, `${what}: ${r.text}`);
      assert.equal(r.text, viewText(a, view), what);
      assert.equal((await a.call(PROTOCOLS[(i + 1) % 2], 'owner', { path: SETTINGS })).text, r.text, what);
      assert.deepEqual(readSettings(a.server.dataDir), stored, what);
      const added = activity(a).slice(before.length);
      assert.deepEqual(added.map((e) => [e.kind, e.message]), message ? [['server', message]] : [], what);
      if (viewChange.name !== undefined) {
        // The report carries the new name; it is the only one started.
        const beat = await reportAnswered(a.s, mark);
        assert.equal(JSON.parse(beat.body).name, view.name, what);
        assert.equal(heartbeatsSince(a, mark).length, 1, what);
      }
    }
    // The no-op rename above (row 4) started no report: every heartbeat since
    // the start belongs to a start-up or a rename.
    const renames = rows.filter(([, v]) => v.name !== undefined).length;
    assert.equal(heartbeatsSince(a, 0).length, 1 + renames);
  });

  test('a stored interval that is not an integer shows as 60', async () => {
    for (const [value, shown] of [
      ['abc', 60],
      ['1.5', 60],
      [' 15', 60],
      ['+15', 15],
    ]) {
      runSqlite(a.server.dataDir, `UPDATE settings SET value = '${value}' WHERE key = 'scan_interval_minutes';`);
      const r = await a.call('h2', 'owner', { path: SETTINGS });
      assert.equal(JSON.parse(r.text).scan_interval_minutes, shown, value);
    }
  });

  test('a write that fails answers 500 and keeps the changes made before it', async () => {
    runSqlite(
      a.server.dataDir,
      "CREATE TRIGGER relay_locked BEFORE INSERT ON settings WHEN NEW.key = 'relay' BEGIN SELECT RAISE(ABORT, 'relay is locked'); END;",
    );
    const before = activity(a);
    const mark = a.s.requests.length;
    const r = await a.call('h2', 'owner', { method: 'PATCH', path: SETTINGS, json: { name: 'Cellar', scan_interval_minutes: 45, relay_enabled: true } });
    assert.equal(r.status, 500);
    assert.equal(r.text, '{"code":"internal","error":"something went wrong on the server"}');
    await waitFor(() => loggedMessages(a.server, 'ERROR', 'quillmar_server::api'), (errors) => errors.some((m) => m.includes('relay is locked')));
    const stored = readSettings(a.server.dataDir);
    assert.equal(stored.name, 'Cellar');
    assert.equal(stored.scan_interval_minutes, '45');
    assert.equal(stored.relay, 'off');
    assert.deepEqual(activity(a), before);
    // The rename's report still runs.
    assert.equal(JSON.parse((await reportAnswered(a.s, mark)).body).name, 'Cellar');
    const view = JSON.parse((await a.call('http/1.1', 'owner', { path: SETTINGS })).text);
    assert.equal(view.name, 'Cellar');
    assert.equal(view.relay_enabled, false);
    runSqlite(a.server.dataDir, 'DROP TRIGGER relay_locked;');
  });
});

test('with the relay forced off it can be turned off but not on', async (t) => {
  // No stored switch: the flag starts on, and the view shows it off.
  const a = await startAdmin({ env: { QUILLMAR_TEST_HOST_ROOT: hostRoot({ '/etc/hostname': 'box\n' }) } });
  t.after(() => a.close());
  const forced = { name: 'box', relay_enabled: false, relay_forced_off: true };
  assert.equal((await a.call('http/1.1', 'owner', { path: SETTINGS })).text, viewText(a, forced));
  const before = activity(a);
  for (const protocol of PROTOCOLS) {
    for (const json of [{ relay_enabled: true }, { name: 'Den', relay_enabled: true }]) {
      const r = await a.call(protocol, 'owner', { method: 'PATCH', path: SETTINGS, json });
      assert.equal(r.status, 400);
      assert.equal(r.text, badRequest(FORCED_OFF));
    }
  }
  assert.deepEqual(activity(a), before);
  assert.equal(readSettings(a.server.dataDir).relay, undefined);

  const off = await a.call('h2', 'owner', { method: 'PATCH', path: SETTINGS, json: { relay_enabled: false } });
  assert.equal(off.status, 200);
  assert.equal(off.text, viewText(a, forced));
  assert.equal(readSettings(a.server.dataDir).relay, 'off');
  assert.deepEqual(activity(a).slice(before.length).map((e) => e.message), ['alice turned the relay off.']);
  // The flag is off now: the same again changes nothing.
  const again = await a.call('http/1.1', 'owner', { method: 'PATCH', path: SETTINGS, json: { relay_enabled: false } });
  assert.equal(again.status, 200);
  assert.equal(activity(a).length, before.length + 1);
});
