// Shared pieces of the relay tests: a server linked to the stand-in with
// its relay on, and the tunnel's log lines with their time stamps.
import { startSeededServer, linkSql, waitUntil } from './harness.mjs';

export const TUNNEL = 'quillmar_server::tunnel';
export const HEALTH = '{"status":"ok","version":"1.1.0"}';

// A server linked to `s` as `srv-relay`, with its relay on. `secret: null`
// leaves the secret out; `scale` is the test time scale; `sql` runs after
// the link is stored.
export async function startLinked(s, { env = {}, secret, scale = 5, people = [], sql: extra = '' } = {}) {
  const record = s.servers.get('srv-relay') ?? s.addServer({ id: 'srv-relay', owner: 'owner' });
  const owner = { id: 1, account_id: record.owner.id, username: 'owner', email: 'owner@example.test', role: 'owner' };
  let sql = linkSql({ serverId: 'srv-relay', keys: s.keys, secret: secret ?? record.secret, people: [owner, ...people] });
  if (secret === null) sql += "\nDELETE FROM settings WHERE key = 'server_secret';";
  if (extra) sql += `\n${extra}`;
  const server = await startSeededServer({
    sql,
    env: { QUILLMAR_TESSARY_URL: s.url, QUILLMAR_RELAY: undefined, QUILLMAR_TEST_TIME_SCALE: String(scale), ...env },
  });
  return server;
}

// The tunnel's log lines, as { level, message, micros } in order; `micros`
// is the line's time stamp in microseconds.
export function tunnelLines(server) {
  const prefix = `${TUNNEL}: `;
  return server
    .lines()
    .filter((l) => l.slice(34).startsWith(prefix))
    .map((l) => ({
      level: l.slice(28, 33).trim(),
      message: l.slice(34 + prefix.length),
      micros: Date.parse(l.slice(0, 23) + 'Z') * 1000 + Number(l.slice(23, 26)),
    }));
}

// Waits until the server has logged `count` tunnel lines whose message is
// `pattern` (text) or matches it (RegExp); gives them.
export async function waitForTunnelLines(server, pattern, count = 1, timeoutMs = 30000) {
  const matching = () => tunnelLines(server).filter((l) => (typeof pattern === 'string' ? l.message === pattern : pattern.test(l.message)));
  await waitUntil(() => matching().length >= count, { timeoutMs, intervalMs: 20, message: () => `${count} lines ${pattern}; stdout:\n${server.stdout}` });
  return matching();
}

export const tunnelRequests = (s) => s.requests.filter((r) => r.apiPath === '/servers/srv-relay/tunnel');
