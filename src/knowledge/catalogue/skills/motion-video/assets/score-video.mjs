#!/usr/bin/env node
// score-video.mjs - measures a rendered film and scores it out of 10, one line per check.
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { isMain, inputFile, toolArgs, fail, probe, run } from "./render-video.mjs";

const HELP = `Usage: node score-video.mjs <film>.mp4 [--require N] [--brief brief.json]
Scores the film out of 10 with ffprobe and ffmpeg: it opens, has the brief's size and length,
a steady frame rate, a first frame that is not blank, no black stretch, motion throughout and
no frozen stretch. Lines starting with FIX say what to change. The last line holds the score.
  --require N   exit with status 1 when the score is below N (the fast path asks for 9)
  --brief FILE  the brief to measure against (default: brief.json beside the film)
  --help        this text`;

// The seconds ffmpeg's detector reports in its log lines as {start, end} pairs.
function spans(log, startKey, endKey) {
  const out = [];
  const re = new RegExp(`${startKey}:\\s*([\\d.]+)[\\s\\S]*?${endKey}:\\s*([\\d.]+)`, "g");
  for (let m = re.exec(log); m; m = re.exec(log)) out.push({ start: Number(m[1]), end: Number(m[2]) });
  return out;
}

export async function scoreFilm(file, brief = {}) {
  const lines = [];
  let score = 0;
  const check = (ok, points, good, fix) => { if (ok) score += points; lines.push(ok ? `ok (+${points}) ${good}` : `FIX (0/${points}) ${fix}`); };
  const info = await probe(file);
  check(!!info, 1, "the film opens", "ffprobe cannot read the film; render it again");
  if (!info) return { score, lines, info };
  const [bw, bh] = String(brief.size || `${info.width}x${info.height}`).split("x").map(Number);
  check(info.width === bw && info.height === bh, 1, `size ${info.width}x${info.height}`, `size ${info.width}x${info.height}, the brief asks for ${bw}x${bh}`);
  const want = Number(brief.seconds) || info.duration;
  check(Math.abs(info.duration - want) <= Math.max(0.25, want * 0.05), 1, `length ${info.duration.toFixed(2)}s`, `length ${info.duration.toFixed(2)}s, the brief asks for ${want}s`);
  check(info.fps >= 24, 1, `${Math.round(info.fps)} fps`, `${info.fps} fps; render at 30`);
  const a = await run("ffmpeg", ["-v", "info", "-hide_banner", "-i", file, "-vf", "blackdetect=d=0.4:pix_th=0.06,freezedetect=n=0.0005:d=1.2", "-an", "-f", "null", "-"]);
  const log = a.stderr;
  const black = spans(log, "black_start", "black_end");
  const blackSecs = black.reduce((s, b) => s + (b.end - b.start), 0);
  check(blackSecs < 0.25 * info.duration, 2, "no long black stretch", `${blackSecs.toFixed(1)}s of black; every scene needs something on screen`);
  const starts = [...log.matchAll(/freeze_start:\s*([\d.]+)/g)].map((m) => Number(m[1]));
  const ends = [...log.matchAll(/freeze_end:\s*([\d.]+)/g)].map((m) => Number(m[1]));
  const frozen = starts.map((s, i) => (ends[i] ?? info.duration) - s);
  const frozenSecs = frozen.reduce((s, x) => s + x, 0);
  check(frozenSecs < 0.5 * info.duration, 2, "it moves through most of its length", `${frozenSecs.toFixed(1)}s without motion; give each scene movement`);
  check(!frozen.some((x) => x > 2.5), 1, "no still stretch past 2.5s", "a stretch stands still for over 2.5s; shorten that scene or move something in it");
  const first = await run("ffmpeg", ["-v", "error", "-i", file, "-vf", "select=eq(n\\,3),signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-frames:v", "1", "-f", "null", "-"]);
  const yavg = Number((/YAVG=([\d.]+)/.exec(first.stdout) || [])[1] ?? 128);
  check(yavg > 4, 1, "the opening frame shows something", "the opening frame is black; show the subject from the first second");
  return { score, lines, info };
}

async function main() {
  const opts = toolArgs(HELP);
  const file = inputFile(opts, HELP, "film");
  const briefFile = opts.brief || path.join(path.dirname(file), "brief.json");
  const brief = existsSync(briefFile) ? JSON.parse(readFileSync(briefFile, "utf8")) : {};
  const { score, lines } = await scoreFilm(file, brief);
  for (const l of lines) console.log(l);
  console.log(`Score: ${score}/10. Watch it once (watch_video) before you call it done: ${file}`);
  const need = Number(opts.require || 0);
  if (score < need) fail(`Below ${need}: fix the FIX lines in the scene's FILM block, render again and score again.`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`score-video failed: ${e.message}`));
