#!/usr/bin/env node
// check-scene.mjs - the gate a scene passes before it is rendered: it loads offline without
// errors, keeps the scene contract and draws the same frame for the same t.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { isMain, parseArgs, helpAndExit, fail, openBrowser, openScene, unsteadyFrames, sceneSettings } from "./render-video.mjs";

const HELP = `Usage: node video/check-scene.mjs <scene.html> [--browser PATH] [--size WxH]
Loads the scene in a headless browser that cannot reach the network and prints one verdict a
line: PASS lines, FIX lines to act on, and the last line "Scene OK" or "Scene not OK".
Writes check-scene.json beside the scene (finish-film.mjs reads it).
  --help   this text`;

// Problems of a scene page: [{ok, text}], as the gate prints them.
export async function checkScene(file, opts = {}) {
  const { width, height, film } = sceneSettings(file, opts);
  const html = readFileSync(file, "utf8");
  const verdicts = [];
  const say = (ok, text) => verdicts.push({ ok, text });
  const b = await openBrowser({ browser: opts.browser, width, height });
  try {
    let page;
    try {
      page = await openScene(b, file, { width, height, timeout: 20000 });
    } catch (e) {
      say(false, `the scene does not start: ${e.message}`);
      return verdicts;
    }
    say(true, `window.ready settled; the scene lasts ${page.duration}s`);
    const times = [0, 0.2, 0.5, 0.8, 1].map((f) => f * page.duration);
    const bad = await unsteadyFrames(page, times);
    say(bad.length === 0, bad.length ? `seeking back to ${bad.map((t) => t.toFixed(2)).join(", ")}s draws different pixels; draw from t alone` : "every frame draws the same on a second visit");
    say(page.errors.length === 0, page.errors.length ? `the page logged errors: ${page.errors.slice(0, 5).join(" | ")}` : "no console errors");
    say(page.outside.length === 0, page.outside.length ? `the page asks for files outside the kit: ${page.outside.slice(0, 5).join(", ")}` : "loads only kit files");
    if (film.scenes) {
      const sample = JSON.stringify(film).match(/\bSample\b|\bsample\b/g);
      say(!sample, sample ? "the FILM block still holds sample text; put the brief's words in" : "no sample text left in FILM");
    } else if (!/window\.FILM/.test(html)) say(true, "no FILM block (a hand-made scene)");
  } finally {
    await b.close();
  }
  return verdicts;
}

async function main() {
  const argv = process.argv.slice(2);
  helpAndExit(argv, HELP);
  const o = parseArgs(argv);
  const file = o._[0];
  if (!file) fail(HELP);
  if (!existsSync(file)) fail(`No scene at ${file}.`);
  const verdicts = await checkScene(file, o);
  for (const v of verdicts) console.log(`${v.ok ? "PASS" : "FIX"} ${v.text}`);
  const passed = verdicts.every((v) => v.ok);
  writeFileSync(path.join(path.dirname(file), "check-scene.json"), JSON.stringify({ passed, sha256: createHash("sha256").update(readFileSync(file)).digest("hex"), verdicts }, null, 2) + "\n");
  console.log(passed ? "Scene OK" : "Scene not OK");
  if (!passed) process.exit(1);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`check-scene failed: ${e.message}`));
