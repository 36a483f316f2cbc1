// A stand-in for the Tessary account service, for end-to-end tests and for
// trying the server by hand (main.mjs). It keeps accounts, sessions, claim
// tokens, claimed servers and signing keys in memory, answers the calls of
// the server and of the web app under /api/v1, records every request, lets
// a test script replies, and plays the relay over the tunnel.
//
//   const s = await startStandin({ tls: false });
//   env.QUILLMAR_TESSARY_URL = s.url;
//   const token = s.mintClaimToken();           // for QUILLMAR_CLAIM_TOKEN
//   ...
//   await s.close();
import http from 'node:http';
import https from 'node:https';
import { setTimeout as sleep } from 'node:timers/promises';
import { ISSUER, Keyring, mintToken } from './keys.mjs';
import { API, checkTunnelRequest, corsHeaders, defaultReply, randomId, requestMatcher } from './routes.mjs';
import { makeCertificates } from './tls.mjs';
import { startFrontDoor } from './front_door.mjs';
import { Tunnel, writeRawReply } from './tunnel.mjs';

export { startProxy } from './proxy.mjs';
export { BAD_KEYS, ISSUER, b64url, nonCanonical, smallOrderForgery, verifyToken } from './keys.mjs';

const unixNow = () => Math.floor(Date.now() / 1000);

// One request as received. `path` is the whole path, `apiPath` the part
// under /api/v1 (the whole path for anything outside it); `body` is text.
class RequestRecord {
  constructor(seq, req, body, upgrade) {
    const url = new URL(req.url, 'http://standin');
    this.seq = seq;
    this.method = req.method;
    this.url = req.url;
    this.path = url.pathname;
    this.apiPath = url.pathname === API ? '/' : url.pathname.startsWith(API + '/') ? url.pathname.slice(API.length) : url.pathname;
    this.query = Object.fromEntries(url.searchParams);
    this.headers = req.headers;
    this.rawHeaders = req.rawHeaders;
    this.body = body;
    this.upgrade = upgrade;
    this.time = Date.now();
    this.status = null; // the status answered, "hang" or "destroyed"
  }

  // The body as JSON, or undefined.
  get json() {
    try {
      return JSON.parse(this.body);
    } catch {
      return undefined;
    }
  }
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function matcherOf(predicate) {
  return typeof predicate === 'function' ? predicate : requestMatcher(predicate);
}

export class Standin {
  constructor({ latestVersion = null, autoAccounts = true, tokenTtlSeconds = 3600, log } = {}) {
    this.keyring = new Keyring();
    this.keyring.rotate();
    this.accounts = new Map(); // id -> { id, username, email, email_verified, password }
    this.sessions = new Map(); // session token -> account id
    this.claimTokens = new Map(); // token -> { accountId, expiresAt, used, serverId }
    this.servers = new Map(); // id -> { id, secret, owner, name, version, addresses, members, invites, heartbeats }
    this.lastServerId = null;
    // Sent as latest_version in heartbeat replies; undefined leaves it out.
    this.latestVersion = latestVersion;
    // Sign-in with an unknown login makes that account (else 401).
    this.autoAccounts = autoAccounts;
    this.tokenTtlSeconds = tokenTtlSeconds;
    // Deviations from the exact body forms, as texts (see routes.mjs).
    this.problems = [];
    this.requests = [];
    this.tunnels = [];
    this.scripts = [];
    this.log = log ?? (() => {});
    this._waiters = [];
    this._sockets = new Set();
    this._frontDoors = [];
    this._closed = false;
  }

  // ---- keys and tokens ----

  // The served key list, as GET /keys answers it.
  get keys() {
    return this.keyring.list();
  }

  // Adds a new signing key and makes it current. Options: kid, drop (true:
  // every older key; or an array of kids), serve (false keeps it out of the
  // key list), first (put it in front). Gives { kid, key, privateKey }.
  rotateKey(opts) {
    return this.keyring.rotate(opts);
  }

  // Serves any key text (e.g. BAD_KEYS.notOnCurve) under a kid.
  addKey({ kid, key, first }) {
    return this.keyring.add({ kid, key, first });
  }

  dropKey(kid) {
    this.keyring.drop(kid);
  }

