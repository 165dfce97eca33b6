#!/usr/bin/env node
// next-step.mjs - reads a run folder and prints the fast path's next command.
import { existsSync, statSync, readFileSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail } from "./render-video.mjs";

const HELP = `Usage: node video/next-step.mjs --run video/run-<id>
Prints where the run stands on the fast path (brief, template, render, score, finish) and the
one command to run next.
  --help   this text`;

export function nextStep(run) {
  const f = (n) => path.join(run, n);
  const newer = (a, b) => existsSync(a) && existsSync(b) && statSync(a).mtimeMs >= statSync(b).mtimeMs;
  if (!existsSync(f("brief.json"))) return `node video/make-brief.mjs --run ${run} --title "..." --lines "..."`;
  if (!existsSync(f("scene.html"))) {
    const b = JSON.parse(readFileSync(f("brief.json"), "utf8"));
    return `cp video/${b.template} ${run}/scene.html, then fill its FILM block`;
  }
  if (!newer(f("check-scene.json"), f("scene.html"))) return `node video/check-scene.mjs ${run}/scene.html`;
  if (!newer(f("film.mp4"), f("scene.html"))) return `node video/render-video.mjs ${run}/scene.html ${run}/film.mp4`;
  if (!newer(f("final.mp4"), f("film.mp4"))) return `node video/score-video.mjs ${run}/film.mp4 --require 9, then node video/finish-film.mjs --run ${run}`;
  return `done: ${run}/final.mp4 - watch it once (watch_video) and give it to the user`;
}

async function main() {
  const o = toolArgs(HELP);
  if (!o.run) fail(HELP);
  console.log(`Next: ${nextStep(o.run)}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`next-step failed: ${e.message}`));
