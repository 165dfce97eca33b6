// Reads every wire fixture with the providers' own npm client libraries, so a fixture that a
// real client would read differently (or not at all) shows up here instead of silently
// teaching our clients a format no server sends.
//
//   node check.mjs WIRE_SERVE [FIXTURE_FOLDER]
//
// WIRE_SERVE is the tests/programs/wire_serve executable; it plays <folder>/<kind>/<case>.json's
// "reply" for requests under /<kind>/<case>/. FIXTURE_FOLDER defaults to ../fixtures/wire.
// Fixtures with "sdk": false are skipped. The rest are compared with their "sdk" member when
// present, else with "expect". One line per fixture, then "N passed, N failed, N skipped";
// the exit code is 1 when any fixture failed or none was checked at all, 2 on bad usage.
//
// What each library is asked, and how its answer maps onto the fixture's fields:
//
// chat       openai chat.completions.create({stream: true}), every chunk read.
//            text          the delta.content pieces of choices[0], joined as they come
//                          (think tags stay inside: the library does not split them)
//            reasoning     not compared: the library has no reasoning field for this API
//            tool_calls    delta.tool_calls pieces gathered by their index, in index order
//            usage         the last chunk's non-null usage with a non-zero count
//            finish_reason the last string choices[0].finish_reason; "" when none came
// responses  openai responses.create({stream: true}), every event read.
//            With a response.completed (or response.incomplete) event, everything comes from
//            its response object:
//            text          output_text parts (any part with a text "text") of message items
//            reasoning     the summary and content texts of reasoning items, each text
//                          added once, items joined by a newline
//            tool_calls    function_call items
//            usage         input_tokens minus input_tokens_details.cached_tokens, output_tokens,
//                          cached_tokens
//            finish_reason "tool_calls" with calls, else "length" for status "incomplete",
//                          else "stop"
//            Without one: text and reasoning from the response.output_text.delta and
//            response.reasoning_summary_text.delta events, calls from response.output_item.done
//            function_call items, zero usage and finish_reason "".
//            A response.failed event, and an event of type "error" (which the library hands
//            over as an ordinary event), count as errors.
// anthropic  @anthropic-ai/sdk messages.create (not streamed): text and thinking blocks joined
//            into text and reasoning, tool_use blocks (input as arguments), usage reduced as
//            below, stop_reason as finish_reason (not compared when the library gives none).
// gemini     @google/genai models.generateContent: candidates[0].content.parts; text is the
//            text of the parts not marked "thought" (the library's own reading of the answer
//            text), reasoning the text of those marked "thought"; functionCall parts (args as
//            arguments); usage prompt minus cached, candidates plus thoughts, cached;
//            finishReason as finish_reason (not compared when the library gives none).
//
// Usage objects of chat and anthropic are reduced by the same rule as the C++ clients: input
// is the prompt total (prompt_tokens or input_tokens) less the cache hits (cached_tokens of
// prompt_tokens_details, or prompt_cache_hit_tokens), output the completion or output tokens,
// cached the hits plus cache_read_input_tokens plus cache_creation_input_tokens.
//
// Tool calls are compared by name and arguments only: ids are the provider's or, where it
// sends none, made up by our client. Arguments text is parsed as JSON; blank text reads as {}
// and text that is not JSON stays a string, so a fixture's "sdk" member can spell it out.
//
// Errors: the fixture wants one when its "expect" (or "sdk") has an "error" member. The library
// must then fail with its own API error type (an HTTP status the library read, or an error
// event in the stream); when the reply's status is not 2xx the library's status must equal it,
// and an "sdk" member may also give {"error": ..., "status": n}. Any other exception (a body
// the library could not parse, a dropped connection, a timeout) fails the fixture.

import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

import OpenAI from 'openai';
import Anthropic from '@anthropic-ai/sdk';
import { GoogleGenAI, ApiError as GoogleApiError } from '@google/genai';

const here = path.dirname(fileURLToPath(import.meta.url));
const KINDS = ['chat', 'responses', 'anthropic', 'gemini'];
const PER_FIXTURE_MS = 30_000;
const FIELDS = {
  chat: ['text', 'tool_calls', 'usage', 'finish_reason'],
  responses: ['text', 'reasoning', 'tool_calls', 'usage', 'finish_reason'],
  anthropic: ['text', 'reasoning', 'tool_calls', 'usage', 'finish_reason'],
  gemini: ['text', 'reasoning', 'tool_calls', 'usage', 'finish_reason'],
};
const API_KEY = 'sk-test-not-a-real-key';
const MODEL = { chat: 'test-model', responses: 'test-model', anthropic: 'claude-test', gemini: 'gemini-test' };

