// Opens N connections to a server, sends one request on each and keeps them
// open and idle. Prints "ready" once every connection has its answer, then
// waits until stdin closes or it is killed.
//   node idle_connections.mjs PORT [COUNT=1000] [http1|h2] [PATH=/api/v1/health]
import net from 'node:net';
import http2 from 'node:http2';

const [port, count = '1000', protocol = 'http1', path = '/api/v1/health'] = process.argv.slice(2);
const n = Number(count);
const held = [];

function http1() {
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(port), '127.0.0.1', () => {
      sock.write(`GET ${path} HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n`);
    });
    let got = '';
    sock.on('data', (d) => {
      got += d;
      if (got.includes('\r\n\r\n')) resolve(sock);
    });
    sock.on('error', reject);
    held.push(sock);
  });
}

function h2() {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`http://127.0.0.1:${port}`);
    session.on('error', reject);
    const st = session.request({ ':path': path });
    st.on('response', () => resolve(session));
    st.on('error', reject);
    st.resume();
    held.push(session);
  });
}

const open = protocol === 'h2' ? h2 : http1;
// In batches, so the listener's backlog is never overrun.
for (let i = 0; i < n; i += 100) {
  await Promise.all(Array.from({ length: Math.min(100, n - i) }, open));
}
process.stdout.write('ready\n');
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
