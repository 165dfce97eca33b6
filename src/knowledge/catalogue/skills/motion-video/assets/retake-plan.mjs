#!/usr/bin/env node
// retake-plan.mjs - turns a take's problems into a plan: what to keep, what to cut, what to record again.
import { isMain, inputFile, toolArgs, fail } from "./render-video.mjs";
import { takeFindings } from "./check-take.mjs";

const HELP = `Usage: node video/retake-plan.mjs <take.mp4>
Prints the stretches to keep (KEEP a-b), to cut (CUT a-b, still or black for over two seconds)
and whether to record again (RETAKE, when less than half of it is worth keeping).
  --help   this text`;

export function plan(duration, bad) {
  const cuts = bad.map(([s, e]) => [Math.max(0, s + 0.5), Math.min(duration, e - 0.5)]).filter(([s, e]) => e - s > 0.5).sort((a, b) => a[0] - b[0]);
  const keep = [];
  let at = 0;
  for (const [s, e] of cuts) { if (s > at) keep.push([at, s]); at = Math.max(at, e); }
  if (at < duration) keep.push([at, duration]);
  return { cuts, keep, kept: keep.reduce((x, [s, e]) => x + e - s, 0) };
}

async function main() {
  const file = inputFile(toolArgs(HELP), HELP, "take");
  const { info, frozen, black } = await takeFindings(file);
  if (!info) fail("RETAKE the take does not open.");
  const p = plan(info.duration, [...frozen, ...black]);
  for (const [s, e] of p.keep) console.log(`KEEP ${s.toFixed(1)}-${e.toFixed(1)}s`);
  for (const [s, e] of p.cuts) console.log(`CUT ${s.toFixed(1)}-${e.toFixed(1)}s`);
  console.log(p.kept < info.duration / 2 ? `RETAKE only ${p.kept.toFixed(1)}s of ${info.duration.toFixed(1)}s is worth keeping` : `Use the KEEP stretches (${p.kept.toFixed(1)}s).`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`retake-plan failed: ${e.message}`));
