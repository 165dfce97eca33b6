#!/usr/bin/env node
// check-take.mjs - checks a screen recording before it goes into a film.
import { isMain, inputFile, toolArgs, fail, probe, run } from "./render-video.mjs";

const HELP = `Usage: node video/check-take.mjs <take.mp4> [--seconds S]
Prints one line per check of a recording (capture-site, capture-desktop, capture-apk,
record-take): it opens, is long enough, is not black, and where it stands still. FIX lines
name the seconds to cut or record again (retake-plan.mjs turns them into a plan).
  --seconds S   the length the take should have at least
  --help        this text`;

export async function takeFindings(file, minSeconds = 0) {
  const info = await probe(file);
  if (!info) return { info, lines: ["FIX the take does not open; record it again"], frozen: [], black: [] };
  const lines = [`PASS ${info.width}x${info.height}, ${info.duration.toFixed(1)}s`];
  if (minSeconds && info.duration < minSeconds) lines.push(`FIX the take is ${info.duration.toFixed(1)}s, shorter than ${minSeconds}s`);
  const r = await run("ffmpeg", ["-v", "info", "-hide_banner", "-i", file, "-vf", "blackdetect=d=0.5:pix_th=0.06,freezedetect=n=0.001:d=2", "-an", "-f", "null", "-"]);
  const pick = (key) => [...r.stderr.matchAll(new RegExp(`${key}:\\s*([\\d.]+)`, "g"))].map((m) => Number(m[1]));
  const bs = pick("black_start"), be = pick("black_end"), fs = pick("freeze_start"), fe = pick("freeze_end");
  const black = bs.map((s, i) => [s, be[i] ?? info.duration]), frozen = fs.map((s, i) => [s, fe[i] ?? info.duration]);
  for (const [s, e] of black) lines.push(`FIX black from ${s.toFixed(1)}s to ${e.toFixed(1)}s`);
  for (const [s, e] of frozen) lines.push(`FIX nothing moves from ${s.toFixed(1)}s to ${e.toFixed(1)}s`);
  if (!black.length && !frozen.length) lines.push("PASS no black or still stretches");
  return { info, lines, frozen, black };
}

async function main() {
  const o = toolArgs(HELP);
  const file = inputFile(o, HELP, "take");
  const { lines } = await takeFindings(file, Number(o.seconds || 0));
  for (const l of lines) console.log(l);
  console.log(lines.some((l) => l.startsWith("FIX")) ? "Take needs work" : "Take OK");
}

if (isMain(import.meta.url)) main().catch((e) => fail(`check-take failed: ${e.message}`));
