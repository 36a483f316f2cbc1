// Opens N streams of one URL over HTTP/1.1, each on its own connection, and
// stops reading each once its first bytes have arrived; prints "ready" when
// all are open, then holds them until killed.
import http from 'node:http';

const [url, count = '200'] = process.argv.slice(2);
const n = Number(count);
let open = 0;
const held = [];
for (let i = 0; i < n; i++) {
  const req = http.get(url, { agent: false }, (res) => {
    res.once('data', () => {
      res.pause();
      held.push(res);
      if (++open === n) console.log('ready');
    });
  });
  req.on('error', (e) => {
    console.error(e.message);
    process.exit(1);
  });
}
setInterval(() => {}, 1 << 30);
