// Shared pieces of the people and invite tests: a linked server seeded with
// libraries and people beside the account-service stand-in, JSON calls as a
// given account, the notices the stand-in received and the activity log.
import { startSeededServer, linkSql, request, sqliteRows } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

export const SERVER_ID = 'srv-sharing';

// Starts the stand-in and a server linked to it. `people` entries name a
// stand-in account by `login` (made when missing) and take the other
// columns of linkSql's people.
export async function startSharing({ libraries = [], people = [], env = {} } = {}) {
  const s = await startStandin();
  const record = s.addServer({ id: SERVER_ID, owner: 'owner' });
  const accounts = {};
  const rows = people.map((p, i) => {
    const account = s.findAccount(p.login) ?? s.addAccount({ username: p.login });
    accounts[p.login] = account;
    return {
      id: p.id ?? i + 1,
      account_id: account.id,
      username: p.username ?? account.username,
      email: account.email,
      role: p.role,
      status: p.status,
      created_at: p.created_at ?? 1700000000 + i,
      library_ids: p.library_ids,
    };
  });
  const server = await startSeededServer({
    sql: linkSql({ serverId: SERVER_ID, keys: s.keys, secret: record.secret, libraries, people: rows }),
    env: { QUILLMAR_TESSARY_URL: s.url, ...env },
  });
  return { s, server, accounts, rows };
}

// A call to /api/v1 as `as` (an account, a token text, or nobody); `body`
// is sent as JSON unless it is text already. Gives { status, type, text, json }.
export function callerOf(s, server) {
  const tokenOf = (as) => (as === undefined ? undefined : typeof as === 'string' ? as : s.accessToken({ account: as, serverId: SERVER_ID }));
  return async (method, path, { as, body, headers = {} } = {}) => {
    const h = { ...headers };
    const token = tokenOf(as);
    if (token) h.authorization = `Bearer ${token}`;
    let text;
    if (body !== undefined) {
      text = typeof body === 'string' ? body : JSON.stringify(body);
      h['content-type'] ??= 'application/json';
    }
    const r = await request(server.port, { method, path: `/api/v1${path}`, headers: h, body: text });
    let json;
    try {
      json = JSON.parse(r.text);
    } catch {
      json = undefined;
    }
    return { status: r.status, type: r.headers['content-type'], text: r.text, json };
  };
}

// The member and invite notices received so far, in arrival order, as
// "METHOD /members/x" or "METHOD /invites/CODE" with the body after a space
// when there is one.
export function notices(s) {
  const prefix = `/servers/${SERVER_ID}`;
  return s.requests
    .filter((r) => r.apiPath.startsWith(`${prefix}/members/`) || r.apiPath.startsWith(`${prefix}/invites/`))
    .map((r) => `${r.method} ${decodeURIComponent(r.apiPath.slice(prefix.length))}${r.body ? ` ${r.body}` : ''}`);
}

// Waits until the stand-in has answered a notice `METHOD /members/x` (or
// /invites/x) and gives its record.
export function noticeAnswered(s, method, tail, timeoutMs = 5000) {
  const path = `/servers/${SERVER_ID}${tail}`;
  return s.waitForRequest((r) => r.method === method && decodeURIComponent(r.apiPath) === path && r.status !== null, timeoutMs);
}

// The activity entries of one kind, oldest first.
export function activity(server, kind = 'people') {
  return sqliteRows(server.dataDir, `SELECT message FROM activity WHERE kind = '${kind}' ORDER BY id;`).map((r) => r.message);
}
