// Access tokens on GET /api/v1/me: every refusal of the token check, the
// accepted forms, and the unclaimed server, over HTTP/1.1 and HTTP/2.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startSeededServer, linkSql, openConnection } from './harness.mjs';
import { startStandin, BAD_KEYS, smallOrderForgery } from '../../tools/tessary-standin/standin.mjs';

const SERVER_ID = 'srv-test';
const PROTOCOLS = ['http/1.1', 'h2'];

const unixNow = () => Math.floor(Date.now() / 1000);
const signedOut = (error) => ({ status: 401, body: { code: 'signed_out', error } });
const SIGN_IN = signedOut('sign in to continue');
const MALFORMED = signedOut('the access token is malformed');
const UNKNOWN_KEY = signedOut("the access token was signed by a key this server doesn't know");
const BAD_SIGNATURE = signedOut("the access token's signature is invalid");
const OTHER_SERVER = signedOut('the access token is for a different server');
const EXPIRED = signedOut('the access token has expired');

let s;
let server;
let owner;
let ownerJson;

before(async () => {
  s = await startStandin();
  // Keys the server stores and the stand-in serves alike, so a key refresh
  // changes nothing: two signing keys (the second also under a shared kid
  // after the first), and keys no token can be checked with.
  const spare = s.rotateKey({ kid: 'spare', serve: false });
  const main = s.rotateKey({ kid: 'main' });
  s.addKey({ kid: 'dup', key: main.key });
  s.addKey({ kid: 'dup', key: spare.key });
  s.addKey({ kid: 'not-a-point', key: BAD_KEYS.notOnCurve });
  s.addKey({ kid: 'small-order', key: BAD_KEYS.identity });
  s.addKey({ kid: 'short', key: BAD_KEYS.short31 });
  s.addKey({ kid: 'not-base64url', key: BAD_KEYS.notBase64url });
  const record = s.addServer({ id: SERVER_ID, owner: 'owner' });
  owner = record.owner;
  s.addAccount({ username: 'waiting' });

  server = await startSeededServer({
    sql: linkSql({
      serverId: SERVER_ID,
      keys: s.keys,
      secret: record.secret,
      people: [
        { id: 1, account_id: owner.id, username: 'owner', email: owner.email, role: 'owner', created_at: 1700000001 },
        { id: 2, account_id: s.findAccount('waiting').id, username: 'waiting', email: 'waiting@example.test', status: 'pending' },
      ],
    }),
    env: { QUILLMAR_TESSARY_URL: s.url },
  });
  ownerJson = {
    id: 1,
    account_id: owner.id,
    username: 'owner',
    email: owner.email,
    role: 'owner',
    status: 'active',
    library_ids: [],
    created_at: 1700000001,
  };
});

after(async () => {
  await server?.stop();
  await s?.close();
});

// The claims of a good token for the owner, as JSON text with `edit` applied.
function claimsText(edit = (t) => t, extra = {}) {
  const now = unixNow();
  const claims = {
    iss: 'quillmar-tessary',
    sub: owner.id,
    name: owner.username,
    email: owner.email,
    email_verified: true,
    aud: SERVER_ID,
    iat: now,
    exp: now + 3600,
    ...extra,
  };
  return edit(JSON.stringify(claims));
}

const bearer = (token) => `Bearer ${token}`;

