#!/usr/bin/env node
// detect-beats.mjs - finds the tempo and the beat times of a track, to cut on the beat.
import { spawn } from "node:child_process";
import { isMain, inputFile, toolArgs, fail } from "./render-video.mjs";

const HELP = `Usage: node video/detect-beats.mjs <track.mp3> [--json]
Decodes the track with ffmpeg, finds its onsets by energy and prints the tempo ("BPM: 96") and
the beat times in seconds. Put the bpm into M.beat(t, bpm) and cut scenes on beat times.
  --json   print {bpm, beats} as JSON
  --help   this text`;

const k_rate = 11025, k_hop = 256;

function decode(file) {
  return new Promise((resolve, reject) => {
    const ff = spawn("ffmpeg", ["-v", "error", "-i", file, "-ac", "1", "-ar", String(k_rate), "-f", "s16le", "-"], { stdio: ["ignore", "pipe", "pipe"] });
    const parts = [];
    let err = "";
    ff.stdout.on("data", (d) => parts.push(d));
    ff.stderr.on("data", (d) => { err += d; });
    ff.on("error", reject);
    ff.on("close", (code) => (code === 0 ? resolve(Buffer.concat(parts)) : reject(new Error(err.trim() || `ffmpeg ended with ${code}`))));
  });
}

export function beatsOf(pcm) {
  const n = Math.floor(pcm.length / 2 / k_hop), energy = new Float64Array(n);
  for (let i = 0; i < n; i++) { let s = 0; for (let j = 0; j < k_hop; j++) { const v = pcm.readInt16LE((i * k_hop + j) * 2) / 32768; s += v * v; } energy[i] = s; }
  const flux = energy.map((e, i) => Math.max(0, e - (i ? energy[i - 1] : 0)));
  const hopSec = k_hop / k_rate;
  let best = 120, bestScore = -1;
  for (let bpm = 70; bpm <= 180; bpm++) {
    const lag = 60 / bpm / hopSec;
    let s = 0;
    for (let i = 0; i + lag < n; i++) s += flux[i] * flux[Math.round(i + lag)];
    if (s > bestScore) { bestScore = s; best = bpm; }
  }
  const period = 60 / best / hopSec;
  let phase = 0, phaseScore = -1;
  for (let p = 0; p < period; p++) { let s = 0; for (let i = p; i < n; i += period) s += flux[Math.round(i)] || 0; if (s > phaseScore) { phaseScore = s; phase = p; } }
  const beats = [];
  for (let i = phase; i < n; i += period) beats.push(Number((i * hopSec).toFixed(3)));
  return { bpm: best, beats };
}

async function main() {
  const o = toolArgs(HELP, ["json"]);
  const file = inputFile(o, HELP, "track");
  const result = beatsOf(await decode(file));
  if (o.json) { console.log(JSON.stringify(result)); return; }
  console.log(`BPM: ${result.bpm}`);
  console.log(`Beats: ${result.beats.slice(0, 64).join(" ")}${result.beats.length > 64 ? " ..." : ""}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`detect-beats failed: ${e.message}`));
