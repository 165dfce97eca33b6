#!/usr/bin/env node
// save-block.mjs - gates a finished scene as a block for the user's library and writes the
// folder that use_skill's save_block keeps: block.html, block.json and sheet.png.
import { existsSync, readFileSync, writeFileSync, mkdirSync, mkdtempSync, rmSync, copyFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { isMain, toolArgs, fail, openBrowser, openScene, unsteadyFrames, sceneSettings, run } from "./render-video.mjs";

const HELP = `Usage: node video/save-block.mjs <scene.html> --name <name> --about "<what it is. more>" [options]
Checks the page on the scene contract (window.ready, window.seek(t), the same pixels for the
same t, no console errors, only kit files), then writes <scene folder>/block-<name>/ with
block.html, block.json and sheet.png (six frames in a contact sheet). Then keep it with
use_skill {"name": "motion-video", "save_block": "<that folder>"}.
  --name NAME     lower-case letters, digits and single hyphens
  --about TEXT    one or two sentences: what the block shows and when to use it
  --size WxH      the block's size (default: its FILM.size, else 1920x1080)
  --browser PATH  the Chromium-family browser
  --help          this text`;

async function main() {
  const o = toolArgs(HELP);
  const file = o._[0];
  if (!file || !o.name || !o.about) fail(HELP);
  if (!/^[a-z0-9]+(-[a-z0-9]+)*$/.test(o.name) || o.name.length > 64) fail(`"${o.name}" is not a block name (lower-case letters, digits, single hyphens).`);
  if (!existsSync(file)) fail(`No page at ${file}.`);
  const bytes = readFileSync(file);
  const html = bytes.toString("utf8");
  if (!html.includes("window.ready") || !html.includes("window.seek")) fail("FIX the page is not on the scene contract: it must set window.ready and window.seek.");
  if (bytes.length >= 400000) fail(`FIX the page is ${Math.round(bytes.length / 1000)} KB; a block is one scene, under 400 KB.`);
  const { width, height } = sceneSettings(file, o);
  const shots = mkdtempSync(path.join(tmpdir(), "kit-block-"));
  const b = await openBrowser({ browser: o.browser, width, height });
  let duration;
  try {
    const page = await openScene(b, file, { width, height, timeout: 20000 });
    duration = page.duration;
    if (!(duration > 0)) fail("FIX window.duration is not set: the block must say how long it lasts.");
    const bad = await unsteadyFrames(page, [0, 0.5, 1].map((f) => f * duration));
    if (bad.length) fail(`FIX seeking back to ${bad.map((t) => t.toFixed(2)).join(", ")}s draws different pixels; draw from t alone.`);
    if (page.errors.length) fail(`FIX the page logged errors: ${page.errors.slice(0, 3).join(" | ")}`);
    if (page.outside.length) fail(`FIX the page asks for files outside the kit: ${page.outside.slice(0, 3).join(", ")}`);
    for (let i = 0; i < 6; i++) {
      await page.seek((duration * (i + 0.5)) / 6);
      writeFileSync(path.join(shots, `f${i}.jpg`), await page.shot("jpeg", 90));
    }
  } finally {
    await b.close();
  }
  const out = path.join(path.dirname(file), `block-${o.name}`);
  mkdirSync(out, { recursive: true });
  const sheet = await run("ffmpeg", ["-v", "error", "-y", "-framerate", "1", "-i", path.join(shots, "f%d.jpg"), "-vf", "scale=480:-2,tile=3x2:padding=4", "-frames:v", "1", path.join(out, "sheet.png")]);
  rmSync(shots, { recursive: true, force: true });
  if (sheet.code !== 0) fail(`ffmpeg could not make the contact sheet: ${sheet.stderr.trim()}`);
  copyFileSync(file, path.join(out, "block.html"));
  const made = new Date().toISOString().slice(0, 10);
  const meta = { name: o.name, about: String(o.about), width, height, duration, sha256: createHash("sha256").update(bytes).digest("hex"), made, gate: "passed" };
  writeFileSync(path.join(out, "block.json"), JSON.stringify(meta, null, 2) + "\n");
  console.log(`Gate passed: ${out}`);
  console.log(`Keep it: use_skill {"name": "motion-video", "save_block": "${path.relative(process.cwd(), out)}"}`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`save-block failed: ${e.message}`));
