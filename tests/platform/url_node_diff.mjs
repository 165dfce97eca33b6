// Inputs for the differential check of the URL parser against node's URL: mutations of the
// web-platform-tests inputs, made with a fixed seed so every run checks the same inputs.
// Prints one JSON line per input: {"input", "base", "href"} with href null when node's URL
// refuses it. Usage: node url_node_diff.mjs urltestdata.json COUNT
import { readFileSync } from 'node:fs';

const [dataPath, countText] = process.argv.slice(2);
const count = Number(countText ?? 4000);
const cases = JSON.parse(readFileSync(dataPath, 'utf8')).filter((c) => typeof c === 'object');

// mulberry32: small, fast and the same everywhere.
let seed = 0x5eed1234;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];

// Pieces the parser treats specially, and some that it only carries along.
const pieces = [
  '/', '\\', ':', '@', '[', ']', '?', '#', '%', '.', '..', '%2e', '%2E', '%41', '%zz', '%00',
  '//', ':/', '::', '0x', '0', '1', '255', '256', '4294967296', 'xn--', 'localhost', 'C:', 'c|',
  ' ', '\t', '\n', '\u0000', '\u001f', '\u007f', '\u00ad', '\u200d', '\u00e9', '\u00df',
  '\u2603', '\u{1f600}', '\uff0e', '\u3002', 'A', 'z', '-', '_', '~', '^', '|', '`', '{', '"',
  "'", '<', '>', 'http:', 'https:', 'file:', 'blob:', 'mailto:', 'ws:', 'a:',
];

// Mutations work on code points, so no surrogate pair is ever split.
function mutate(text) {
  const cps = Array.from(text);
  const steps = 1 + Math.floor(random() * 3);
  for (let s = 0; s < steps; s++) {
    const at = Math.floor(random() * (cps.length + 1));
    switch (Math.floor(random() * 5)) {
      case 0: cps.splice(at, 0, ...Array.from(pick(pieces))); break;
      case 1: cps.splice(at, 1 + Math.floor(random() * 3)); break;
      case 2: cps.splice(at, 1, ...Array.from(pick(pieces))); break;
      case 3: cps.splice(at, 0, ...cps.slice(Math.floor(random() * cps.length)).slice(0, 4)); break;
      default: if (cps[at]) cps[at] = random() < 0.5 ? cps[at].toUpperCase() : cps[at].toLowerCase();
    }
  }
  return cps.join('');
}

const out = [];
for (let i = 0; i < count; i++) {
  const c = pick(cases);
  const input = mutate(c.input);
  const base = c.base;
  if (base !== null) {
    try { new URL(base); } catch { continue; }
  }
  let href = null;
  try { href = (base === null ? new URL(input) : new URL(input, base)).href; } catch { href = null; }
  out.push(JSON.stringify({ input, base, href }));
}
process.stdout.write(out.join('\n') + '\n');
