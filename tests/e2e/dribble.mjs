// A viewer that holds many HTTP/2 streams of one URL open for as long as it
// likes: cleartext HTTP/2 with prior knowledge, written frame by frame, its
// initial window 0, so that nothing of an answer may come until it grants
// bytes, one at a time, stream by stream. Node's own client manages its
// windows by itself and can't grant a single stream a single byte.
//
// dribble({ port, path, connections, streams }) opens the connections and
// sends every request at once; `grant(n)` gives each stream still open n
// bytes of window; `heads` counts the answers' HEADERS frames so far,
// `dataBytes` the DATA payload received, `goaways` the GOAWAY frames;
// `close()` ends every connection at once, and `closed` resolves once all
// are gone.
import net from 'node:net';
import { ACK, END_HEADERS, END_STREAM, PREFACE, TYPE, frame, hpackString, uint32 } from './h2_frames.mjs';

// GET `path` on `authority`: :method and :scheme from the static table,
// :path and :authority as literals without indexing of static names 4 and 1.
function requestBlock(path, authority) {
  return Buffer.concat([Buffer.from([0x82, 0x86, 0x04]), hpackString(path), Buffer.from([0x01]), hpackString(authority)]);
}

function connect({ port, host, path, streams, counts }) {
  const sock = net.connect(port, host);
  const open = new Set();
  let pending = Buffer.alloc(0);
  const ended = new Promise((resolve) => sock.on('close', resolve));
  sock.on('error', () => {});
  sock.on('connect', () => {
    // SETTINGS: ENABLE_PUSH 0, INITIAL_WINDOW_SIZE 0.
    const settings = Buffer.concat([Buffer.from([0, 2]), uint32(0), Buffer.from([0, 4]), uint32(0)]);
    const frames = [PREFACE, frame(TYPE.SETTINGS, 0, 0, settings)];
    const block = requestBlock(path, `${host}:${port}`);
    for (let i = 0; i < streams; i += 1) {
      const id = 2 * i + 1;
      open.add(id);
      frames.push(frame(TYPE.HEADERS, END_STREAM | END_HEADERS, id, block));
    }
    sock.write(Buffer.concat(frames));
  });
  sock.on('data', (d) => {
    pending = pending.length ? Buffer.concat([pending, d]) : d;
    let at = 0;
    while (at + 9 <= pending.length) {
      const length = pending.readUIntBE(at, 3);
      if (at + 9 + length > pending.length) break;
      const type = pending[at + 3];
      const flags = pending[at + 4];
      const id = pending.readUInt32BE(at + 5) & 0x7fffffff;
      const payload = pending.subarray(at + 9, at + 9 + length);
      at += 9 + length;
      if (type === TYPE.SETTINGS && !(flags & ACK)) sock.write(frame(TYPE.SETTINGS, ACK, 0));
      else if (type === TYPE.PING && !(flags & ACK)) sock.write(frame(TYPE.PING, ACK, 0, payload));
      else if (type === TYPE.GOAWAY) counts.goaways += 1;
      else if (type === TYPE.HEADERS) counts.heads += 1;
      else if (type === TYPE.DATA) counts.dataBytes += length;
      if (type === TYPE.RST_STREAM || ((type === TYPE.DATA || type === TYPE.HEADERS) && flags & END_STREAM)) open.delete(id);
    }
    pending = pending.subarray(at);
  });
  return {
    grant(n) {
      if (sock.destroyed || !sock.writable || open.size === 0) return;
      const updates = [];
      for (const id of open) updates.push(frame(TYPE.WINDOW_UPDATE, 0, id, uint32(n)));
      sock.write(Buffer.concat(updates));
    },
    close() {
      sock.destroy();
    },
    ended,
  };
}

export function dribble({ port, host = '127.0.0.1', path, connections, streams }) {
  const counts = { heads: 0, dataBytes: 0, goaways: 0 };
  const conns = Array.from({ length: connections }, () => connect({ port, host, path, streams, counts }));
  return {
    get heads() {
      return counts.heads;
    },
    get dataBytes() {
      return counts.dataBytes;
    },
    get goaways() {
      return counts.goaways;
    },
    grant(n = 1) {
      for (const c of conns) c.grant(n);
    },
    close() {
      for (const c of conns) c.close();
    },
    closed: Promise.all(conns.map((c) => c.ended)),
  };
}
