#!/usr/bin/env node
// make-voice.mjs - speaks a voice-over with espeak-ng, when it is installed.
import { isMain, toolArgs, fail, run, onPath } from "./render-video.mjs";

const HELP = `Usage: node video/make-voice.mjs --text "..." --out voice.wav [--voice en-us] [--speed 160]
Speaks the text into a WAV file with espeak-ng (Debian's espeak-ng package). A robotic voice:
use it for drafts and timing, or when the user asks for a synthetic one.
  --help   this text`;

async function main() {
  const o = toolArgs(HELP);
  if (!o.text || !o.out) fail(HELP);
  const espeak = onPath("espeak-ng");
  if (!espeak) fail("espeak-ng is not installed, so no voice was made: install the espeak-ng package, or make the film without a voice.", 2);
  const r = await run(espeak, ["-v", String(o.voice || "en-us"), "-s", String(Number(o.speed || 160)), "-w", o.out, "--", String(o.text)]);
  if (r.code !== 0) fail(`espeak-ng could not speak: ${r.stderr.trim()}`);
  console.log(`Voice: ${o.out}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`make-voice failed: ${e.message}`));
