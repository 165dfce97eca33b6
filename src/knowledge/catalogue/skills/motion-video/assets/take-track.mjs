#!/usr/bin/env node
// take-track.mjs - the moments of a take where the picture changes, to time a film's captions to it.
import { writeFileSync } from "node:fs";
import { isMain, inputFile, toolArgs, fail, run } from "./render-video.mjs";

const HELP = `Usage: node video/take-track.mjs <take.mp4> [--out track.json] [--threshold 0.2]
Finds the times where the picture changes (a click, a new page, a scroll) with ffmpeg's scene
score and prints them; --out writes {changes: [{t, score}]} for the scene's FILM block.
  --help   this text`;

async function main() {
  const o = toolArgs(HELP);
  const file = inputFile(o, HELP, "take");
  const th = Number(o.threshold || 0.2);
  const r = await run("ffmpeg", ["-v", "info", "-hide_banner", "-i", file, "-vf", `select='gt(scene,${th})',metadata=print:file=-`, "-an", "-f", "null", "-"]);
  const changes = [];
  const re = /pts_time:([\d.]+)[\s\S]*?lavfi\.scene_score=([\d.]+)/g;
  for (let m = re.exec(r.stdout); m; m = re.exec(r.stdout)) changes.push({ t: Number(Number(m[1]).toFixed(2)), score: Number(Number(m[2]).toFixed(3)) });
  if (o.out) writeFileSync(o.out, JSON.stringify({ changes }, null, 2) + "\n");
  console.log(changes.length ? `Changes at: ${changes.map((c) => c.t + "s").join(" ")}` : "No changes found; the take stands still or the threshold is too high.");
}

if (isMain(import.meta.url)) main().catch((e) => fail(`take-track failed: ${e.message}`));
