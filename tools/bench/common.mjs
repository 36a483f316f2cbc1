// What the benchmarks share: reading a taskset list and taking a median. The
// node scripts import it; the shell ones (through tools/bench/common.sh) run
// it, so that every benchmark pins and summarises alike:
//   node tools/bench/common.mjs cpus 0-1,4        # 0 1 4
//   node tools/bench/common.mjs median 3 1 - 2    # 2.5
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The CPU numbers of a taskset list ("0-1,4" is [0, 1, 4]).
export function cpuNumbers(list) {
  const out = [];
  for (const part of String(list).split(',')) {
    const [a, b = a] = part.split('-').map(Number);
    if (!Number.isInteger(a) || !Number.isInteger(b) || a > b) throw new Error(`not a taskset list: ${list}`);
    for (let i = a; i <= b; i++) out.push(i);
  }
  return out;
}

// How many CPUs a taskset list names ("0-1,4" is 3).
export const cpuCount = (list) => cpuNumbers(list).length;

// The server binary a node benchmark runs: QUILLMAR_SERVER_BIN when set,
// else the first of `dirs` (build folders under the repository) that holds
// a build, else the test build the harness falls back to. Made absolute,
// so that it names the same binary wherever a server starts; and loopback
// goes around any proxy.
export function useServerBuild(dirs) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
  for (const dir of dirs) {
    const bin = path.join(root, dir, 'server/src/main/quillmar-server');
    if (!process.env.QUILLMAR_SERVER_BIN && existsSync(bin)) process.env.QUILLMAR_SERVER_BIN = bin;
  }
  if (process.env.QUILLMAR_SERVER_BIN) process.env.QUILLMAR_SERVER_BIN = path.resolve(process.env.QUILLMAR_SERVER_BIN);
  process.env.NO_PROXY = process.env.no_proxy = '127.0.0.1,localhost,::1';
}

// The middle value, or the mean of the two middle ones of an even count;
// NaN for none.
export function median(xs) {
  const sorted = [...xs].sort((a, b) => a - b);
  const n = sorted.length;
  if (n === 0) return NaN;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [command, ...args] = process.argv.slice(2);
  if (command === 'cpus') {
    console.log(cpuNumbers(args[0]).join(' '));
  } else if (command === 'median') {
    // A run that failed records "-": it is left out, and a case with no
    // figure at all prints "-" too.
    const m = median(args.filter((a) => a !== '' && Number.isFinite(Number(a))).map(Number));
    console.log(Number.isNaN(m) ? '-' : String(Number(m.toFixed(3))));
  } else {
    console.error('usage: common.mjs cpus LIST | median VALUE...');
    process.exit(2);
  }
}
