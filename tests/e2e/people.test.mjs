// The people routes: the list and its order, approval, removal with the
// owner's and managers' refusals, the activity entries and the member
// notices the account-service stand-in receives.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loggedMessages, sqliteRows, waitFor } from './harness.mjs';
import { startSharing, callerOf, notices, noticeAnswered, activity } from './sharing_support.mjs';

let s;
let server;
let accounts;
let call;

const NOT_ALLOWED = '{"code":"not_allowed","error":"only the owner or a manager can do that"}';

before(async () => {
  ({ s, server, accounts } = await startSharing({
    libraries: [{ id: 1 }, { id: 2 }],
    people: [
      { id: 1, login: 'zed', role: 'owner' },
      { id: 2, login: 'bob', role: 'viewer', status: 'pending' },
      { id: 3, login: 'Amy', role: 'manager' },
      { id: 4, login: 'al', role: 'viewer', library_ids: [2, 1] },
      { id: 5, login: 'mo', role: 'manager' },
      { id: 6, login: 'vi', role: 'viewer', library_ids: [1] },
      { id: 7, login: 'pat', role: 'viewer', status: 'pending', library_ids: [2] },
    ],
  }));
  call = callerOf(s, server);
});

after(async () => {
  await server?.stop();
  await s?.close();
});

const userJson = (id, login, role, status, libraryIds, createdAt) =>
  JSON.stringify({
    id,
    account_id: accounts[login].id,
    username: login,
    email: accounts[login].email,
    role,
    status,
    library_ids: libraryIds,
    created_at: createdAt,
  });

test('a viewer is refused by all three routes; an id that is not a number is refused first', async () => {
  for (const [method, path] of [
    ['GET', '/users'],
    ['POST', '/users/2/approve'],
    ['DELETE', '/users/4'],
  ]) {
    const r = await call(method, path, { as: accounts.al });
    assert.equal(r.status, 403, `${method} ${path}`);
    assert.equal(r.text, NOT_ALLOWED);
  }
  for (const [method, path] of [
    ['POST', '/users/x/approve'],
    ['DELETE', '/users/1.5'],
  ]) {
    const r = await call(method, path, { as: accounts.al });
    assert.equal(r.status, 400);
    assert.match(r.text, /^Invalid URL: /);
  }
  // A pending person is refused before any role is looked at.
  const pending = await call('GET', '/users', { as: accounts.bob });
  assert.equal(pending.text, '{"code":"pending","error":"the owner hasn\'t approved you yet"}');
});

test('the list gives the owner, then the pending, then everybody else by username in byte order', async () => {
  const r = await call('GET', '/users', { as: accounts.Amy });
  assert.equal(r.status, 200);
  assert.equal(r.type, 'application/json');
  assert.equal(
    r.text,
    `[${[
      userJson(1, 'zed', 'owner', 'active', [], 1700000000),
      userJson(2, 'bob', 'viewer', 'pending', [], 1700000001),
      userJson(7, 'pat', 'viewer', 'pending', [2], 1700000006),
      userJson(3, 'Amy', 'manager', 'active', [], 1700000002),
      userJson(4, 'al', 'viewer', 'active', [1, 2], 1700000003),
      userJson(5, 'mo', 'manager', 'active', [], 1700000004),
      userJson(6, 'vi', 'viewer', 'active', [1], 1700000005),
    ].join(',')}]`,
  );
});

test('approval lets a pending person in once, with the member notice and the activity entry', async () => {
  for (const id of [4, 99]) {
    const r = await call('POST', `/users/${id}/approve`, { as: accounts.zed });
    assert.equal(r.status, 404);
    assert.equal(r.text, '{"code":"not_found","error":"pending person not found"}');
  }
  assert.equal((await call('GET', '/me', { as: accounts.bob })).status, 403);

  const r = await call('POST', '/users/2/approve', { as: accounts.Amy });
  assert.equal(r.status, 200);
  assert.equal(r.text, userJson(2, 'bob', 'viewer', 'active', [], 1700000001));
  await noticeAnswered(s, 'PUT', `/members/${accounts.bob.id}`);
  assert.deepEqual(notices(s), [`PUT /members/${accounts.bob.id}`]);
  assert.deepEqual(activity(server), ['Amy approved bob']);
  assert.equal((await call('GET', '/me', { as: accounts.bob })).status, 200);

  const again = await call('POST', '/users/2/approve', { as: accounts.zed });
  assert.equal(again.text, '{"code":"not_found","error":"pending person not found"}');
  assert.equal(notices(s).length, 1);
});

test('nobody removes the owner, only the owner removes a manager', async () => {
  const cases = [
    { by: 'zed', id: 1, error: "the owner can't be removed" },
    { by: 'Amy', id: 1, error: "the owner can't be removed" },
    { by: 'Amy', id: 5, error: 'only the owner can remove a manager' },
    { by: 'Amy', id: 3, error: 'only the owner can remove a manager' },
  ];
  for (const c of cases) {
    const r = await call('DELETE', `/users/${c.id}`, { as: accounts[c.by] });
    assert.equal(r.status, 403, `${c.by} removing ${c.id}`);
    assert.equal(r.text, JSON.stringify({ code: 'not_allowed', error: c.error }));
  }
  const missing = await call('DELETE', '/users/99', { as: accounts.zed });
  assert.equal(missing.status, 404);
  assert.equal(missing.text, '{"code":"not_found","error":"person not found"}');
  assert.equal(sqliteRows(server.dataDir, 'SELECT COUNT(*) AS n FROM users;')[0].n, 7);
});

test('removal takes the person and their grants, and the account service hears of it', async () => {
  const before = notices(s).length;
  // A manager removes an active and a pending viewer; the owner removes a manager.
  for (const [by, id, login] of [
    ['Amy', 6, 'vi'],
    ['Amy', 7, 'pat'],
    ['zed', 5, 'mo'],
  ]) {
    const r = await call('DELETE', `/users/${id}`, { as: accounts[by] });
    assert.equal(r.status, 204, `${by} removing ${login}`);
    assert.equal(r.text, '');
    await noticeAnswered(s, 'DELETE', `/members/${accounts[login].id}`);
  }
  assert.deepEqual(notices(s).slice(before).sort(), [
    `DELETE /members/${accounts.mo.id}`,
    `DELETE /members/${accounts.pat.id}`,
    `DELETE /members/${accounts.vi.id}`,
  ].sort());
  assert.deepEqual(activity(server).slice(-3), ['Amy removed vi', 'Amy removed pat', 'zed removed mo']);
  assert.deepEqual(sqliteRows(server.dataDir, 'SELECT user_id FROM grants ORDER BY user_id, library_id;'), [
    { user_id: 4 },
    { user_id: 4 },
  ]);
  const gone = await call('GET', '/me', { as: accounts.vi });
  assert.equal(gone.text, '{"code":"no_access","error":"you don\'t have access to this server"}');
  assert.equal((await call('DELETE', '/users/6', { as: accounts.zed })).status, 404);
});

test('a refused member notice is only logged: the removal stands', async () => {
  s.script('DELETE', '/servers/{id}/members/{account}', { status: 404, body: { error: 'no such member' } });
  const r = await call('DELETE', '/users/4', { as: accounts.zed });
  assert.equal(r.status, 204);
  await waitFor(
    () => loggedMessages(server, 'WARN', 'quillmar_server::api'),
    (warnings) => warnings.includes("couldn't remove a member with Tessary: Tessary answered 404 Not Found: no such member"),
  );
  assert.equal((await call('GET', '/me', { as: accounts.al })).status, 403);
  assert.deepEqual(activity(server).slice(-1), ['zed removed al']);
});
