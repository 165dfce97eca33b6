// The chat-completions streaming benchmark through the official openai npm client: the same
// stream as bench_chat_stream, played by wire_serve from the fixture that
//   bench_chat_stream --write-fixture FOLDER
// wrote, read chunk by chunk into the answer text and the tool calls (the work our client
// does with it). Prints one JSON object: chunks and wire bytes per second over the measured
// runs (wall clock), and resident memory before them and at the process's peak.
//
//   node bench/npm_chat_stream.mjs WIRE_SERVE FOLDER [RUNS]
//
// The packages come from tests/npm (scripts/setup installs them there).

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const requireFromChecks = createRequire(path.join(here, '..', 'tests', 'npm', 'package.json'));
const openai = requireFromChecks('openai');
const OpenAI = openai.OpenAI ?? openai.default ?? openai;

function openaiVersion() {
  const main = requireFromChecks.resolve('openai');
  return JSON.parse(readFileSync(path.join(path.dirname(main), 'package.json'), 'utf8')).version;
}

async function startServer(program, folder) {
  const child = spawn(program, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`wire_serve exited with ${code} before listening`)));
    lines.once('line', (line) => {
      const m = /^port (\d+)$/.exec(line.trim());
      if (m) resolve(Number(m[1]));
      else reject(new Error(`wire_serve said "${line}"`));
    });
  });
  return { child, port };
}

async function readStream(client) {
  let events = 0;
  let text = '';
  let finish = '';
  const calls = new Map();
  const stream = await client.chat.completions.create({
    model: 'bench-model',
    messages: [{ role: 'user', content: 'Stream a long answer.' }],
    stream: true,
    stream_options: { include_usage: true },
  });
  for await (const chunk of stream) {
    ++events;
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    const delta = choice.delta ?? {};
    if (typeof delta.content === 'string') text += delta.content;
    for (const piece of delta.tool_calls ?? []) {
      const slot = calls.get(piece.index) ?? { id: '', name: '', arguments: '' };
      if (piece.id) slot.id = piece.id;
      if (piece.function?.name) slot.name += piece.function.name;
      if (piece.function?.arguments) slot.arguments += piece.function.arguments;
      calls.set(piece.index, slot);
    }
    if (typeof choice.finish_reason === 'string') finish = choice.finish_reason;
  }
  const toolCalls = [...calls.values()].map((c) => ({ ...c, arguments: JSON.parse(c.arguments) }));
  return { events, text, toolCalls, finish };
}

async function main() {
  const [program, folder, runsArg] = process.argv.slice(2);
  if (!program || !folder) {
    console.error('usage: node bench/npm_chat_stream.mjs WIRE_SERVE FOLDER [RUNS]');
    process.exit(2);
  }
  const runs = Number(runsArg ?? 3);
  const facts = JSON.parse(readFileSync(path.join(folder, 'bench_stream_facts.json'), 'utf8'));
  const { child, port } = await startServer(program, folder);
  try {
    const client = new OpenAI({ apiKey: 'sk-bench', baseURL: `http://127.0.0.1:${port}/chat/bench_stream`, maxRetries: 0 });
    const check = (got) => {
      // [DONE] is not handed over by the library.
      if (got.events !== facts.events - 1 || Buffer.byteLength(got.text) !== facts.text_bytes ||
          got.toolCalls.length !== facts.tool_calls || got.finish !== 'tool_calls')
        throw new Error(`wrong reply: ${got.events} events, ${Buffer.byteLength(got.text)} text bytes, ` +
                        `${got.toolCalls.length} calls, finish "${got.finish}"`);
    };
    // The first run also lets the server read and keep the fixture; it is not measured.
    check(await readStream(client));
    const rssBefore = Math.round(process.memoryUsage().rss / 1024);
    let seconds = 0;
    for (let i = 0; i < runs; ++i) {
      const start = performance.now();
      const got = await readStream(client);
      seconds += (performance.now() - start) / 1000;
      check(got);
    }
    console.log(JSON.stringify({
      client: `openai ${openaiVersion()}, node ${process.version}`,
      runs,
      seconds_per_run: seconds / runs,
      chunks_per_s: (facts.events * runs) / seconds,
      wire_bytes_per_s: (facts.bytes * runs) / seconds,
      rss_before_kib: rssBefore,
      peak_rss_kib: process.resourceUsage().maxRSS,
    }));
  } finally {
    child.stdin.end();
    child.kill('SIGTERM');
  }
}

main().catch((error) => {
  console.error(`npm_chat_stream.mjs: ${error?.stack ?? error}`);
  process.exit(1);
});