// Each row: the `authorization` value (undefined: no header), built when the
// row runs, and the answer. `h1only` marks a value HTTP/2 refuses to carry.
const CASES = [
  { name: 'no header', auth: () => undefined, want: SIGN_IN },
  { name: 'prefix in lower case', auth: () => `bearer ${s.accessToken()}`, want: SIGN_IN },
  { name: 'prefix in upper case', auth: () => `BEARER ${s.accessToken()}`, want: SIGN_IN },
  { name: 'tab in place of the prefix space', auth: () => `Bearer\t${s.accessToken()}`, want: SIGN_IN },
  { name: 'the bare word', auth: () => 'Bearer', want: SIGN_IN },
  { name: 'a byte above 0x7E', auth: () => bearer(`${s.accessToken()}\u00e9`), want: SIGN_IN },
  // HTTP/1.1 drops a value's trailing blanks, so the value arrives as the
  // bare word; HTTP/2 refuses a value that ends in a blank.
  { name: 'prefix and blanks only', auth: () => 'Bearer  \t ', want: SIGN_IN, h1only: true },
  { name: 'blanks before the token', auth: () => `Bearer \t  ${s.accessToken()}`, want: 'accepted' },
  // Only the first of two headers counts (HTTP/2 carries one at most).
  { name: 'a good token first, then another value', auth: () => [bearer(s.accessToken()), 'Bearer x'], want: 'accepted', h1only: true },
  { name: 'another value first, then a good token', auth: () => ['Basic eDp5', bearer(s.accessToken())], want: SIGN_IN, h1only: true },
  { name: 'one segment', auth: () => bearer('abc'), want: MALFORMED },
  { name: 'four segments', auth: () => bearer(`${s.accessToken()}.`), want: MALFORMED },
  { name: 'padded claims segment', auth: () => bearer(s.mintToken({}, { pad: ['claims'] })), want: MALFORMED },
  { name: 'padded header segment', auth: () => bearer(s.mintToken({}, { pad: ['header'] })), want: MALFORMED },
  { name: '"+" in the header', auth: () => bearer(s.mintToken({}, { segments: ([h, c, g]) => [`+${h.slice(1)}`, c, g] })), want: MALFORMED },
  { name: '"/" in the signature', auth: () => bearer(s.mintToken({}, { segments: ([h, c, g]) => [h, c, `/${g.slice(1)}`] })), want: MALFORMED },
  { name: 'alg HS256', auth: () => bearer(s.mintToken({}, { alg: 'HS256' })), want: MALFORMED },
  { name: 'alg eddsa', auth: () => bearer(s.mintToken({}, { alg: 'eddsa' })), want: MALFORMED },
  { name: 'header without kid', auth: () => bearer(s.mintToken({}, { kid: undefined, signWith: 'main' })), want: MALFORMED },
  { name: 'kid that is not text', auth: () => bearer(s.mintToken({}, { header: { kid: 7 }, signWith: 'main' })), want: MALFORMED },
  { name: 'unknown kid', auth: () => bearer(s.mintToken({}, { kid: 'nobody', signWith: 'main' })), want: UNKNOWN_KEY },
  { name: 'stored key not a curve point', auth: () => bearer(s.mintToken({}, { kid: 'not-a-point', signWith: 'main' })), want: UNKNOWN_KEY },
  { name: 'stored key of 31 bytes', auth: () => bearer(s.mintToken({}, { kid: 'short', signWith: 'main' })), want: UNKNOWN_KEY },
  { name: 'stored key not base64url', auth: () => bearer(s.mintToken({}, { kid: 'not-base64url', signWith: 'main' })), want: MALFORMED },
  // (R = B, S = 1) passes [S]B = R + [k]A for the neutral element as A.
  { name: 'small-order stored key', auth: () => bearer(s.mintToken({}, { kid: 'small-order', signature: smallOrderForgery() })), want: BAD_SIGNATURE },
  { name: 'shared kid: the first key counts', auth: () => bearer(s.mintToken({}, { kid: 'dup', signWith: 'main' })), want: 'accepted' },
  { name: 'shared kid: the second key is not tried', auth: () => bearer(s.mintToken({}, { kid: 'dup', signWith: 'spare' })), want: BAD_SIGNATURE },
  { name: 'flipped signature bit', auth: () => bearer(s.mintToken({}, { flipBit: true })), want: BAD_SIGNATURE },
  { name: 'non-canonical S', auth: () => bearer(s.mintToken({}, { nonCanonicalS: true })), want: BAD_SIGNATURE },
  { name: 'signature of 63 bytes', auth: () => bearer(s.mintToken({}, { signature: Buffer.alloc(63, 1) })), want: MALFORMED },
  { name: 'issuer followed by a blank', auth: () => bearer(s.mintToken({ iss: 'quillmar-tessary ' })), want: MALFORMED },
  { name: "another server's aud", auth: () => bearer(s.mintToken({ aud: 'srv-other' })), want: OTHER_SERVER },
  { name: 'forged token for another server', auth: () => bearer(s.mintToken({ aud: 'srv-other' }, { flipBit: true })), want: BAD_SIGNATURE },
  { name: 'exp equal to now', auth: () => bearer(s.mintToken({ exp: unixNow() })), want: EXPIRED },
  { name: 'negative exp', auth: () => bearer(s.mintToken({ exp: -5 })), want: EXPIRED },
  { name: 'exp ten minutes ahead', auth: () => bearer(s.mintToken({ exp: unixNow() + 600 })), want: 'accepted' },
  { name: 'exp with a fraction', auth: () => bearer(s.mintToken({ exp: unixNow() + 600.5 })), want: MALFORMED },
  { name: 'exp with an exponent', auth: () => bearer(s.mintToken({}, { claimsJson: claimsText((t) => t.replace(/"exp":\d+/, '"exp":1e10')) })), want: MALFORMED },
  { name: 'exp beyond 64 bits', auth: () => bearer(s.mintToken({}, { claimsJson: claimsText((t) => t.replace(/"exp":\d+/, '"exp":9223372036854775808')) })), want: MALFORMED },
  { name: 'duplicate member', auth: () => bearer(s.mintToken({}, { claimsJson: claimsText((t) => t.replace('{', `{"sub":${JSON.stringify(owner.id)},`)) })), want: MALFORMED },
  { name: 'name missing', auth: () => bearer(s.mintToken({ name: undefined })), want: MALFORMED },
  { name: 'email null', auth: () => bearer(s.mintToken({ email: null })), want: MALFORMED },
  { name: 'email_verified missing', auth: () => bearer(s.mintToken({ email_verified: undefined })), want: 'accepted' },
  { name: 'unknown members, a not-before time ahead', auth: () => bearer(s.mintToken({ nbf: unixNow() + 86400, typ: ['x'] })), want: 'accepted' },
  {
    name: 'claims as an array',
    auth: () => {
      const now = unixNow();
      const values = ['quillmar-tessary', owner.id, owner.username, owner.email, true, SERVER_ID, now, now + 3600];
      return bearer(s.mintToken({}, { claimsJson: JSON.stringify(values) }));
    },
    want: 'accepted',
  },
  {
    name: 'claims as an array of seven',
    auth: () => {
      const now = unixNow();
      const values = ['quillmar-tessary', owner.id, owner.username, owner.email, SERVER_ID, now, now + 3600];
      return bearer(s.mintToken({}, { claimsJson: JSON.stringify(values) }));
    },
    want: MALFORMED,
  },
  { name: 'claims and header as two JSON values', auth: () => bearer(s.mintToken({}, { claimsJson: `${claimsText()} {}` })), want: MALFORMED },
];

