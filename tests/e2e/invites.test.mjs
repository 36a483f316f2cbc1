// Invites end to end: creating every kind with each refusal, the list,
// withdrawal, accepting as other accounts (approval, use limits, the checks
// of who an invite is for), two accounts racing for the last use, and the
// notices the account-service stand-in receives. The server logs at DEBUG,
// and no invite code may show in its output, its activity log or an error
// answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loggedMessages, sqliteRows, runSqlite, waitFor } from './harness.mjs';
import { startSharing, callerOf, notices, noticeAnswered, activity, SERVER_ID } from './sharing_support.mjs';

let s;
let server;
let accounts;
let api;
const codes = new Set();
const errorAnswers = [];

const NOT_ALLOWED = '{"code":"not_allowed","error":"only the owner or a manager can do that"}';
const NOT_FOUND = '{"code":"not_found","error":"invite not found"}';
const WRONG_ACCOUNT = '{"code":"wrong_account","error":"this invite is for a different Quillmar account"}';
const VERIFY_EMAIL =
  '{"code":"verify_email","error":"confirm your email address to accept this invite; check your inbox for the link"}';
const CODE = /^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/;
const unixNow = () => Math.floor(Date.now() / 1000);

before(async () => {
  ({ s, server, accounts } = await startSharing({
    libraries: [{ id: 1 }, { id: 2 }, { id: 3 }],
    people: [
      { id: 1, login: 'owner', role: 'owner' },
      { id: 2, login: 'mara', role: 'manager' },
      { id: 3, login: 'vic', role: 'viewer', library_ids: [1] },
      { id: 4, login: 'pen', role: 'viewer', status: 'pending' },
    ],
    env: { QUILLMAR_LOG: 'debug' },
  }));
  const call = callerOf(s, server);
  api = async (...args) => {
    const r = await call(...args);
    if (r.status >= 400) errorAnswers.push(r.text);
    return r;
  };
});

after(async () => {
  await server?.stop();
  await s?.close();
});

const account = (login, extra) => s.findAccount(login) ?? s.addAccount({ username: login, ...extra });
const tokenFor = (acc, claims = {}) => s.mintToken(claims, { account: acc, serverId: SERVER_ID });

// Creates an invite as `as` and gives its parsed answer (with the answer's text).
async function create(body, as = accounts.owner) {
  const r = await api('POST', '/invites', { as, body });
  assert.equal(r.status, 201, r.text);
  assert.match(r.json.code, CODE);
  codes.add(r.json.code);
  return { ...r.json, text: r.text };
}

// The invite JSON for the given members, in the answer's member order.
function inviteJson(v) {
  return JSON.stringify({
    id: v.id,
    kind: v.kind,
    target: v.target ?? null,
    code: v.code,
    role: v.role ?? 'viewer',
    max_uses: v.max_uses ?? null,
    uses: v.uses ?? 0,
    expires_at: v.expires_at ?? null,
    require_approval: v.require_approval ?? false,
    library_ids: v.library_ids,
    created_at: v.created_at,
  });
}

const accept = (code, as) => api('POST', '/invites/accept', { as, body: { code } });
const usesOf = (id) => sqliteRows(server.dataDir, `SELECT uses FROM invites WHERE id = ${id};`)[0].uses;

test('the readers refuse first, then everybody but the owner and managers', async () => {
  const good = { kind: 'link', library_ids: [1] };
  for (const [method, path, body] of [
    ['GET', '/invites'],
    ['POST', '/invites', good],
    ['DELETE', '/invites/1'],
  ]) {
    const r = await api(method, path, { as: accounts.vic, body });
    assert.equal(r.status, 403, `${method} ${path}`);
    assert.equal(r.text, NOT_ALLOWED);
  }
  const notJson = await api('POST', '/invites', { as: accounts.vic, body: '{"kind":' });
  assert.equal(notJson.status, 400);
  assert.match(notJson.text, /^Failed to parse the request body as JSON/);
  const noLibraries = await api('POST', '/invites', { as: accounts.vic, body: { kind: 'link' } });
  assert.equal(noLibraries.status, 422);
  assert.match(noLibraries.text, /^Failed to deserialize the JSON body into the target type/);
  const badId = await api('DELETE', '/invites/x', { as: accounts.vic });
  assert.equal(badId.status, 400);
  assert.match(badId.text, /^Invalid URL: /);
});