// A known failure the library reported; anything else thrown is a failure to read.
class ApiFailure {
  constructor(status, message) {
    this.status = status;
    this.message = message;
  }
}

function count(object, key) {
  const v = object?.[key];
  return Number.isInteger(v) && v >= 0 ? v : 0;
}

function reduceUsage(usage) {
  if (!usage || typeof usage !== 'object') return { input: 0, output: 0, cached: 0 };
  const prompt = Math.max(count(usage, 'prompt_tokens'), count(usage, 'input_tokens'));
  const output = Math.max(count(usage, 'completion_tokens'), count(usage, 'output_tokens'));
  const hits = Math.max(count(usage.prompt_tokens_details, 'cached_tokens'), count(usage, 'prompt_cache_hit_tokens'));
  return {
    input: hits > prompt ? 0 : prompt - hits,
    output,
    cached: hits + count(usage, 'cache_read_input_tokens') + count(usage, 'cache_creation_input_tokens'),
  };
}

function parseArguments(text) {
  if (typeof text !== 'string') return text ?? {};
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function emptyResult() {
  return { text: '', reasoning: '', tool_calls: [], usage: { input: 0, output: 0, cached: 0 }, finish_reason: '' };
}

async function runChat(baseURL, signal) {
  const client = new OpenAI({ apiKey: API_KEY, baseURL, maxRetries: 0, timeout: PER_FIXTURE_MS });
  const out = emptyResult();
  const calls = new Map();
  const stream = await client.chat.completions.create(
    { model: MODEL.chat, messages: [{ role: 'user', content: 'hi' }], stream: true, stream_options: { include_usage: true } },
    { signal },
  );
  for await (const chunk of stream) {
    if (chunk.usage) {
      const u = reduceUsage(chunk.usage);
      if (u.input + u.output + u.cached > 0) out.usage = u;
    }
    const choice = chunk.choices?.[0];
    if (!choice) continue;
    const delta = choice.delta ?? {};
    if (typeof delta.content === 'string') out.text += delta.content;
    for (const piece of delta.tool_calls ?? []) {
      const slot = calls.get(piece.index) ?? { name: '', arguments: '' };
      if (piece.function?.name) slot.name += piece.function.name;
      if (piece.function?.arguments) slot.arguments += piece.function.arguments;
      calls.set(piece.index, slot);
    }
    if (typeof choice.finish_reason === 'string') out.finish_reason = choice.finish_reason;
  }
  out.tool_calls = [...calls.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([, c]) => ({ name: c.name, arguments: parseArguments(c.arguments) }));
  return out;
}

function reasoningItemText(item) {
  let gathered = '';
  for (const part of [...(Array.isArray(item.summary) ? item.summary : []), ...(Array.isArray(item.content) ? item.content : [])]) {
    if (typeof part?.text !== 'string') continue;
    const trimmed = part.text.trim();
    if (trimmed === '' || gathered.includes(trimmed)) continue;
    if (gathered !== '') gathered += '\n';
    gathered += part.text;
  }
  return gathered;
}

function responsesFinal(response) {
  const out = emptyResult();
  for (const item of Array.isArray(response.output) ? response.output : []) {
    if (item?.type === 'message') {
      for (const part of Array.isArray(item.content) ? item.content : []) if (typeof part?.text === 'string') out.text += part.text;
    } else if (item?.type === 'reasoning') {
      const t = reasoningItemText(item);
      if (t !== '') out.reasoning += (out.reasoning === '' ? '' : '\n') + t;
    } else if (item?.type === 'function_call') {
      out.tool_calls.push({ name: item.name ?? '', arguments: parseArguments(item.arguments) });
    }
  }
  const cached = count(response.usage?.input_tokens_details, 'cached_tokens');
  const input = count(response.usage, 'input_tokens');
  out.usage = { input: cached > input ? 0 : input - cached, output: count(response.usage, 'output_tokens'), cached };
  out.finish_reason = out.tool_calls.length > 0 ? 'tool_calls' : response.status === 'incomplete' ? 'length' : 'stop';
  return out;
}

async function runResponses(baseURL, signal) {
  const client = new OpenAI({ apiKey: API_KEY, baseURL, maxRetries: 0, timeout: PER_FIXTURE_MS });
  const gathered = emptyResult();
  let completed = null;
  const stream = await client.responses.create({ model: MODEL.responses, input: 'hi', stream: true }, { signal });
  for await (const event of stream) {
    switch (event.type) {
      case 'response.output_text.delta':
        gathered.text += event.delta ?? '';
        break;
      case 'response.reasoning_summary_text.delta':
        gathered.reasoning += event.delta ?? '';
        break;
      case 'response.output_item.done':
        if (event.item?.type === 'function_call')
          gathered.tool_calls.push({ name: event.item.name ?? '', arguments: parseArguments(event.item.arguments) });
        break;
      case 'response.completed':
      case 'response.incomplete':
        if (event.response) completed = responsesFinal(event.response);
        break;
      case 'response.failed':
        throw new ApiFailure(undefined, event.response?.error?.message ?? 'response.failed');
      case 'error':
        throw new ApiFailure(undefined, event.message ?? 'error event');
      default:
        break;
    }
  }
  return completed ?? gathered;
}

async function runAnthropic(baseURL, signal) {
  const client = new Anthropic({ apiKey: API_KEY, baseURL, maxRetries: 0, timeout: PER_FIXTURE_MS });
  const message = await client.messages.create(
    { model: MODEL.anthropic, max_tokens: 1024, messages: [{ role: 'user', content: 'hi' }] },
    { signal },
  );
  const out = emptyResult();
  for (const block of Array.isArray(message.content) ? message.content : []) {
    if (block?.type === 'text') out.text += block.text ?? '';
    else if (block?.type === 'thinking') out.reasoning += block.thinking ?? '';
    else if (block?.type === 'tool_use') out.tool_calls.push({ name: block.name ?? '', arguments: block.input ?? {} });
  }
  out.usage = message.usage == null ? { input: 0, output: 0, cached: 0 } : reduceUsage(message.usage);
  out.finish_reason = typeof message.stop_reason === 'string' ? message.stop_reason : undefined;
  return out;
}

async function runGemini(baseUrl, signal) {
  const ai = new GoogleGenAI({ apiKey: API_KEY, httpOptions: { baseUrl, timeout: PER_FIXTURE_MS } });
  const response = await ai.models.generateContent({ model: MODEL.gemini, contents: 'hi', config: { abortSignal: signal } });
  const out = emptyResult();
  const candidate = response.candidates?.[0];
  for (const part of Array.isArray(candidate?.content?.parts) ? candidate.content.parts : []) {
    if (typeof part.text === 'string') {
      if (part.thought) out.reasoning += part.text;
      else out.text += part.text;
    }
    if (part.functionCall) out.tool_calls.push({ name: part.functionCall.name ?? '', arguments: part.functionCall.args ?? {} });
  }
  const m = response.usageMetadata;
  if (m) {
    const cached = count(m, 'cachedContentTokenCount');
    const prompt = count(m, 'promptTokenCount');
    out.usage = {
      input: cached > prompt ? 0 : prompt - cached,
      output: count(m, 'candidatesTokenCount') + count(m, 'thoughtsTokenCount'),
      cached,
    };
  }
  out.finish_reason = typeof candidate?.finishReason === 'string' ? candidate.finishReason : undefined;
  return out;
}

const RUNNERS = { chat: runChat, responses: runResponses, anthropic: runAnthropic, gemini: runGemini };

function asApiFailure(error) {
  if (error instanceof ApiFailure) return error;
  // A request we aborted ourselves, or one the library gave up on, is not an API answer.
  if (error instanceof OpenAI.APIConnectionError || error instanceof Anthropic.APIConnectionError) return null;
  if (error instanceof OpenAI.APIUserAbortError || error instanceof Anthropic.APIUserAbortError) return null;
  if (error instanceof OpenAI.APIError || error instanceof Anthropic.APIError)
    return new ApiFailure(error.status, error.message);
  if (error instanceof GoogleApiError) return new ApiFailure(error.status, error.message);
  return null;
}

// Deep equality on JSON values, object keys in any order.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) return a.length === b.length && a.every((v, i) => same(v, b[i]));
  const ka = Object.keys(a).sort();
  const kb = Object.keys(b).sort();
  return same(ka, kb) && ka.every((k) => same(a[k], b[k]));
}

