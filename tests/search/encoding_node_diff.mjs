// Inputs for the differential check of the page decoder against the Encoding Standard's
// polyfill (npm text-encoding): every label with the encoding it names, then per encoding
// every single byte, edge pairs and seeded random byte strings with their decoded text.
// Prints one JSON line per case: {"label", "name"} or {"encoding", "hex", "text"}.
// Usage: node encoding_node_diff.mjs [RANDOM_PER_ENCODING]
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { TextDecoder } = require('./npm/node_modules/text-encoding');
const perEncoding = Number(process.argv[2] ?? 300);

let seed = 0x5eed4321;
function random() {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}

const src = require('node:fs').readFileSync(
  require.resolve('./npm/node_modules/text-encoding/lib/encoding.js'), 'utf8');
const start = src.indexOf('var encodings = [');
const table = eval(src.slice(start + 'var encodings = '.length, src.indexOf('];', start) + 1));

const hex = (bytes) => Buffer.from(bytes).toString('hex');
for (const group of table) {
  for (const enc of group.encodings) {
    for (const label of enc.labels) console.log(JSON.stringify({ label, name: enc.name }));
    if (enc.name === 'replacement') continue;
    // The polyfill has no index under ISO-8859-8-I's own name; the standard gives it ISO-8859-8's.
    const decoderName = enc.name === 'ISO-8859-8-I' ? 'ISO-8859-8' : enc.name;
    const decoder = () => new TextDecoder(decoderName, { ignoreBOM: true });
    const emit = (bytes) => console.log(JSON.stringify({
      encoding: enc.name, hex: hex(bytes), text: decoder().decode(new Uint8Array(bytes)) }));
    for (let b = 0; b < 256; b++) emit([b]);
    for (const lead of [0x80, 0x81, 0x8e, 0x8f, 0xa1, 0xc0, 0xd8, 0xdc, 0xe0, 0xef, 0xf0, 0xfe, 0xff])
      for (const trail of [0x00, 0x30, 0x40, 0x7f, 0x80, 0xa1, 0xfe, 0xff]) emit([lead, trail]);
    for (let i = 0; i < perEncoding; i++) {
      const n = Math.floor(random() * 12);
      const bytes = [];
      for (let k = 0; k < n; k++) bytes.push(random() < 0.3 ? Math.floor(random() * 128) : Math.floor(random() * 256));
      emit(bytes);
    }
  }
}
