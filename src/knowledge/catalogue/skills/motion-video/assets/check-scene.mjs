#!/usr/bin/env node
// check-scene.mjs - the gate a scene passes before it is rendered: it loads offline without
// errors, keeps the scene contract and draws the same frame for the same t.
import { isMain, inputFile, toolArgs, fail, openBrowser, openScene, sceneSettings, sceneVerdicts, writeGateRecord } from "./render-video.mjs";

const HELP = `Usage: node video/check-scene.mjs <scene.html> [--browser PATH] [--size WxH]
Loads the scene in a headless browser that cannot reach the network and prints one verdict a
line: PASS lines, FIX lines to act on, and the last line "Scene OK" or "Scene not OK".
Writes check-scene.json beside the scene (finish-film.mjs reads it; render-video.mjs writes
it too, from the same checks in its own browser).
  --sample-ok   do not count sample text (for a template or a block as it ships)
  --help        this text`;

// The gate's verdicts on a scene page: [{ok, text}], as it prints them.
export async function checkScene(file, opts = {}) {
  const { width, height, film } = sceneSettings(file, opts);
  const b = await openBrowser({ browser: opts.browser, width, height });
  try {
    let page;
    try {
      page = await openScene(b, file, { width, height, timeout: 20000 });
    } catch (e) {
      return [{ ok: false, text: `the scene does not start: ${e.message}` }];
    }
    return await sceneVerdicts(page, film, { sampleOk: !!opts["sample-ok"] });
  } finally {
    await b.close();
  }
}

async function main() {
  const o = toolArgs(HELP, ["sample-ok"]);
  const file = inputFile(o, HELP, "scene");
  const verdicts = await checkScene(file, o);
  for (const v of verdicts) console.log(`${v.ok ? "PASS" : "FIX"} ${v.text}`);
  const passed = writeGateRecord(file, verdicts);
  console.log(passed ? "Scene OK" : "Scene not OK");
  if (!passed) process.exit(1);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`check-scene failed: ${e.message}`));