test('creation refuses each bad request with its message and stores nothing', async () => {
  const bad = (error) => JSON.stringify({ code: 'bad_request', error });
  const cases = [
    [{ kind: 'Email', target: 'ada@example.test', library_ids: [1] }, 400, bad('kind must be username, email or link')],
    [{ kind: 'username', target: ' \t ', library_ids: [1] }, 400, bad('enter a username')],
    [{ kind: 'username', target: null, library_ids: [1] }, 400, bad('enter a username')],
    [{ kind: 'email', target: 'ada.x@example', library_ids: [1] }, 400, bad('enter a valid email address')],
    [{ kind: 'link', target: 'someone', library_ids: [1] }, 400, bad("an invite link can't have a target")],
    [{ kind: 'link', library_ids: [] }, 400, bad('choose at least one library')],
    [{ kind: 'link', library_ids: [1], role: 'owner' }, 400, bad('role must be viewer or manager')],
    [{ kind: 'email', target: 'a@b.c', library_ids: [1], max_uses: 0 }, 400, bad('max_uses and expires_in_days must be at least 1')],
    [{ kind: 'link', library_ids: [1], expires_in_days: 0 }, 400, bad('max_uses and expires_in_days must be at least 1')],
    [{ kind: 'link', library_ids: [3, 99] }, 400, bad("library 99 doesn't exist")],
    [{ kind: 'link', library_ids: [99, 98] }, 400, bad("library 99 doesn't exist")],
    [{ kind: 'link', library_ids: [1, 2, 1] }, 500, '{"code":"internal","error":"something went wrong on the server"}'],
  ];
  for (const [body, status, text] of cases) {
    for (const as of [accounts.owner, accounts.mara]) {
      const r = await api('POST', '/invites', { as, body });
      assert.equal(r.status, status, JSON.stringify(body));
      assert.equal(r.text, text, JSON.stringify(body));
    }
  }
  const manager = await api('POST', '/invites', { as: accounts.mara, body: { kind: 'link', library_ids: [1], role: 'manager' } });
  assert.equal(manager.status, 403);
  assert.equal(manager.text, '{"code":"not_allowed","error":"only the owner can invite managers"}');
  assert.deepEqual(sqliteRows(server.dataDir, 'SELECT COUNT(*) AS n FROM invites;'), [{ n: 0 }]);
  assert.deepEqual(sqliteRows(server.dataDir, 'SELECT COUNT(*) AS n FROM invite_libraries;'), [{ n: 0 }]);
  assert.deepEqual(notices(s), []);
});

test('every kind of invite is stored normalised, answered, listed and published', async () => {
  const t0 = unixNow();
  const byName = await create({ kind: 'username', target: '  Ada ', library_ids: [3, 1], max_uses: 5, expires_in_days: 1 });
  const t1 = unixNow();
  assert.ok(byName.expires_at >= t0 + 86400 && byName.expires_at <= t1 + 86400, String(byName.expires_at));
  assert.equal(
    byName.text,
    inviteJson({ ...byName, kind: 'username', target: 'ada', max_uses: 1, library_ids: [1, 3] }),
  );
  const byMail = await create({ kind: 'email', target: ' Cy@Example.TEST ', library_ids: [2], role: 'manager', require_approval: true });
  assert.equal(
    byMail.text,
    inviteJson({ ...byMail, kind: 'email', target: 'cy@example.test', role: 'manager', max_uses: 1, require_approval: true, library_ids: [2] }),
  );
  const byLink = await create({ kind: 'link', target: '   ', library_ids: [1], max_uses: null }, accounts.mara);
  assert.equal(byLink.text, inviteJson({ ...byLink, kind: 'link', library_ids: [1] }));

  for (const v of [byName, byMail, byLink]) await noticeAnswered(s, 'PUT', `/invites/${v.code}`);
  assert.deepEqual(notices(s).sort(), [
    `PUT /invites/${byName.code} {"expires_at":${byName.expires_at},"kind":"username","target":"ada"}`,
    `PUT /invites/${byMail.code} {"expires_at":null,"kind":"email","target":"cy@example.test"}`,
    `PUT /invites/${byLink.code} {"expires_at":null,"kind":"link","target":null}`,
  ].sort());

  // Invites belong to nobody: a manager lists the owner's manager invite too, newest first.
  const list = await api('GET', '/invites', { as: accounts.mara });
  assert.equal(list.status, 200);
  assert.equal(list.text, `[${[byLink.text, byMail.text, byName.text].join(',')}]`);

  // ... and withdraws it, once.
  const gone = await api('DELETE', `/invites/${byMail.id}`, { as: accounts.mara });
  assert.equal(gone.status, 204);
  assert.equal(gone.text, '');
  await noticeAnswered(s, 'DELETE', `/invites/${byMail.code}`);
  assert.equal(s.server.invites.has(byMail.code), false);
  const again = await api('DELETE', `/invites/${byMail.id}`, { as: accounts.owner });
  assert.equal(again.status, 404);
  assert.equal(again.text, NOT_FOUND);
  assert.equal((await api('GET', '/invites', { as: accounts.owner })).text, `[${byLink.text},${byName.text}]`);
  assert.equal((await accept(byMail.code, account('cy'))).text, NOT_FOUND);

  for (const v of [byName, byLink]) assert.equal((await api('DELETE', `/invites/${v.id}`, { as: accounts.owner })).status, 204);
  assert.equal((await api('GET', '/invites', { as: accounts.owner })).text, '[]');
  assert.deepEqual(activity(server), [], 'invite routes record no activity');
});

