#!/usr/bin/env node
// capture-desktop.mjs - records the X11 screen (or a part of it) with ffmpeg's x11grab.
import { spawn } from "node:child_process";
import { isMain, toolArgs, fail } from "./render-video.mjs";

const HELP = `Usage: node video/capture-desktop.mjs --out take.mp4 --seconds S [--area WxH+X+Y] [--fps 30]
Records the X11 display named by DISPLAY. On Wayland it says so and records nothing: use the
desktop's own screen recorder there and pass its file to check-take.mjs.
  --help   this text`;

export function isWayland(env = process.env) {
  return env.XDG_SESSION_TYPE === "wayland" || (!!env.WAYLAND_DISPLAY && !env.DISPLAY);
}

// Records with x11grab; `during` runs while ffmpeg records. Resolves to ffmpeg's status.
export function recordX11({ out, seconds, area, fps = 30 }, during) {
  const m = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(area || "");
  const args = ["-v", "error", "-y", "-f", "x11grab", "-framerate", String(fps), "-draw_mouse", "1"];
  if (m) args.push("-video_size", `${m[1]}x${m[2]}`, "-i", `${process.env.DISPLAY}+${m[3]},${m[4]}`);
  else args.push("-i", process.env.DISPLAY);
  args.push("-t", String(seconds), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", out);
  return new Promise((resolve) => {
    const ff = spawn("ffmpeg", args, { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    ff.stderr.on("data", (d) => { err += d; });
    ff.on("close", (code) => resolve({ code, stderr: err }));
    if (during) during();
  });
}

async function main() {
  const o = toolArgs(HELP);
  if (!o.out || !(Number(o.seconds) > 0)) fail(HELP);
  if (isWayland()) fail("This is a Wayland session: capture-desktop records X11 only. Record with the desktop's own recorder, then run check-take.mjs on the file.", 2);
  if (!process.env.DISPLAY) fail("No X display (DISPLAY is not set).", 2);
  const r = await recordX11({ out: o.out, seconds: Number(o.seconds), area: o.area, fps: Number(o.fps || 30) });
  if (r.code !== 0) fail(`ffmpeg could not record the screen: ${r.stderr.trim()}`);
  console.log(`Recorded: ${o.out}. Next: node video/check-take.mjs ${o.out}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`capture-desktop failed: ${e.message}`));