function wanted(fixture) {
  const expect = fixture.expect ?? {};
  const sdk = fixture.sdk;
  if (sdk === undefined || sdk === null) return expect;
  // An "sdk" member replaces only the fields it names, unless it turns the case into an error
  // or out of one.
  if ('error' in sdk || 'error' in expect) return sdk;
  return { ...expect, ...sdk };
}

function compare(kind, fixture, got, failure) {
  const want = wanted(fixture);
  const replyStatus = fixture.reply?.status ?? 200;
  const problems = [];
  if ('error' in want) {
    if (!failure) return ['the library read a reply where an error is expected'];
    const status = want.status ?? (replyStatus < 200 || replyStatus > 299 ? replyStatus : undefined);
    if (status !== undefined && failure.status !== status) problems.push(`status: want ${status}, got ${failure.status}`);
    return problems;
  }
  if (failure) return [`the library failed (status ${failure.status ?? 'none'}): ${failure.message}`];
  for (const field of FIELDS[kind]) {
    if (!(field in want)) continue;
    let expected = want[field];
    let actual = got[field];
    if (field === 'finish_reason' && actual === undefined) continue;
    if (field === 'tool_calls') expected = (expected ?? []).map((c) => ({ name: c.name, arguments: c.arguments }));
    if (field === 'usage') {
      expected = { input: 0, output: 0, cached: 0, ...expected };
    }
    if (!same(expected, actual)) problems.push(`${field}: want ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
  return problems;
}

async function checkOne(kind, name, fixture, port) {
  const baseURL = `http://127.0.0.1:${port}/${kind}/${name}`;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), PER_FIXTURE_MS + 5_000);
  try {
    let got = null;
    let failure = null;
    try {
      got = await RUNNERS[kind](baseURL, abort.signal);
    } catch (error) {
      failure = asApiFailure(error);
      if (!failure) return [`the library could not read it: ${error?.name ?? 'Error'}: ${error?.message ?? error}`];
    }
    return compare(kind, fixture, got, failure);
  } finally {
    clearTimeout(timer);
  }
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

async function main() {
  const [program, folderArg] = process.argv.slice(2);
  if (!program) {
    console.error('usage: node check.mjs WIRE_SERVE [FIXTURE_FOLDER]');
    process.exit(2);
  }
  const folder = path.resolve(folderArg ?? path.join(here, '..', 'fixtures', 'wire'));
  const { child, port } = await startServer(program, folder);
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  try {
    for (const kind of KINDS) {
      const dir = path.join(folder, kind);
      if (!existsSync(dir)) continue;
      for (const file of readdirSync(dir).filter((f) => f.endsWith('.json')).sort()) {
        const name = file.slice(0, -'.json'.length);
        const label = `${kind}/${name}`;
        let fixture;
        try {
          fixture = JSON.parse(readFileSync(path.join(dir, file), 'utf8'));
        } catch (error) {
          console.log(`FAIL ${label}: the fixture is not JSON: ${error.message}`);
          ++failed;
          continue;
        }
        if (fixture.sdk === false) {
          console.log(`skip ${label} (the library cannot read this case the same way)`);
          ++skipped;
          continue;
        }
        const problems = await checkOne(kind, name, fixture, port);
        if (problems.length === 0) {
          console.log(`ok   ${label}`);
          ++passed;
        } else {
          console.log(`FAIL ${label}: ${problems.join('; ')}`);
          ++failed;
        }
      }
    }
  } finally {
    child.stdin.end();
    child.kill('SIGTERM');
  }
  console.log(`${passed} passed, ${failed} failed, ${skipped} skipped`);
  // A folder that holds no fixture (a wrong path, a renamed folder) must not pass as "all good".
  if (passed + failed === 0) console.log(`FAIL no wire fixture was checked in ${folder}`);
  process.exitCode = failed > 0 || passed + failed === 0 ? 1 : 0;
}

main().catch((error) => {
  console.error(`check.mjs: ${error?.stack ?? error}`);
  process.exit(1);
});
