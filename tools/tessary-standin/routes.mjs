// Default replies of the stand-in account service, path matching for
// scripted replies, CORS, and the checks on the bodies a server sends.
//
// Every handler takes the stand-in and one request record and gives a reply
// { status, body, headers }: body an object (sent as compact JSON), a text
// (sent as is) or undefined (no body).
import crypto from 'node:crypto';

export const API = '/api/v1';

// ---- path patterns ----

// A pattern is a RegExp (tested against the path under /api/v1) or a text:
// segments of "*", "{name}" or ":name" match one segment, "**" the rest; a
// leading "/api/v1" is optional.
export function compilePattern(pattern) {
  if (pattern instanceof RegExp) return (p) => pattern.test(p);
  let text = String(pattern);
  if (text === API || text.startsWith(API + '/')) text = text.slice(API.length) || '/';
  const want = text.split('/');
  return (p) => {
    const got = p.split('/');
    for (let i = 0; i < want.length; i++) {
      const w = want[i];
      if (w === '**') return true;
      if (i >= got.length) return false;
      if (w === '*' || /^\{.*\}$/.test(w) || (w.startsWith(':') && w.length > 1)) {
        if (got[i] === '') return false;
        continue;
      }
      if (w !== got[i]) return false;
    }
    return want.length === got.length;
  };
}

// Matches "METHOD pattern", or a method (or "*") and a pattern.
export function requestMatcher(method, pattern) {
  if (pattern === undefined) {
    const m = /^(\S+)\s+(.+)$/.exec(method);
    if (!m) throw new Error(`expected "METHOD /path", got ${method}`);
    [, method, pattern] = m;
  }
  const test = compilePattern(pattern);
  const meth = String(method).toUpperCase();
  return (rec) => (meth === '*' || rec.method === meth) && test(rec.apiPath);
}

// ---- CORS ----

// Allows the request's origin; preflights name the headers the web app sends.
export function corsHeaders(rec) {
  const origin = rec.headers.origin;
  if (!origin) return {};
  return {
    'access-control-allow-origin': origin,
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'access-control-allow-headers': 'authorization, content-type',
    'access-control-max-age': '600',
    vary: 'origin',
  };
}

// ---- helpers ----

const error = (status, message) => ({ status, body: { error: message } });
export const randomId = (prefix, bytes = 12) => prefix + crypto.randomBytes(bytes).toString('base64url');

function bearer(rec) {
  const v = rec.headers.authorization;
  return typeof v === 'string' && v.startsWith('Bearer ') ? v.slice(7) : null;
}