test('an expiry past the largest time saturates instead of wrapping into the past', async () => {
  const far = await create({ kind: 'link', library_ids: [2], expires_in_days: Number.MAX_SAFE_INTEGER });
  assert.match(far.text, /"expires_at":9223372036854775807,/);
  const huge = await api('POST', '/invites', { as: accounts.owner, body: '{"kind":"link","library_ids":[2],"expires_in_days":9223372036854775807}' });
  assert.equal(huge.status, 201);
  assert.match(huge.text, /"expires_at":9223372036854775807,/);
  codes.add(JSON.parse(huge.text.replace(/"expires_at":\d+/, '"expires_at":0')).code);
  const listed = await api('GET', '/invites', { as: accounts.owner });
  assert.equal(listed.text.match(/"expires_at":9223372036854775807,/g)?.length, 2);
  const published = await noticeAnswered(s, 'PUT', `/invites/${far.code}`);
  assert.equal(published.body, '{"expires_at":9223372036854775807,"kind":"link","target":null}');
  for (const id of [far.id, JSON.parse(huge.text.replace(/"expires_at":\d+/, '"expires_at":0')).id]) {
    assert.equal((await api('DELETE', `/invites/${id}`, { as: accounts.owner })).status, 204);
  }
});

test('a link invite with two uses lets two newcomers in, then withdraws itself', async () => {
  const link = await create({ kind: 'link', library_ids: [2, 1], max_uses: 2 });
  const nia = account('nia');
  const first = await accept(`  ${link.code.toLowerCase()}\n`, nia);
  assert.equal(first.status, 200);
  const niaId = first.json.id;
  assert.equal(
    first.text,
    JSON.stringify({ id: niaId, account_id: nia.id, username: 'nia', email: nia.email, role: 'viewer', status: 'active', library_ids: [1, 2], created_at: first.json.created_at }),
  );
  await noticeAnswered(s, 'PUT', `/members/${nia.id}`);
  assert.equal(usesOf(link.id), 1);

  const ned = account('ned');
  const second = await accept(link.code, ned);
  assert.equal(second.status, 200);
  assert.equal(second.json.status, 'active');
  await noticeAnswered(s, 'DELETE', `/invites/${link.code}`);
  await noticeAnswered(s, 'PUT', `/members/${ned.id}`);
  // The first acceptance left the invite alone at the account service.
  assert.equal(s.requests.filter((r) => r.method === 'DELETE' && r.apiPath.endsWith(`/invites/${link.code}`)).length, 1);
  assert.equal((await accept(link.code, account('nox'))).text, NOT_FOUND);
  assert.equal(usesOf(link.id), 2);
  assert.deepEqual(activity(server).slice(-2), ['nia joined with an invite', 'ned joined with an invite']);
  assert.equal((await api('GET', '/me', { as: nia })).json.username, 'nia');
});

test('an invite that asks for approval leaves the newcomer waiting until approved', async () => {
  const link = await create({ kind: 'link', library_ids: [3], require_approval: true });
  const pia = account('pia');
  const r = await accept(link.code, pia);
  assert.equal(r.status, 200);
  assert.equal(r.json.status, 'pending');
  assert.deepEqual(r.json.library_ids, [3]);
  assert.deepEqual(activity(server).slice(-1), ['pia accepted an invite and is waiting for approval']);
  assert.equal((await api('GET', '/me', { as: pia })).text, '{"code":"pending","error":"the owner hasn\'t approved you yet"}');

  const approved = await api('POST', `/users/${r.json.id}/approve`, { as: accounts.owner });
  assert.equal(approved.status, 200);
  const notice = await noticeAnswered(s, 'PUT', `/members/${pia.id}`);
  // The only member notice for pia is the approval's.
  assert.equal(s.requests.filter((q) => q.apiPath.endsWith(`/members/${pia.id}`)).length, 1);
  assert.equal(notice.body, '');
  assert.equal((await api('GET', '/me', { as: pia })).json.status, 'active');
  assert.equal((await api('DELETE', `/invites/${link.id}`, { as: accounts.owner })).status, 204);
});