  // The claims an access token gets unless told otherwise. opts.account: an
  // account or login (default: the current server's owner, else "owner");
  // opts.serverId: the aud (default: the server claimed last).
  defaultClaims({ account, serverId } = {}) {
    const acc = this._account(account ?? this.server?.owner);
    const now = unixNow();
    return {
      iss: ISSUER,
      sub: acc.id,
      name: acc.username,
      email: acc.email,
      email_verified: acc.email_verified,
      aud: serverId ?? this.lastServerId ?? 'srv_unclaimed',
      iat: now,
      exp: now + 3600,
    };
  }

  // An access token: `claims` over defaultClaims(opts); every option of
  // mintToken in keys.mjs applies (kid, alg, header, headerJson, claimsJson,
  // signWith, sign, signature, flipBit, nonCanonicalS, pad, segments).
  mintToken(claims = {}, opts = {}) {
    return mintToken(this.keyring, this.defaultClaims(opts), claims, opts);
  }

  // A good access token for an account and server, as POST
  // /servers/{id}/token gives one.
  accessToken({ account, serverId, exp } = {}) {
    return this.mintToken({ exp: exp ?? unixNow() + this.tokenTtlSeconds }, { account, serverId });
  }

  // ---- accounts, claim tokens, servers ----

  // Options: username, email, password (undefined: any password signs in),
  // id, email_verified (true).
  addAccount({ username, email, password, id, email_verified = true } = {}) {
    username ??= email ? email.split('@')[0] : `user${this.accounts.size + 1}`;
    email ??= `${username}@example.test`;
    if (this.findAccount(username) || this.findAccount(email)) throw new Error(`account ${username} <${email}> exists`);
    const account = { id: id ?? randomId('acc_', 9), username, email, email_verified, password };
    this.accounts.set(account.id, account);
    return account;
  }

  // By username or e-mail address, in any letter case.
  findAccount(login) {
    const l = String(login).toLowerCase();
    for (const a of this.accounts.values()) if (a.username.toLowerCase() === l || a.email.toLowerCase() === l) return a;
    return undefined;
  }

  // An account object as is, a login (made when missing), or "owner".
  _account(account) {
    if (account && typeof account === 'object') return account;
    const login = account ?? 'owner';
    return this.findAccount(login) ?? this.addAccount(login.includes('@') ? { email: login } : { username: login });
  }

  // A one-time claim token. Options: account (object or login; "owner"),
  // expiresInSeconds (3600), serverId (the id the claim will give).
  mintClaimToken({ account, expiresInSeconds = 3600, serverId } = {}) {
    const acc = this._account(account);
    const token = randomId('qct_', 24);
    this.claimTokens.set(token, { accountId: acc.id, expiresAt: unixNow() + expiresInSeconds, used: false, serverId });
    return token;
  }

  // Registers a server as a claim would. Gives the server record.
  addServer({ id, secret, owner, name = '', version = '', addresses = [] } = {}) {
    const server = {
      id: id ?? randomId('srv_', 9),
      secret: secret ?? randomId('sec_', 24),
      owner: this._account(owner),
      name,
      version,
      addresses,
      members: new Set(),
      invites: new Map(),
      heartbeats: 0,
    };
    this.servers.set(server.id, server);
    this.lastServerId = server.id;
    return server;
  }

  // The server claimed (or added) last.
  get server() {
    return this.servers.get(this.lastServerId);
  }

  // ---- scripted replies ----

  // Overrides the default reply for the next `times` requests that match:
  //   s.script('POST', '/servers/claim', { status: 404, body: { error: 'x' } })
  //   s.script('POST /servers/*/heartbeat', { delayMs: 200 })
  // Reply options: status (200 when a body is given), body (object: JSON;
  // text: as is; a function of the request record gives either), headers, delayMs (wait, then this reply or the default),
  // hang (never answer), destroy (drop the connection), times (1; Infinity).
  // For the tunnel, status 101 accepts it whatever the request holds;
  // silent (accept, then never say anything: no preface, no PING answers)
  // and hangUp (accept, then end the connection at once) accept it too.
  // Gives the entry; its `hits` counts the requests it answered.
  script(method, pattern, reply) {
    if (typeof pattern !== 'string' && !(pattern instanceof RegExp)) {
      reply = pattern;
      pattern = undefined;
    }
    const entry = { match: requestMatcher(method, pattern), times: 1, hits: 0, ...reply };
    this.scripts.push(entry);
    return entry;
  }

