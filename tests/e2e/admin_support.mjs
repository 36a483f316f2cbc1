// A linked server with an owner, a manager and a viewer, beside the
// account-service stand-in, for the administration routes (/system,
// /settings, /activity), with one keep-alive connection per protocol.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { linkSql, openConnection, startSeededServer, tempDir } from './harness.mjs';
import { startStandin } from '../../tools/tessary-standin/standin.mjs';

export const PROTOCOLS = ['http/1.1', 'h2'];
export const SERVER_ID = 'srv-admin';

// The two role refusals, byte for byte.
export const OWNER_OR_MANAGER_ONLY = '{"code":"not_allowed","error":"only the owner or a manager can do that"}';
export const OWNER_ONLY = '{"code":"not_allowed","error":"only the server\'s owner can do that"}';

// Starts the stand-in and a server linked to it, seeded with `sql` after
// the people. Options: env (over the harness's), latestVersion (sent in
// heartbeat replies), reachable (false: the server is pointed at a port
// nobody listens on, so no report ever succeeds), prefix, dataDir.
// Waits for the first report when the stand-in is reachable.
export async function startAdmin({ env = {}, sql = '', latestVersion, reachable = true, prefix, dataDir } = {}) {
  const s = await startStandin({ latestVersion });
  const record = s.addServer({ id: SERVER_ID, owner: 'alice' });
  const owner = record.owner;
  const manager = s.addAccount({ username: 'mo' });
  const viewer = s.addAccount({ username: 'vic' });
  const people = [
    { id: 1, account_id: owner.id, username: 'alice', email: owner.email, role: 'owner' },
    { id: 2, account_id: manager.id, username: 'mo', email: manager.email, role: 'manager' },
    { id: 3, account_id: viewer.id, username: 'vic', email: viewer.email, role: 'viewer' },
  ];
  const server = await startSeededServer({
    sql: `${linkSql({ serverId: SERVER_ID, keys: s.keys, secret: record.secret, people })}\n${sql}`,
    env: { QUILLMAR_TESSARY_URL: reachable ? s.url : 'http://127.0.0.1:9', ...env },
    prefix,
    dataDir,
  });
  if (reachable) await reportAnswered(s, 0);
  const tokens = {
    owner: s.accessToken({ account: 'alice' }),
    manager: s.accessToken({ account: 'mo' }),
    viewer: s.accessToken({ account: 'vic' }),
  };
  const connections = Object.fromEntries(PROTOCOLS.map((p) => [p, openConnection(server.port, p)]));
  return {
    s,
    server,
    tokens,
    // One request as `who` ("owner", "manager", "viewer" or null for no
    // token) over `protocol`; a `json` value is sent as a JSON body.
    call(protocol, who, { method = 'GET', path: p, json, body, headers = {} } = {}) {
      const h = { ...headers };
      if (who) h.authorization = `Bearer ${tokens[who]}`;
      let payload = body;
      if (json !== undefined) {
        payload = JSON.stringify(json);
        h['content-type'] ??= 'application/json';
      }
      return connections[protocol].request({ method, path: p, headers: h, body: payload });
    },
    async close() {
      for (const c of Object.values(connections)) c.close();
      await server.stop();
      await s.close();
    },
  };
}

// The next heartbeat the stand-in answered after request number `after`.
export function reportAnswered(s, after) {
  return s.waitForRequest((q) => q.seq > after && q.apiPath === `/servers/${SERVER_ID}/heartbeat` && q.status !== null);
}

// A folder of host files: `files` maps absolute paths to their text, or to
// DIR for a folder.
export const DIR = Symbol('folder');
export function hostRoot(files = {}) {
  const root = tempDir('quillmar-host-');
  putHostFiles(root, files);
  return root;
}

export function putHostFiles(root, files) {
  for (const [p, content] of Object.entries(files)) {
    const full = path.join(root, p);
    if (content === DIR) {
      mkdirSync(full, { recursive: true });
    } else {
      mkdirSync(path.dirname(full), { recursive: true });
      writeFileSync(full, content);
    }
  }
}
