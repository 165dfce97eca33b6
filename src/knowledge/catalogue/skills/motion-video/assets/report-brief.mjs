#!/usr/bin/env node
// report-brief.mjs - tells the user, in a few lines, what the film will be.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail } from "./render-video.mjs";

const HELP = `Usage: node video/report-brief.mjs --run video/run-<id>
Prints the brief as a short plan to show the user before rendering.
  --help   this text`;

async function main() {
  const o = toolArgs(HELP);
  if (!o.run) fail(HELP);
  const file = path.join(o.run, "brief.json");
  if (!existsSync(file)) fail(`No brief at ${file}: run make-brief.mjs first.`);
  const b = JSON.parse(readFileSync(file, "utf8"));
  console.log(`"${b.title}" - ${b.seconds}s at ${b.size}, made from ${b.template}.`);
  if (b.about) console.log(`What it shows: ${b.about}`);
  (b.lines || []).forEach((l, i) => console.log(`  ${i + 1}. ${l}`));
  console.log(b.music === "none" ? "Music: none." : `Music: music/${b.music}.mp3, a built-in track.`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`report-brief failed: ${e.message}`));
