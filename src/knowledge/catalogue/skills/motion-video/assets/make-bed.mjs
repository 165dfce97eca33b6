#!/usr/bin/env node
// make-bed.mjs - synthesises a quiet music bed with ffmpeg when no built-in track fits.
import { isMain, toolArgs, fail, run } from "./render-video.mjs";

const HELP = `Usage: node video/make-bed.mjs --seconds S --out bed.mp3 [--bpm N] [--mood warm|bright|dark]
Makes a soft pad with a pulse on the beat from ffmpeg's own sources (no samples, no network).
  --bpm N    the tempo of the pulse (default 100)
  --mood     the chord: warm (default), bright or dark
  --help     this text`;

const k_chords = { warm: [220, 277.18, 329.63], bright: [261.63, 329.63, 392], dark: [196, 233.08, 293.66] };

export function bedExpression(mood = "warm", bpm = 100) {
  const notes = k_chords[mood] || k_chords.warm;
  const pad = notes.map((f) => `sin(2*PI*${f}*t)`).join("+");
  const beat = 60 / bpm;
  return `0.12*(${pad})*(0.6+0.4*sin(2*PI*t/8))+0.25*sin(2*PI*55*t)*exp(-12*mod(t\\,${beat}))`;
}

async function main() {
  const o = toolArgs(HELP);
  const secs = Number(o.seconds);
  if (!(secs > 0) || !o.out) fail(HELP);
  const expr = bedExpression(o.mood, Number(o.bpm || 100));
  const r = await run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `aevalsrc=${expr}:s=44100:d=${secs}`, "-af", `afade=t=in:d=1,afade=t=out:st=${Math.max(0, secs - 2)}:d=2`, "-ac", "2", "-b:a", "128k", o.out]);
  if (r.code !== 0) fail(`ffmpeg could not make the bed: ${r.stderr.trim()}`);
  console.log(`Bed: ${o.out} (${secs}s)`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`make-bed failed: ${e.message}`));
