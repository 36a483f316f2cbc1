// A small forward proxy on 127.0.0.1 for the server's proxy tests. It
// tunnels CONNECT (HTTPS, or the relay tunnel) and forwards plain requests
// in absolute form, upgrades included, and records what it was asked for.
import http from 'node:http';
import net from 'node:net';

// "host:port" or "[v6]:port" to { host, port }.
function splitTarget(target) {
  const m = /^\[([^\]]+)\]:(\d+)$/.exec(target) ?? /^([^:]+):(\d+)$/.exec(target);
  return m ? { host: m[1], port: Number(m[2]) } : null;
}

function headText(req, pathname) {
  const lines = [`${req.method} ${pathname} HTTP/1.1`];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (/^proxy-/i.test(req.rawHeaders[i])) continue;
    lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
  }
  return lines.join('\r\n') + '\r\n\r\n';
}

function refuse(socket, status) {
  // The client may reset the connection as soon as it has read the status.
  socket.on('error', () => {});
  socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n`);
}

// Options: refuseWith (a status answered to every CONNECT instead of
// tunnelling), auth ("user:password" required as Proxy-Authorization Basic;
// 407 otherwise). Resolves to { url, port, connects, requests, close() }:
// `connects` holds { target, headers, time } per CONNECT, `requests`
// { method, url, headers, time } per forwarded plain request.
export async function startProxy({ refuseWith, auth } = {}) {
  const connects = [];
  const requests = [];
  const sockets = new Set();
  const expected = auth ? `Basic ${Buffer.from(auth).toString('base64')}` : null;
  const authorized = (req) => !expected || req.headers['proxy-authorization'] === expected;

  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url, headers: req.headers, time: Date.now() });
    if (!authorized(req)) {
      res.writeHead(407, { 'proxy-authenticate': 'Basic realm="proxy"' }).end();
      return;
    }
    let url;
    try {
      url = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const headers = Object.fromEntries(Object.entries(req.headers).filter(([k]) => !k.startsWith('proxy-')));
    const up = http.request(
      { host: url.hostname.replace(/^\[|\]$/g, ''), port: url.port || 80, method: req.method, path: url.pathname + url.search, headers },
      (upRes) => {
        res.writeHead(upRes.statusCode, upRes.rawHeaders);
        upRes.pipe(res);
      },
    );
    up.on('error', () => res.headersSent ? res.destroy() : res.writeHead(502).end());
    req.pipe(up);
  });

  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  // Pipes the client to a fresh connection to `target`; `first` is written
  // upstream before the bytes that follow.
  const splice = (client, target, first, onUp) => {
    const up = net.connect(target.port, target.host);
    sockets.add(up);
    up.on('close', () => sockets.delete(up));
    let connected = false;
    up.on('connect', () => {
      connected = true;
      onUp?.();
      if (first.length) up.write(first);
      client.pipe(up);
      up.pipe(client);
    });
    up.on('error', () => (connected ? client.destroy() : refuse(client, 502)));
    client.on('error', () => up.destroy());
    client.on('close', () => up.destroy());
  };

  server.on('connect', (req, client, head) => {
    client.on('error', () => {});
    connects.push({ target: req.url, headers: req.headers, time: Date.now() });
    const target = splitTarget(req.url);
    if (!authorized(req)) return client.end('HTTP/1.1 407 Proxy Authentication Required\r\nproxy-authenticate: Basic realm="proxy"\r\ncontent-length: 0\r\n\r\n');
    if (refuseWith) return refuse(client, refuseWith);
    if (!target) return refuse(client, 400);
    splice(client, target, head, () => client.write('HTTP/1.1 200 Connection Established\r\n\r\n'));
  });

  // An upgrade sent in absolute form (the relay tunnel through a plain proxy).
  server.on('upgrade', (req, client, head) => {
    client.on('error', () => {});
    requests.push({ method: req.method, url: req.url, headers: req.headers, time: Date.now() });
    if (!authorized(req)) return refuse(client, 407);
    let url;
    try {
      url = new URL(req.url);
    } catch {
      return refuse(client, 400);
    }
    const target = { host: url.hostname.replace(/^\[|\]$/g, ''), port: Number(url.port || 80) };
    splice(client, target, Buffer.concat([Buffer.from(headText(req, url.pathname + url.search)), head]));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    connects,
    requests,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
