// node's URL over the same address list as bench_url (one address per line): one pass to
// warm up, then one timed pass. Prints {"seconds", "count", "total"} for the timed pass.
// Usage: node url_bench.mjs addresses.txt
import { readFileSync } from 'node:fs';

const addresses = readFileSync(process.argv[2], 'utf8').split('\n').filter((line) => line !== '');

function pass() {
  let total = 0;
  for (const address of addresses) {
    try {
      total += new URL(address).href.length;
    } catch {
      total += 1;
    }
  }
  return total;
}

pass();
const start = process.hrtime.bigint();
const total = pass();
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
process.stdout.write(JSON.stringify({ seconds, count: addresses.length, total }) + '\n');
