#!/usr/bin/env node
// record-take.mjs - records the desktop while run-actions.mjs plays the steps: one take.
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { isMain, toolArgs, fail, run } from "./render-video.mjs";
import { isWayland, recordX11 } from "./capture-desktop.mjs";

const HELP = `Usage: node video/record-take.mjs <actions.json> --out take.mp4 --seconds S [--area WxH+X+Y]
Starts an X11 recording, plays the steps (run-actions.mjs) and stops after S seconds, so the
take shows the steps done the same way every time. Check it with check-take.mjs.
  --help   this text`;

const here = path.dirname(fileURLToPath(import.meta.url));

async function main() {
  const o = toolArgs(HELP);
  const steps = o._[0];
  if (!steps || !o.out || !(Number(o.seconds) > 0)) fail(HELP);
  if (!existsSync(steps)) fail(`No steps at ${steps}.`);
  if (isWayland()) fail("This is a Wayland session: record-take records X11 only.", 2);
  if (!process.env.DISPLAY) fail("No X display (DISPLAY is not set).", 2);
  let played;
  const r = await recordX11({ out: o.out, seconds: Number(o.seconds), area: o.area }, () => {
    played = new Promise((res) => setTimeout(() => run(process.execPath, [path.join(here, "run-actions.mjs"), steps]).then(res), 500));
  });
  const p = await played;
  if (p.code !== 0) console.log(`FIX the steps did not all play: ${(p.stdout + p.stderr).trim()}`);
  if (r.code !== 0) fail(`ffmpeg could not record the screen: ${r.stderr.trim()}`);
  console.log(`Take: ${o.out}. Next: node video/check-take.mjs ${o.out}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`record-take failed: ${e.message}`));
