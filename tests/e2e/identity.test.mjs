// The identity routes: /health, /identity and /me on linked and unlinked
// servers, over HTTP/1.1 and HTTP/2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startSeededServer, linkSql, openConnection, rawExchange } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

const PROTOCOLS = ['http/1.1', 'h2'];
const HEALTH = '{"status":"ok","version":"1.1.0"}';

let s;
let linked;
const people = {};

before(async () => {
  s = await startStandin();
  const record = s.addServer({ id: 'srv-test', owner: 'owner' });
  for (const login of ['viewer', 'waiting', 'stranger']) s.addAccount({ username: login });
  const acc = (login) => s.findAccount(login).id;
  people.owner = {
    id: 1,
    account_id: record.owner.id,
    username: 'Ada "the owner" \\ Lovelace',
    email: 'ada@example.test',
    role: 'owner',
    status: 'active',
    created_at: 1700000001,
    library_ids: [12, 3, 7],
  };
  people.viewer = { id: 4, account_id: acc('viewer'), username: 'viewer', email: 'viewer@example.test', role: 'viewer', status: 'active', created_at: -3, library_ids: [] };
  people.waiting = { id: 9, account_id: acc('waiting'), username: 'waiting', email: 'w@example.test', role: 'manager', status: 'pending', created_at: 1700000002, library_ids: [3] };
  linked = await startSeededServer({
    sql: linkSql({
      serverId: 'srv-test',
      keys: s.keys,
      secret: record.secret,
      libraries: [{ id: 3 }, { id: 7 }, { id: 12 }],
      people: Object.values(people),
    }),
    env: {
      QUILLMAR_TESSARY_URL: s.url,
      QUILLMAR_TESSARY_PUBLIC_URL: 'https://accounts.example/sub/',
      QUILLMAR_WEB_URL: 'https://web.example',
      QUILLMAR_NAME: 'Den',
    },
  });
});

after(async () => {
  await linked?.stop();
  await s?.close();
});

const bearer = (login) => ({ authorization: `Bearer ${s.accessToken({ account: login })}` });

// The user JSON as the server writes it: fixed member order, grants ascending.
function userJson(p) {
  return JSON.stringify({
    id: p.id,
    account_id: p.account_id,
    username: p.username,
    email: p.email,
    role: p.role,
    status: p.status,
    library_ids: [...p.library_ids].sort((a, b) => a - b),
    created_at: p.created_at,
  });
}

for (const protocol of PROTOCOLS) {
  test(`${protocol}: /me and /identity on a linked server, one connection`, async () => {
    const conn = openConnection(linked.port, protocol);
    try {
      const cases = [
        {
          name: 'owner',
          headers: bearer('owner'),
          status: 200,
          body: `{"id":1,"account_id":"${people.owner.account_id}","username":"Ada \\"the owner\\" \\\\ Lovelace","email":"ada@example.test","role":"owner","status":"active","library_ids":[3,7,12],"created_at":1700000001}`,
        },
        { name: 'viewer without grants', headers: bearer('viewer'), status: 200, body: userJson(people.viewer) },
        { name: 'pending', headers: bearer('waiting'), status: 403, body: '{"code":"pending","error":"the owner hasn\'t approved you yet"}' },
        { name: 'stranger', headers: bearer('stranger'), status: 403, body: '{"code":"no_access","error":"you don\'t have access to this server"}' },
        { name: 'no token', headers: {}, status: 401, body: '{"code":"signed_out","error":"sign in to continue"}' },
      ];
      for (const c of cases) {
        const r = await conn.request({ path: '/api/v1/me', headers: c.headers });
        assert.equal(r.status, c.status, c.name);
        assert.equal(r.headers['content-type'], 'application/json', c.name);
        assert.equal(r.text, c.body, c.name);
      }

      const id = await conn.request({ path: '/api/v1/identity' });
      assert.equal(id.status, 200);
      assert.equal(id.headers['content-type'], 'application/json');
      assert.equal(
        id.text,
        '{"server_id":"srv-test","name":"Den","version":"1.1.0","latest_version":null,"update_available":false,' +
          '"tessary_url":"https://accounts.example/sub/","web_url":"https://web.example"}',
      );
      assert.equal(conn.sockets, 1);
    } finally {
      conn.close();
    }
  });
}

test('/identity of an unlinked server without a name: server_id null, name "Quillmar"', async (t) => {
  // A blank HOSTNAME is taken as the name's source and gives the default.
  const server = await startServer({
    env: { HOSTNAME: '', QUILLMAR_NAME: undefined, QUILLMAR_TESSARY_URL: 'http://127.0.0.1:9', QUILLMAR_TESSARY_PUBLIC_URL: undefined, QUILLMAR_WEB_URL: 'http://web.test' },
  });
  t.after(() => server.stop());
  for (const protocol of PROTOCOLS) {
    const conn = openConnection(server.port, protocol);
    try {
      for (let i = 0; i < 2; i++) {
        const r = await conn.request({ path: '/api/v1/identity' });
        assert.equal(r.status, 200);
        assert.equal(
          r.text,
          '{"server_id":null,"name":"Quillmar","version":"1.1.0","latest_version":null,"update_available":false,' +
            '"tessary_url":"http://127.0.0.1:9","web_url":"http://web.test"}',
          protocol,
        );
      }
    } finally {
      conn.close();
    }
  }
});

test('/health answers its fixed object byte for byte', async () => {
  for (const protocol of PROTOCOLS) {
    const conn = openConnection(linked.port, protocol);
    try {
      for (const headers of [{}, bearer('stranger'), { authorization: 'garbage' }]) {
        const r = await conn.request({ path: '/api/v1/health', headers });
        assert.equal(r.status, 200);
        assert.deepEqual(Object.keys(r.headers).sort(), ['content-length', 'content-type', 'date', 'vary']);
        assert.equal(r.headers['content-type'], 'application/json');
        assert.equal(r.headers['content-length'], '33');
        assert.equal(r.text, HEALTH);
      }
    } finally {
      conn.close();
    }
  }
  // The whole HTTP/1.1 answer, apart from the date's value.
  const raw = (await rawExchange(linked.port, 'GET /api/v1/health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n')).toString('latin1');
  const [head, body] = raw.split('\r\n\r\n');
  const lines = head.split('\r\n');
  assert.equal(lines[0], 'HTTP/1.1 200 OK');
  assert.deepEqual(
    lines.slice(1).filter((l) => !l.startsWith('date: ') && l !== 'connection: close').sort(),
    ['content-length: 33', 'content-type: application/json', 'vary: origin, access-control-request-method, access-control-request-headers'],
  );
  assert.equal(body, HEALTH);
});