for (const protocol of PROTOCOLS) {
  test(`${protocol}: each token refusal and each accepted form on one connection`, async () => {
    const conn = openConnection(server.port, protocol);
    try {
      for (const row of CASES) {
        if (row.h1only && protocol !== 'http/1.1') continue;
        const value = row.auth();
        const headers = value === undefined ? {} : { authorization: value };
        const r = await conn.request({ path: '/api/v1/me', headers });
        const want = row.want === 'accepted' ? { status: 200, body: ownerJson } : row.want;
        assert.equal(r.status, want.status, `${row.name}: ${r.text}`);
        assert.equal(r.headers['content-type'], 'application/json', row.name);
        assert.equal(r.text, JSON.stringify(want.body), row.name);
      }
      assert.equal(conn.sockets, 1);
    } finally {
      conn.close();
    }
  });
}

test('HTTP/2 refuses a value that ends in blanks without answering it', async () => {
  const conn = openConnection(server.port, 'h2');
  try {
    await assert.rejects(conn.request({ path: '/api/v1/me', headers: { authorization: 'Bearer  \t ' } }), /PROTOCOL_ERROR/);
    // The connection goes on.
    const r = await conn.request({ path: '/api/v1/me', headers: { authorization: bearer(s.accessToken()) } });
    assert.equal(r.status, 200);
  } finally {
    conn.close();
  }
});

test('an unclaimed server answers 403 unclaimed whatever the token', async (t) => {
  const unclaimed = await startServer();
  t.after(() => unclaimed.stop());
  const UNCLAIMED = '{"code":"unclaimed","error":"this server hasn\'t been set up yet; claim it from the web app"}';
  const values = [undefined, 'Bearer', 'bearer x', 'Bearer a.b.c', bearer(s.accessToken({ serverId: SERVER_ID })), bearer(s.mintToken({ aud: 'srv_unclaimed' }))];
  for (const protocol of PROTOCOLS) {
    const conn = openConnection(unclaimed.port, protocol);
    try {
      for (const value of values) {
        const r = await conn.request({ path: '/api/v1/me', headers: value === undefined ? {} : { authorization: value } });
        assert.equal(r.status, 403, `${protocol} ${value}`);
        assert.equal(r.text, UNCLAIMED, `${protocol} ${value}`);
      }
    } finally {
      conn.close();
    }
  }
});
