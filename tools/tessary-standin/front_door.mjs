// The relay's public side: a plain HTTP/1.1 server on 127.0.0.1 that hands
// every request to the server through the open tunnel, with the relay's
// x-quillmar-client-ip and x-quillmar-away headers, and streams the answer
// back. Bodies flow both ways without being held in memory, so a client
// such as curl can play a stream with ranges through it.
import http from 'node:http';
import http2 from 'node:http2';

// Connection-level fields that do not cross from HTTP/1.1 to HTTP/2.
const HOP_BY_HOP = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade', 'host', 'te', 'http2-settings']);

// `standin` gives the tunnel (its current one). Options: clientIp (the
// x-quillmar-client-ip sent; default: the front door's client address;
// null: none), away (true: "1", false: "0", null: no header; default true),
// port (0: any free one). Resolves to { url, port, close() }. Without an open tunnel a request gets
// 502 {"error": "the server isn't connected to the relay"}.
export async function startFrontDoor(standin, { clientIp, away = true, port: wanted = 0 } = {}) {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const tunnel = standin.tunnel;
    if (!tunnel) {
      const body = JSON.stringify({ error: "the server isn't connected to the relay" });
      res.writeHead(502, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) }).end(body);
      req.resume();
      return;
    }
    const headers = { ':method': req.method, ':path': req.url, ':authority': req.headers.host ?? 'relay' };
    for (const [k, v] of Object.entries(req.headers)) if (!HOP_BY_HOP.has(k)) headers[k] = v;
    const ip = clientIp === undefined ? req.socket.remoteAddress : clientIp;
    if (ip !== null) headers['x-quillmar-client-ip'] = ip;
    else delete headers['x-quillmar-client-ip'];
    if (away !== null) headers['x-quillmar-away'] = away ? '1' : '0';
    else delete headers['x-quillmar-away'];
    const hasBody = req.headers['content-length'] !== undefined || req.headers['transfer-encoding'] !== undefined;
    let stream;
    try {
      stream = tunnel.session.request(headers, { endStream: !hasBody });
    } catch {
      res.writeHead(502).end();
      return;
    }
    stream.on('response', (hs) => {
      const out = {};
      for (const [k, v] of Object.entries(hs)) if (!k.startsWith(':')) out[k] = v;
      res.writeHead(hs[':status'], out);
      stream.pipe(res);
    });
    stream.on('error', () => (res.headersSent ? res.destroy() : res.writeHead(502).end()));
    stream.on('close', () => {
      if (!res.headersSent) res.writeHead(502).end();
      else if (!res.writableEnded) res.destroy();
    });
    res.on('close', () => {
      if (!stream.closed) stream.close(http2.constants.NGHTTP2_CANCEL);
    });
    if (hasBody) req.pipe(stream);
    else req.resume();
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(wanted, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close() {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