test('username and e-mail invites are only for their account, in any letter case', async () => {
  const ada = account('Ada');
  const bea = account('bea');
  const byName = await create({ kind: 'username', target: 'ADA', library_ids: [1] });
  assert.equal((await accept(byName.code, bea)).text, WRONG_ACCOUNT);
  const accepted = await accept(byName.code, ada);
  assert.equal(accepted.status, 200);
  assert.equal(accepted.json.username, 'Ada');
  await noticeAnswered(s, 'DELETE', `/invites/${byName.code}`);

  const cy = account('cy');
  const dee = account('dee');
  const byMail = await create({ kind: 'email', target: 'Cy@Example.test', library_ids: [2] });
  assert.equal((await accept(byMail.code, tokenFor(dee, { email_verified: false }))).text, WRONG_ACCOUNT);
  assert.equal((await accept(byMail.code, tokenFor(cy, { email_verified: false }))).text, VERIFY_EMAIL);
  assert.equal((await accept(byMail.code, tokenFor(cy, { email_verified: undefined }))).text, VERIFY_EMAIL);
  assert.equal(usesOf(byMail.id), 0);
  const ok = await accept(byMail.code, tokenFor(cy, { email: 'CY@EXAMPLE.TEST' }));
  assert.equal(ok.status, 200);
  assert.equal(ok.json.email, 'CY@EXAMPLE.TEST');
  assert.equal(usesOf(byMail.id), 1);
  assert.equal((await accept(byMail.code, cy)).text, NOT_FOUND);
});

test('people who already belong keep their status, gain libraries and are never lowered', async () => {
  const toManager = await create({ kind: 'link', library_ids: [2], role: 'manager' });
  const raised = await accept(toManager.code, tokenFor(accounts.vic, { name: 'Victor' }));
  assert.equal(raised.status, 200);
  assert.equal(
    raised.text,
    JSON.stringify({ id: 3, account_id: accounts.vic.id, username: 'Victor', email: accounts.vic.email, role: 'manager', status: 'active', library_ids: [1, 2], created_at: 1700000002 }),
  );
  const plain = await create({ kind: 'link', library_ids: [3], require_approval: true });
  const kept = await accept(plain.code, accounts.mara);
  assert.equal(kept.json.role, 'manager');
  assert.equal(kept.json.status, 'active');
  assert.deepEqual(kept.json.library_ids, [3]);
  await noticeAnswered(s, 'PUT', `/members/${accounts.mara.id}`);

  const stillPending = await accept(toManager.code, accounts.pen);
  assert.equal(stillPending.json.status, 'pending');
  assert.equal(stillPending.json.role, 'manager');
  assert.deepEqual(activity(server).slice(-3), [
    'Victor joined with an invite',
    'mara joined with an invite',
    'pen accepted an invite and is waiting for approval',
  ]);
  // Wait for the notices of this test, then check that none was for pen.
  await noticeAnswered(s, 'PUT', `/members/${accounts.vic.id}`);
  assert.equal(s.requests.some((r) => r.apiPath.endsWith(`/members/${accounts.pen.id}`)), false);
  for (const v of [toManager, plain]) assert.equal((await api('DELETE', `/invites/${v.id}`, { as: accounts.owner })).status, 204);
});

test('the owner gets their own record back and spends nothing', async () => {
  const before = activity(server).length;
  const link = await create({ kind: 'link', library_ids: [1, 2], max_uses: 1 });
  const r = await accept(link.code, accounts.owner);
  assert.equal(r.status, 200);
  assert.equal(
    r.text,
    JSON.stringify({ id: 1, account_id: accounts.owner.id, username: 'owner', email: accounts.owner.email, role: 'owner', status: 'active', library_ids: [], created_at: 1700000000 }),
  );
  assert.equal(usesOf(link.id), 0);
  assert.equal(activity(server).length, before);
  const forSomeoneElse = await create({ kind: 'email', target: 'zoe@example.test', library_ids: [1] });
  assert.equal((await accept(forSomeoneElse.code, accounts.owner)).text, WRONG_ACCOUNT);
  for (const v of [link, forSomeoneElse]) assert.equal((await api('DELETE', `/invites/${v.id}`, { as: accounts.owner })).status, 204);
});

