#!/usr/bin/env node
// A stand-in for the pi coding agent's RPC mode as its probe sees it. The script file named
// by STAND_IN_PI_RPC (JSON) says what to answer:
//   {"version": "1.9.1",                      printed for --version
//    "state": {...} | null,                   data of get_state (null: no answer)
//    "models": {...} | null,                  data of get_available_models
//    "levels": {...} | null,                  data of get_available_thinking_levels
//    "fail": ["models"],                      ids answered with success false
//    "stderr": "text",                        written to standard error at start
//    "delay_ms": N,                           wait this long before each answer
//    "log": PATH}                             one JSON line per start: argv, pid, times
// It keeps running after it answered, as the real program does, until it is killed.
"use strict";
const fs = require("fs");
const readline = require("readline");

const script = process.env.STAND_IN_PI_RPC ? JSON.parse(fs.readFileSync(process.env.STAND_IN_PI_RPC, "utf8")) : {};
const args = process.argv.slice(2);
if (args.length === 1 && args[0] === "--version") {
  process.stdout.write((script.version || "1.9.1") + "\n");
  process.exit(0);
}
const log = (value) => {
  if (script.log) fs.appendFileSync(script.log, JSON.stringify(value) + "\n");
};
log({ start: Date.now(), argv: args, pid: process.pid });
if (script.stderr) process.stderr.write(script.stderr);
const answers = { get_state: "state", get_available_models: "models", get_available_thinking_levels: "levels" };
const failing = new Set(script.fail || []);
readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let request;
  try {
    request = JSON.parse(line);
  } catch (e) {
    return;
  }
  log({ request });
  const key = answers[request.type];
  if (!key || script[key] === null || script[key] === undefined) return;
  const reply = { id: request.id, type: "response", command: request.type, success: !failing.has(key), data: script[key] };
  setTimeout(() => {
    process.stdout.write("not json at all\n" + JSON.stringify(reply) + "\n");
    log({ end: Date.now(), id: request.id });
  }, script.delay_ms || 0);
});
setInterval(() => {}, 1 << 30);
