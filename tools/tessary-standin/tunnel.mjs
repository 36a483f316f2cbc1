// The relay's end of the tunnel. After answering the server's upgrade with
// 101, the stand-in is the HTTP/2 client on that same connection (plain or
// inside TLS) and sends API requests to the server down it, each with the
// relay's x-quillmar-client-ip and x-quillmar-away headers.
import http from 'node:http';
import http2 from 'node:http2';
import { Duplex } from 'node:stream';

// Writes a whole HTTP/1.1 answer on a socket that Node's HTTP server handed
// over as an upgrade, then ends it.
export function writeRawReply(socket, { status = 200, body, headers = {} }) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const lines = [`HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}`];
  const all = { ...headers, 'content-length': String(Buffer.byteLength(text)), connection: 'close' };
  if (body !== undefined && typeof body !== 'string' && !('content-type' in all)) all['content-type'] = 'application/json';
  for (const [k, v] of Object.entries(all)) lines.push(`${k}: ${v}`);
  socket.end(lines.join('\r\n') + '\r\n\r\n' + text);
}

// A socket as a plain JS stream, with bytes already read from it (the
// `head` of an upgrade) put back in front. HTTP/2 over it goes through JS
// rather than taking over the socket's native handle, which also keeps
// Node from tripping over the 101's write still in flight inside TLS.
export function withHead(socket, head) {
  let paused = false;
  const joined = new Duplex({
    read() {
      if (paused) {
        paused = false;
        socket.resume();
      }
    },
    write(chunk, encoding, done) {
      socket.write(chunk, encoding, done);
    },
    final(done) {
      socket.end();
      done();
    },
    destroy(err, done) {
      socket.destroy();
      done(err);
    },
  });
  if (head?.length) joined.push(head);
  socket.on('data', (chunk) => {
    if (!joined.push(chunk)) {
      paused = true;
      socket.pause();
    }
  });
  socket.on('end', () => joined.push(null));
  socket.on('error', (e) => joined.destroy(e));
  socket.on('close', () => joined.destroy());
  return joined;
}

export class Tunnel {
  // `socket` has just been answered with 101 for `serverId`.
  constructor(socket, head, serverId) {
    this.serverId = serverId;
    this.socket = socket;
    this.openedAt = Date.now();
    this.closedAt = null;
    this.error = null;
    socket.on('error', (e) => (this.error ??= e));
    const transport = withHead(socket, head);
    this.session = http2.connect('http://quillmar-server', { createConnection: () => transport });
    this.session.on('error', (e) => (this.error ??= e));
    // The error code of a GOAWAY the server sent, or null.
    this.goaway = null;
    this.session.on('goaway', (code) => (this.goaway ??= code));
    // Resolves with the server's first SETTINGS once they arrived.
    this.settingsReceived = new Promise((resolve) => this.session.once('remoteSettings', resolve));
    this.closed = new Promise((resolve) =>
      this.session.on('close', () => {
        this.closedAt = Date.now();
        socket.destroy();
        resolve(this);
      }),
    );
  }

  get open() {
    return this.closedAt === null;
  }

  // One request through the tunnel. Options:
  //   method (GET), path (e.g. "/api/v1/health"), headers (a value of null
  //   leaves a header out), body (object: JSON with its content type; text or
  //   Buffer: as is), clientIp ("203.0.113.10"; null: no x-quillmar-client-ip),
  //   away (true: x-quillmar-away "1", false: "0", null: no header),
  //   raw (resolve at the response head with the stream, to read it yourself),
  //   timeoutMs (15000).
  // Resolves to { status, headers, body (Buffer), text, json }.
  request({ method = 'GET', path, headers = {}, body, clientIp = '203.0.113.10', away = true, raw = false, timeoutMs = 15000 } = {}) {
    const h = { ':method': method, ':path': path };
    if (clientIp !== null) h['x-quillmar-client-ip'] = clientIp;
    if (away !== null) h['x-quillmar-away'] = away ? '1' : '0';
    let payload;
    if (body !== undefined) {
      if (typeof body === 'string' || Buffer.isBuffer(body)) payload = body;
      else {
        payload = JSON.stringify(body);
        h['content-type'] = 'application/json';
      }
    }
    for (const [k, v] of Object.entries(headers)) {
      if (v === null || v === undefined) delete h[k.toLowerCase()];
      else h[k.toLowerCase()] = v;
    }
    return new Promise((resolve, reject) => {
      const stream = this.session.request(h, { endStream: payload === undefined });
      let head = null;
      let settled = false;
      const chunks = [];
      const settle = (fn, v) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        fn(v);
      };
      const timer = setTimeout(() => {
        stream.close(http2.constants.NGHTTP2_CANCEL);
        settle(reject, new Error(`no answer through the tunnel within ${timeoutMs} ms: ${method} ${path}`));
      }, timeoutMs);
      stream.on('response', (hs) => {
        head = hs;
        if (raw) settle(resolve, { status: hs[':status'], headers: hs, stream });
      });
      if (!raw) stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        const buf = Buffer.concat(chunks);
        const text = buf.toString('utf8');
        settle(resolve, {
          status: head?.[':status'],
          headers: head,
          body: buf,
          text,
          get json() {
            try {
              return JSON.parse(text);
            } catch {
              return undefined;
            }
          },
        });
      });
      stream.on('error', (e) => settle(reject, e));
      stream.on('close', () => settle(reject, new Error(`tunnel stream closed (code ${stream.rstCode}) before its end: ${method} ${path}`)));
      if (payload !== undefined) stream.end(payload);
    });
  }

  // Ends the tunnel in an orderly way (GOAWAY, then the connection closes).
  close() {
    if (this.open) this.session.close();
    return this.closed;
  }

  // Drops the connection at once, as a broken network would.
  drop() {
    this.socket.destroy();
    this.session.destroy();
    return this.closed;
  }
}
