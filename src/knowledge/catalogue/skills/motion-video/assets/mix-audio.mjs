#!/usr/bin/env node
// mix-audio.mjs - puts music (and a voice, when there is one) under a film with ffmpeg.
import { existsSync } from "node:fs";
import { isMain, toolArgs, fail, probe, run } from "./render-video.mjs";

const HELP = `Usage: node video/mix-audio.mjs <film.mp4> --music <track.mp3> --out <out.mp4> [options]
Mixes the track under the film, cut to the film's length with a fade in and out; a voice,
when given, is laid on top and the music ducks under it.
  --voice FILE    a voice-over (make-voice.mjs writes one)
  --volume V      the music's volume, 0 to 1 (default 0.8; 0.35 under a voice)
  --help          this text`;

export async function mixAudio({ film, music, voice, out, volume }) {
  const info = await probe(film);
  if (!info) return { code: 1, stderr: `ffprobe cannot read ${film}` };
  const d = info.duration.toFixed(3), fadeOut = Math.max(0, info.duration - 1.2).toFixed(3);
  const vol = volume ?? (voice ? 0.35 : 0.8);
  const args = ["-v", "error", "-y", "-i", film, "-stream_loop", "-1", "-i", music];
  let filter = `[1:a]atrim=0:${d},afade=t=in:d=0.4,afade=t=out:st=${fadeOut}:d=1.2,volume=${vol}[m]`;
  if (voice) {
    args.push("-i", voice);
    filter += `;[2:a]apad,atrim=0:${d}[v];[m][v]amix=inputs=2:duration=first:normalize=0[a]`;
  } else filter += ";[m]anull[a]";
  args.push("-filter_complex", filter, "-map", "0:v", "-map", "[a]", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-t", d, out);
  return run("ffmpeg", args);
}

async function main() {
  const o = toolArgs(HELP);
  const film = o._[0];
  if (!film || !o.music || !o.out) fail(HELP);
  for (const f of [film, o.music, o.voice].filter(Boolean)) if (!existsSync(f)) fail(`No file at ${f}.`);
  const r = await mixAudio({ film, music: o.music, voice: o.voice, out: o.out, volume: o.volume === undefined ? undefined : Number(o.volume) });
  if (r.code !== 0) fail(`ffmpeg could not mix: ${r.stderr.trim()}`);
  console.log(`Mixed: ${o.out}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`mix-audio failed: ${e.message}`));
