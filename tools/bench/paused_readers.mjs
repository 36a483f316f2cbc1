// Opens N streams of one URL and stops reading each once its first bytes
// have arrived; prints "ready" when all are open, then holds them until
// killed. Over HTTP/1.1 each stream has a connection of its own; with "h2"
// they are spread over CONNECTIONS cleartext HTTP/2 connections (prior
// knowledge), N / CONNECTIONS streams on each.
//
//   node paused_readers.mjs URL [N] [http1|h2] [CONNECTIONS]
import http from 'node:http';
import http2 from 'node:http2';

const [url, count = '200', protocol = 'http1', conns = '10'] = process.argv.slice(2);
const n = Number(count);
let open = 0;
const held = [];
const fail = (e) => {
  console.error(e.message);
  process.exit(1);
};
const opened = (res) => {
  res.once('data', () => {
    res.pause();
    held.push(res);
    if (++open === n) console.log('ready');
  });
};

if (protocol === 'h2') {
  const target = new URL(url);
  const sessions = [];
  const c = Math.max(1, Number(conns));
  for (let i = 0; i < c; i++) {
    const session = http2.connect(target.origin, { peerMaxConcurrentStreams: n });
    session.on('error', fail);
    sessions.push(session);
  }
  for (let i = 0; i < n; i++) {
    const stream = sessions[i % c].request({ ':path': target.pathname + target.search });
    stream.on('error', fail);
    opened(stream);
  }
} else {
  for (let i = 0; i < n; i++) {
    const req = http.get(url, { agent: false }, opened);
    req.on('error', fail);
  }
}
setInterval(() => {}, 1 << 30);