  clearScripts() {
    this.scripts = [];
  }

  _takeScript(rec) {
    const entry = this.scripts.find((e) => e.hits < e.times && e.match(rec));
    if (entry) entry.hits += 1;
    return entry;
  }

  // ---- waiting ----

  // The first request, already received or still to come, for which
  // `predicate` (a function of the record, or "METHOD /pattern") holds.
  // It is tried when a request arrives and again once it is answered (its
  // `status` set), so `(r) => r.status !== null && ...` waits for the answer.
  waitForRequest(predicate, timeoutMs = 5000) {
    const test = matcherOf(predicate);
    const found = this.requests.find(test);
    if (found) return Promise.resolve(found);
    return this._wait((w) => w.kind === 'request' && test(w.value), timeoutMs, `no request matched ${predicate}`);
  }

  // The open tunnel, or the next one to open.
  waitForTunnel(timeoutMs = 10000) {
    if (this.tunnel) return Promise.resolve(this.tunnel);
    return this._wait((w) => w.kind === 'tunnel', timeoutMs, 'no tunnel opened');
  }

  _wait(test, timeoutMs, what) {
    return new Promise((resolve, reject) => {
      const waiter = { test, resolve, reject };
      waiter.timer = setTimeout(() => {
        this._waiters = this._waiters.filter((w) => w !== waiter);
        reject(new Error(`${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      this._waiters.push(waiter);
    });
  }

  _notify(kind, value) {
    const event = { kind, value };
    this._waiters = this._waiters.filter((w) => {
      if (!w.test(event)) return true;
      clearTimeout(w.timer);
      w.resolve(value);
      return false;
    });
  }

  // ---- the tunnel ----

  // The tunnel that is open now (the newest), or null.
  get tunnel() {
    for (let i = this.tunnels.length - 1; i >= 0; i--) if (this.tunnels[i].open) return this.tunnels[i];
    return null;
  }

  // Sends one API request to the server through the tunnel, waiting up to
  // `waitMs` (10000) for one to open. Options as Tunnel.request (tunnel.mjs):
  // method, path, headers, body, clientIp, away, raw, timeoutMs.
  async tunnelRequest({ waitMs = 10000, ...opts }) {
    const t = await this.waitForTunnel(waitMs);
    return t.request(opts);
  }

  // A plain HTTP front door that forwards each request through the open
  // tunnel with the relay's headers (front_door.mjs). Options: clientIp,
  // away. Closed with the stand-in.
  async startFrontDoor(opts) {
    const door = await startFrontDoor(this, opts);
    this._frontDoors.push(door);
    return door;
  }

  // ---- serving ----

  _record(req, body, upgrade) {
    const rec = new RequestRecord(this.requests.length + 1, req, body, upgrade);
    this.requests.push(rec);
    this._notify('request', rec);
    return rec;
  }

  _done(rec, status) {
    rec.status = status;
    this.log(`${rec.method} ${rec.url} -> ${status}`);
    this._notify('request', rec);
  }

  // Applies the delay, hang or drop of a script entry. True when the
  // request is taken care of.
  async _scripted(entry, rec, socket) {
    if (entry?.delayMs) await sleep(entry.delayMs);
    if (this._closed) return true;
    if (entry?.hang) {
      this._done(rec, 'hang');
      return true;
    }
    if (entry?.destroy) {
      socket.destroy();
      this._done(rec, 'destroyed');
      return true;
    }
    return false;
  }

  async _serve(req, res) {
    const body = await readBody(req);
    const rec = this._record(req, body, false);
    const entry = this._takeScript(rec);
    if (await this._scripted(entry, rec, req.socket)) return;
    let reply;
    if (entry && (entry.status !== undefined || entry.body !== undefined)) {
      const body = typeof entry.body === 'function' ? entry.body(rec) : entry.body;
      reply = { status: entry.status ?? 200, body };
    } else {
      try {
        reply = defaultReply(this, rec);
      } catch (e) {
        reply = { status: 500, body: { error: `stand-in failure: ${e.message}` } };
      }
    }
    const headers = { ...corsHeaders(rec), ...(reply.headers ?? {}), ...(entry?.headers ?? {}) };
    let text;
    if (reply.body !== undefined) {
      text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body);
      headers['content-type'] ??= 'application/json';
      headers['content-length'] = String(Buffer.byteLength(text));
    }
    res.writeHead(reply.status, headers);
    res.end(text);
    this._done(rec, reply.status);
  }

  async _upgrade(req, socket, head) {
    socket.on('error', () => {});
    const rec = this._record(req, '', true);
    const entry = this._takeScript(rec);
    if (await this._scripted(entry, rec, socket)) return;
    let serverId;
    if (entry && entry.status !== undefined && entry.status !== 101) {
      writeRawReply(socket, { status: entry.status, body: entry.body, headers: entry.headers });
      return this._done(rec, entry.status);
    } else if (entry && entry.status === undefined && entry.body !== undefined) {
      writeRawReply(socket, { status: 200, body: entry.body, headers: entry.headers });
      return this._done(rec, 200);
    } else if (entry?.status === 101) {
      serverId = rec.apiPath.split('/')[2];
    } else {
      const { refusal, server } = checkTunnelRequest(this, rec);
      if (refusal) {
        writeRawReply(socket, refusal);
        return this._done(rec, refusal.status);
      }
      serverId = server.id;
    }
    socket.write('HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: quillmar-tunnel\r\n\r\n');
    this._done(rec, 101);
    if (entry?.hangUp) return socket.end();
    if (entry?.silent) {
      // Takes in what the server sends and never answers, not even its PINGs.
      socket.resume();
      return;
    }
    const tunnel = new Tunnel(socket, head, serverId);
    this.tunnels.push(tunnel);
    this.log(`tunnel open for ${serverId}`);
    tunnel.closed.then(() => this.log(`tunnel closed for ${serverId}`));
    this._notify('tunnel', tunnel);
  }

  async _listen({ tls, host, port }) {
    const handler = (req, res) =>
      this._serve(req, res).catch(() => {
        res.destroy();
      });
    if (tls) {
      this.certs = makeCertificates();
      this.caFile = this.certs.caFile;
      this.httpServer = https.createServer({ key: this.certs.key, cert: this.certs.cert }, handler);
    } else {
      this.httpServer = http.createServer(handler);
    }
    this.httpServer.on('upgrade', (req, socket, head) => this._upgrade(req, socket, head).catch(() => socket.destroy()));
    this.httpServer.on('connection', (s) => {
      this._sockets.add(s);
      s.on('close', () => this._sockets.delete(s));
    });
    this.httpServer.on('clientError', (err, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      this.httpServer.once('error', reject);
      this.httpServer.listen(port, host, resolve);
    });
    this.port = this.httpServer.address().port;
    const shown = host.includes(':') ? `[${host}]` : host;
    this.url = `${tls ? 'https' : 'http'}://${shown}:${this.port}`;
    this.apiUrl = this.url + API;
  }

  // Stops listening, drops every connection and tunnel (hanging replies
  // included), and removes the TLS files.
  async close() {
    if (this._closed) return;
    this._closed = true;
    for (const d of this._frontDoors) await d.close();
    for (const t of this.tunnels) t.drop();
    for (const s of this._sockets) s.destroy();
    await new Promise((resolve) => this.httpServer.close(() => resolve()));
    this.certs?.remove();
    for (const w of this._waiters) {
      clearTimeout(w.timer);
      w.reject(new Error('the stand-in was closed'));
    }
    this._waiters = [];
  }
}

// Starts a stand-in. Options: tls (false; true makes a test CA and serves
// HTTPS, see `caFile`), host ("127.0.0.1"), port (0), latestVersion (null),
// autoAccounts (true), tokenTtlSeconds (3600), log (a function of a line).
export async function startStandin({ tls = false, host = '127.0.0.1', port = 0, ...opts } = {}) {
  const s = new Standin(opts);
  await s._listen({ tls, host, port });
  // Under the end-to-end harness it is closed with the test that started it.
  const own = globalThis[Symbol.for('quillmar.test.ownResource')];
  if (own) {
    const forget = own('stand-in', { stop: () => s.close() });
    const close = s.close.bind(s);
    s.close = () => {
      forget();
      return close();
    };
  }
  return s;
}
