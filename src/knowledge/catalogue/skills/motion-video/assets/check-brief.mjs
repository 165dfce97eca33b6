#!/usr/bin/env node
// check-brief.mjs - checks a run's brief before anything is rendered.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail } from "./render-video.mjs";
import { k_templates } from "./make-brief.mjs";

const HELP = `Usage: node video/check-brief.mjs --run video/run-<id>
Reads <run>/brief.json and prints one line per problem (FIX ...) or "Brief OK".
  --help   this text`;

export function briefProblems(brief) {
  const out = [];
  if (!brief.title) out.push("FIX the brief has no title (--title)");
  if (!k_templates.includes(String(brief.template || "").replace(/\.html$/, ""))) out.push(`FIX the template "${brief.template}" is not one of the kit's ten`);
  if (!/^\d+x\d+$/.test(String(brief.size))) out.push(`FIX the size "${brief.size}" is not WIDTHxHEIGHT`);
  if (!(Number(brief.seconds) > 0)) out.push("FIX the length is not a positive number of seconds");
  if (Number(brief.seconds) > 90) out.push("FIX over 90 seconds: a promo holds attention for 15 to 45");
  if (!Array.isArray(brief.lines) || brief.lines.length === 0) out.push("FIX the brief has no lines (--lines A|B|C): the film would show sample text");
  for (const l of brief.lines || []) if (String(l).length > 60) out.push(`FIX the line "${l.slice(0, 30)}..." is over 60 characters; a line on screen is read in a second`);
  return out;
}

async function main() {
  const o = toolArgs(HELP);
  if (!o.run) fail(HELP);
  const file = path.join(o.run, "brief.json");
  if (!existsSync(file)) fail(`FIX no brief at ${file}: run make-brief.mjs first.`);
  const problems = briefProblems(JSON.parse(readFileSync(file, "utf8")));
  for (const p of problems) console.log(p);
  if (problems.length) process.exit(1);
  console.log("Brief OK");
}

if (isMain(import.meta.url)) main().catch((e) => fail(`check-brief failed: ${e.message}`));
