#!/usr/bin/env node
// run-actions.mjs - checks a list of desktop steps against actions.schema.json and plays them
// through desk-actions.py (X11, xdotool).
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { isMain, inputFile, toolArgs, fail, run } from "./render-video.mjs";

const HELP = `Usage: node video/run-actions.mjs <actions.json> [--check]
The steps: [{"do": "focus", "window": "My app"}, {"do": "click", "x": 200, "y": 120},
{"do": "type", "text": "hello"}, {"do": "key", "keys": "Return"}, {"do": "wait", "seconds": 1}].
Each is checked against actions.schema.json, then played in order by desk-actions.py.
  --check   only check the steps
  --help    this text`;

const here = path.dirname(fileURLToPath(import.meta.url));

// The problems of the steps against the schema's item rules; [] when they all hold.
export function stepProblems(steps, schema) {
  const out = [];
  if (!Array.isArray(steps)) return ["the file must hold a list of steps"];
  if (steps.length > schema.maxItems) out.push(`over ${schema.maxItems} steps`);
  const item = schema.items;
  steps.forEach((s, i) => {
    const at = `step ${i + 1}`;
    if (!s || typeof s !== "object" || Array.isArray(s)) { out.push(`${at} is not an object`); return; }
    for (const k of item.required) if (!(k in s)) out.push(`${at} has no "${k}"`);
    for (const [k, v] of Object.entries(s)) {
      const rule = item.properties[k];
      if (!rule) { out.push(`${at} has an unknown field "${k}"`); continue; }
      if (rule.enum && !rule.enum.includes(v)) out.push(`${at}: "${v}" is not one of ${rule.enum.join(", ")}`);
      if (rule.type === "integer" && !Number.isInteger(v)) out.push(`${at}: ${k} must be a whole number`);
      if (rule.type === "number" && typeof v !== "number") out.push(`${at}: ${k} must be a number`);
      if (rule.type === "string" && typeof v !== "string") out.push(`${at}: ${k} must be text`);
      if (typeof v === "number" && ((rule.minimum !== undefined && v < rule.minimum) || (rule.maximum !== undefined && v > rule.maximum))) out.push(`${at}: ${k} is out of range`);
      if (typeof v === "string" && rule.maxLength && v.length > rule.maxLength) out.push(`${at}: ${k} is too long`);
      if (typeof v === "string" && rule.pattern && !new RegExp(rule.pattern).test(v)) out.push(`${at}: ${k} "${v}" is not a key name`);
    }
  });
  return out;
}

async function main() {
  const o = toolArgs(HELP, ["check"]);
  const file = inputFile(o, HELP, "steps");
  const schema = JSON.parse(readFileSync(path.join(here, "actions.schema.json"), "utf8"));
  let steps;
  try { steps = JSON.parse(readFileSync(file, "utf8")); } catch (e) { fail(`FIX ${file} is not JSON: ${e.message}`); }
  const problems = stepProblems(steps, schema);
  for (const p of problems) console.log(`FIX ${p}`);
  if (problems.length) process.exit(1);
  if (o.check) { console.log(`Steps OK (${steps.length})`); return; }
  const r = await run("python3", [path.join(here, "desk-actions.py")], { input: JSON.stringify(steps) });
  process.stdout.write(r.stdout);
  if (r.code !== 0) fail(r.stderr.trim() || `desk-actions.py ended with ${r.code}`, r.code);
  console.log(`Played ${steps.length} steps.`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`run-actions failed: ${e.message}`));