test('withdrawn, expired, empty and unsigned acceptances are refused', async () => {
  const expired = await create({ kind: 'link', library_ids: [1] });
  runSqlite(server.dataDir, `UPDATE invites SET expires_at = ${unixNow()} WHERE id = ${expired.id};`);
  const withdrawn = await create({ kind: 'link', library_ids: [1] });
  assert.equal((await api('DELETE', `/invites/${withdrawn.id}`, { as: accounts.owner })).status, 204);
  const rex = account('rex');
  for (const code of [expired.code, withdrawn.code, '', '   ']) {
    const r = await accept(code, rex);
    assert.equal(r.status, 404, JSON.stringify(code));
    assert.equal(r.text, NOT_FOUND);
  }
  const noCode = await api('POST', '/invites/accept', { as: rex, body: {} });
  assert.equal(noCode.status, 422);
  // The token is checked before the body is read.
  const unsigned = await api('POST', '/invites/accept', { body: '{' });
  assert.equal(unsigned.status, 401);
  assert.equal(unsigned.text, '{"code":"signed_out","error":"sign in to continue"}');
  assert.equal(sqliteRows(server.dataDir, `SELECT COUNT(*) AS n FROM users WHERE account_id = '${rex.id}';`)[0].n, 0);
});

test('accounts racing for the last uses: exactly that many get in', async () => {
  for (const [uses, racers] of [
    [1, 6],
    [3, 8],
  ]) {
    const link = await create({ kind: 'link', library_ids: [1], max_uses: uses });
    const people = Array.from({ length: racers }, (_, i) => account(`race${uses}x${i}`));
    const answers = await Promise.all(people.map((p) => accept(link.code, p)));
    const won = answers.filter((r) => r.status === 200);
    assert.equal(won.length, uses, answers.map((r) => r.status).join(','));
    for (const r of answers.filter((a) => a.status !== 200)) assert.equal(r.text, NOT_FOUND);
    assert.equal(usesOf(link.id), uses);
    const joined = sqliteRows(server.dataDir, `SELECT COUNT(*) AS n FROM users WHERE username LIKE 'race${uses}x%';`)[0].n;
    assert.equal(joined, uses);
    await noticeAnswered(s, 'DELETE', `/invites/${link.code}`);
    assert.equal(s.requests.filter((r) => r.method === 'DELETE' && r.apiPath.endsWith(`/invites/${link.code}`)).length, 1);
  }
});

test('a failed notice is logged with the code masked', async () => {
  s.script('PUT', '/servers/{id}/invites/{code}', {
    status: 409,
    body: (rec) => ({ error: `invite ${decodeURIComponent(rec.apiPath.split('/').pop())} is taken` }),
  });
  // Every time: the client may try a dropped keep-alive connection again once.
  s.script('DELETE', '/servers/{id}/invites/{code}', { destroy: true, times: Infinity });
  const link = await create({ kind: 'link', library_ids: [1] });
  await server.waitFor('couldn\'t publish an invite with Tessary');
  assert.equal((await api('DELETE', `/invites/${link.id}`, { as: accounts.owner })).status, 204);
  await server.waitFor('couldn\'t withdraw an invite with Tessary');
  // The line may still be coming in past the words waited for.
  const warnings = () => loggedMessages(server, 'WARN', 'quillmar_server::api');
  await waitFor(warnings, (w) => w.includes('couldn\'t publish an invite with Tessary: Tessary answered 409 Conflict: invite *** is taken'));
  const withdrawal = () => warnings().find((w) => w.startsWith('couldn\'t withdraw an invite with Tessary: '));
  await waitFor(withdrawal, (w) => w.includes(`/api/v1/servers/${SERVER_ID}/invites/***`));
  s.clearScripts();
});

test('no invite code shows in a log line, an activity entry or an error answer', async () => {
  assert.ok(codes.size >= 15, `only ${codes.size} codes made`);
  assert.ok(loggedMessages(server, 'DEBUG', 'http_trace').length > 0 || server.stdout.includes('DEBUG'), 'the server logs at DEBUG');
  const entries = sqliteRows(server.dataDir, 'SELECT message FROM activity;').map((r) => r.message);
  for (const code of codes) {
    for (const variant of [code, code.toLowerCase(), encodeURIComponent(code)]) {
      assert.equal(server.stdout.includes(variant), false, `${code} in the log`);
      assert.equal(server.stderr.includes(variant), false, `${code} on stderr`);
    }
    assert.equal(entries.some((m) => m.includes(code)), false, `${code} in the activity log`);
    assert.equal(errorAnswers.some((t) => t.toUpperCase().includes(code)), false, `${code} in an error answer`);
  }
});
