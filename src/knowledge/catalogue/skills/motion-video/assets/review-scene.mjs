#!/usr/bin/env node
// review-scene.mjs - a look at a scene before the render: a contact sheet of its frames and
// the text that spills out of its box or off the frame.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { isMain, inputFile, toolArgs, fail, openBrowser, openScene, sceneSettings, run } from "./render-video.mjs";

const HELP = `Usage: node video/review-scene.mjs <scene.html> [--frames N] [--browser PATH]
Writes review.jpg beside the scene (N frames, default 8, in a grid) and prints a FIX line for
every text that overflows its box or leaves the frame, with the time it happens. Look at
review.jpg (view_image) before rendering.
  --help   this text`;

const k_overflow = `(() => {
  const out = [], W = innerWidth, H = innerHeight;
  for (const e of document.querySelectorAll("body *")) {
    if (!e.childNodes.length || ![...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) continue;
    const s = getComputedStyle(e);
    if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) < 0.05) continue;
    const r = e.getBoundingClientRect();
    if (r.width === 0) continue;
    const text = e.textContent.trim().slice(0, 40);
    if (e.scrollWidth > e.clientWidth + 2 && s.overflow !== "visible") out.push("overflows its box: " + text);
    if (r.left < -2 || r.top < -2 || r.right > W + 2 || r.bottom > H + 2) out.push("leaves the frame: " + text);
  }
  return out;
})()`;

async function main() {
  const o = toolArgs(HELP);
  const file = inputFile(o, HELP, "scene");
  const { width, height } = sceneSettings(file, o);
  const n = Math.max(2, Math.min(16, Number(o.frames || 8)));
  const shots = mkdtempSync(path.join(tmpdir(), "kit-review-"));
  const b = await openBrowser({ browser: o.browser, width, height });
  const fixes = new Set();
  try {
    const page = await openScene(b, file, { width, height });
    for (let i = 0; i < n; i++) {
      const t = (page.duration * (i + 0.5)) / n;
      await page.seek(t);
      writeFileSync(path.join(shots, `f${i}.jpg`), await page.shot("jpeg", 85));
      for (const f of await page.evaluate(k_overflow)) fixes.add(`FIX at ${t.toFixed(1)}s the text ${f}`);
    }
  } finally {
    await b.close();
  }
  const sheet = path.join(path.dirname(file), "review.jpg");
  const cols = Math.ceil(Math.sqrt(n));
  const r = await run("ffmpeg", ["-v", "error", "-y", "-framerate", "1", "-i", path.join(shots, "f%d.jpg"), "-vf", `scale=480:-2,tile=${cols}x${Math.ceil(n / cols)}:padding=4`, "-frames:v", "1", sheet]);
  rmSync(shots, { recursive: true, force: true });
  if (r.code !== 0) fail(`ffmpeg could not make the sheet: ${r.stderr.trim()}`);
  for (const f of fixes) console.log(f);
  console.log(fixes.size ? `${fixes.size} text problems; look at ${sheet} (view_image).` : `No text problems; look at ${sheet} (view_image).`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`review-scene failed: ${e.message}`));