function parseJson(rec) {
  try {
    return { ok: true, value: JSON.parse(rec.body) };
  } catch {
    return { ok: false };
  }
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isText = (v) => typeof v === 'string';
const isTexts = (v) => Array.isArray(v) && v.every(isText);

// Checks a body the server sends against its exact form: `fields` lists the
// members in wire order with a type check each. A wrong type or a missing or
// extra member is a refusal (400); a body that reads but is not written
// exactly as compact JSON in that order, or a missing JSON content type, is
// noted in st.problems and accepted.
function checkBody(st, rec, what, fields) {
  const parsed = parseJson(rec);
  if (!parsed.ok || !isObject(parsed.value)) return { refusal: error(400, `${what} isn't a JSON object`) };
  const v = parsed.value;
  const names = Object.keys(v);
  for (const [name, ok] of fields) {
    if (!(name in v)) return { refusal: error(400, `${what} has no ${name}`) };
    if (!ok(v[name])) return { refusal: error(400, `${what} has a wrong ${name}`) };
  }
  const extra = names.filter((n) => !fields.some(([f]) => f === n));
  if (extra.length) return { refusal: error(400, `${what} has unknown members: ${extra.join(', ')}`) };
  const exact = JSON.stringify(Object.fromEntries(fields.map(([f]) => [f, v[f]])));
  if (rec.body !== exact) st.problems.push(`${rec.method} ${rec.path}: ${what} is ${rec.body}, expected ${exact}`);
  if (!/^application\/json\b/.test(rec.headers['content-type'] ?? ''))
    st.problems.push(`${rec.method} ${rec.path}: content-type is ${rec.headers['content-type']}`);
  return { value: v };
}

// The server named in the path, checked against "Bearer {server_secret}".
function serverFor(st, rec, id) {
  const server = st.servers.get(id);
  if (!server) return { refusal: error(404, 'unknown server') };
  if (rec.headers.authorization !== `Bearer ${server.secret}`) return { refusal: error(401, 'wrong server credentials') };
  return { server };
}

function sessionAccount(st, rec) {
  const token = bearer(rec);
  const id = token && st.sessions.get(token);
  return id ? st.accounts.get(id) : null;
}

// ---- the routes ----

const routes = [
  // calls of the server
  ['POST', '/servers/claim', claim],
  ['GET', '/keys', (st) => ({ status: 200, body: st.keyring.list() })],
  ['POST', '/servers/{id}/heartbeat', heartbeat],
  ['PUT', '/servers/{id}/members/{account}', member],
  ['DELETE', '/servers/{id}/members/{account}', member],
  ['PUT', '/servers/{id}/invites/{code}', invite],
  ['DELETE', '/servers/{id}/invites/{code}', invite],
  ['GET', '/servers/{id}/tunnel', tunnelWithoutUpgrade],
  // calls of the web app
  ['POST', '/sessions', signIn],
  ['DELETE', '/sessions/current', signOut],
  ['POST', '/claim-tokens', claimToken],
  ['POST', '/servers/{id}/token', serverToken],
];
const compiled = routes.map(([method, pattern, fn]) => ({ match: requestMatcher(method, pattern), fn, pattern }));

// The default reply to a request.
export function defaultReply(st, rec) {
  if (rec.method === 'OPTIONS') return { status: 204 };
  const route = compiled.find((r) => r.match(rec));
  if (!route) {
    const known = routes.some(([, p]) => compilePattern(p)(rec.apiPath));
    return known ? error(405, 'method not allowed') : error(404, 'not found');
  }
  return route.fn(st, rec, rec.apiPath.split('/'));
}

function claim(st, rec) {
  const { refusal, value } = checkBody(st, rec, 'the claim body', [
    ['addresses', isTexts],
    ['claim_token', isText],
    ['name', isText],
    ['version', isText],
  ]);
  if (refusal) return refusal;
  const ticket = st.claimTokens.get(value.claim_token);
  if (!ticket) return error(404, "this claim token doesn't exist");
  if (ticket.used) return error(409, 'this claim token was already used');
  if (Date.now() / 1000 >= ticket.expiresAt) return error(410, 'this claim token has expired');
  ticket.used = true;
  const owner = st.accounts.get(ticket.accountId);
  const server = st.addServer({
    id: ticket.serverId,
    owner,
    name: value.name,
    version: value.version,
    addresses: value.addresses,
  });
  return {
    status: 200,
    body: {
      server_id: server.id,
      server_secret: server.secret,
      owner: { id: owner.id, username: owner.username, email: owner.email },
      keys: st.keyring.list(),
    },
  };
}

function heartbeat(st, rec, seg) {
  const { refusal, server } = serverFor(st, rec, seg[2]);
  if (refusal) return refusal;
  const body = checkBody(st, rec, 'the heartbeat body', [
    ['name', isText],
    ['version', isText],
    ['addresses', isTexts],
  ]);
  if (body.refusal) return body.refusal;
  Object.assign(server, { name: body.value.name, version: body.value.version, addresses: body.value.addresses });
  server.heartbeats += 1;
  const latest = st.latestVersion;
  return { status: 200, body: latest === undefined ? {} : { latest_version: latest } };
}

function member(st, rec, seg) {
  const { refusal, server } = serverFor(st, rec, seg[2]);
  if (refusal) return refusal;
  const account = decodeURIComponent(seg[4]);
  if (rec.body !== '') st.problems.push(`${rec.method} ${rec.path}: unexpected body ${rec.body}`);
  if (rec.method === 'PUT') server.members.add(account);
  else server.members.delete(account);
  return { status: 204 };
}

const isExpiry = (v) => v === null || Number.isSafeInteger(v);
const isKind = (v) => v === 'username' || v === 'email' || v === 'link';
const isTarget = (v) => v === null || isText(v);

function invite(st, rec, seg) {
  const { refusal, server } = serverFor(st, rec, seg[2]);
  if (refusal) return refusal;
  const code = decodeURIComponent(seg[4]);
  if (rec.method === 'DELETE') {
    if (rec.body !== '') st.problems.push(`${rec.method} ${rec.path}: unexpected body ${rec.body}`);
    server.invites.delete(code);
    return { status: 204 };
  }
  const body = checkBody(st, rec, 'the invite notice', [
    ['expires_at', isExpiry],
    ['kind', isKind],
    ['target', isTarget],
  ]);
  if (body.refusal) return body.refusal;
  server.invites.set(code, body.value);
  return { status: 204 };
}

// The tunnel request arrives as an upgrade (tunnel.mjs); this is one without.
function tunnelWithoutUpgrade(st, rec, seg) {
  const { refusal } = serverFor(st, rec, seg[2]);
  return refusal ?? error(400, 'the tunnel needs connection: upgrade and upgrade: quillmar-tunnel');
}

// Checks a tunnel request; gives the server, or the refusal to answer.
export function checkTunnelRequest(st, rec) {
  const seg = rec.apiPath.split('/');
  if (rec.method !== 'GET' || seg.length !== 4 || seg[1] !== 'servers' || seg[3] !== 'tunnel')
    return { refusal: error(404, 'not found') };
  const found = serverFor(st, rec, seg[2]);
  if (found.refusal) return found;
  const upgrade = rec.headers.upgrade;
  const connection = (rec.headers.connection ?? '').toLowerCase().split(/\s*,\s*/);
  if (upgrade !== 'quillmar-tunnel' || !connection.includes('upgrade'))
    return { refusal: error(400, 'the tunnel needs connection: upgrade and upgrade: quillmar-tunnel') };
  return found;
}

function signIn(st, rec) {
  const parsed = parseJson(rec);
  const { login, password } = parsed.ok && isObject(parsed.value) ? parsed.value : {};
  if (!isText(login) || !login || !isText(password) || !password)
    return error(400, 'enter your username or email and your password');
  let account = st.findAccount(login);
  if (account && account.password !== undefined && account.password !== password)
    return error(401, 'wrong username or password');
  if (!account) {
    if (!st.autoAccounts) return error(401, 'wrong username or password');
    account = st.addAccount(login.includes('@') ? { email: login } : { username: login });
  }
  const token = randomId('qss_', 24);
  st.sessions.set(token, account.id);
  return { status: 200, body: { token, account: { id: account.id, username: account.username, email: account.email } } };
}

function signOut(st, rec) {
  const token = bearer(rec);
  if (!token || !st.sessions.delete(token)) return error(401, 'sign in again');
  return { status: 204 };
}

function claimToken(st, rec) {
  const account = sessionAccount(st, rec);
  if (!account) return error(401, 'sign in again');
  const token = st.mintClaimToken({ account });
  return { status: 200, body: { token, expires_at: st.claimTokens.get(token).expiresAt } };
}

function serverToken(st, rec, seg) {
  const account = sessionAccount(st, rec);
  if (!account) return error(401, 'sign in again');
  const serverId = decodeURIComponent(seg[2]);
  const exp = Math.floor(Date.now() / 1000) + st.tokenTtlSeconds;
  const token = st.accessToken({ account, serverId, exp });
  return { status: 200, body: { token, expires_at: exp } };
}
