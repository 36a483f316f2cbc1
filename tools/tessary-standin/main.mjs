#!/usr/bin/env node
// Runs the stand-in account service by hand, beside a server:
//   node tools/tessary-standin/main.mjs [--port N] [--host H] [--tls]
//        [--latest-version V] [--account LOGIN]
//        [--front-door] [--front-door-port N]
// Prints its URL and a claim token, then logs every request. With
// --front-door it also opens the relay's public side on 127.0.0.1, which
// hands plain HTTP requests to the server through its tunnel.
import { startStandin } from './standin.mjs';

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', tls: false, latestVersion: null, account: 'owner', frontDoor: false, frontDoorPort: 0 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--tls') opts.tls = true;
    else if (a === '--latest-version') opts.latestVersion = value();
    else if (a === '--account') opts.account = value();
    else if (a === '--front-door') opts.frontDoor = true;
    else if (a === '--front-door-port') {
      opts.frontDoor = true;
      opts.frontDoorPort = Number(value());
    }
    else if (a === '--help' || a === '-h') opts.help = true;
    else throw new Error(`unknown argument ${a}`);
  }
  for (const [name, port] of [['--port', opts.port], ['--front-door-port', opts.frontDoorPort]]) {
    if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`${name} takes 0 to 65535`);
  }
  return opts;
}

const stamp = () => new Date().toISOString().slice(11, 23);

let opts;
try {
  opts = parseArgs(process.argv.slice(2));
} catch (e) {
  console.error(`${e.message}; see tools/tessary-standin/README.md`);
  process.exit(2);
}
if (opts.help) {
  console.log('node tools/tessary-standin/main.mjs [--port N] [--host H] [--tls] [--latest-version V] [--account LOGIN] [--front-door] [--front-door-port N]');
  process.exit(0);
}

const s = await startStandin({
  tls: opts.tls,
  host: opts.host,
  port: opts.port,
  latestVersion: opts.latestVersion,
  log: (line) => console.log(`${stamp()} ${line}`),
});
const claimToken = s.mintClaimToken({ account: opts.account });
const account = s.findAccount(opts.account);

console.log(`Tessary stand-in listening on ${s.url}`);
console.log(`  point the server at it:  QUILLMAR_TESSARY_URL=${s.url}`);
if (s.caFile) console.log(`  trust its certificate:   SSL_CERT_FILE=${s.caFile}`);
console.log(`  claim token for ${account.username} <${account.email}>, good for one claim within an hour:`);
console.log(`    ${claimToken}`);
console.log('  sign in anywhere with any login and password; every login becomes an account.');
if (opts.frontDoor) {
  const door = await s.startFrontDoor({ port: opts.frontDoorPort });
  console.log(`Relay front door on ${door.url}: requests go to the server through its tunnel, as from away`);
}

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await s.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
