#!/usr/bin/env node
// capture-site.mjs - drives Chromium on the user's page: stills down the page, for a site film.
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail, openBrowser, parseSize, timeLimit } from "./render-video.mjs";

const HELP = `Usage: node video/capture-site.mjs <url> --out <folder> [--size 1440x900] [--shots 6] [--browser PATH]
Opens the user's page (their own site or a local dev server) in a headless Chromium, waits
for it to settle and takes --shots JPEG stills from the top to the bottom of the page
(shot-01.jpg ...), for the site templates' browser layout. Only http(s) and file pages.
  --help   this text`;

async function main() {
  const o = toolArgs(HELP);
  const url = o._[0];
  if (!url || !o.out) fail(HELP);
  if (!/^(https?|file):/i.test(url)) fail(`"${url}" is not an http(s) or file address.`);
  const { width, height } = parseSize(o.size || "1440x900");
  const shots = Math.max(1, Math.min(20, Number(o.shots || 6)));
  // The user's page may need the network, so the kit's offline rule is lifted here.
  const b = await openBrowser({ browser: o.browser, width, height, online: true });
  try {
    const { targetId } = await b.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await b.send("Target.attachToTarget", { targetId, flatten: true });
    const s = (m, p) => b.send(m, p, sessionId);
    await s("Page.enable");
    await s("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
    const loaded = new Promise((r) => b.on((msg) => { if (msg.sessionId === sessionId && msg.method === "Page.loadEventFired") r(); }));
    const nav = await s("Page.navigate", { url });
    if (nav.errorText) fail(`The page did not open: ${nav.errorText}`);
    await timeLimit(loaded, 20000, () => undefined);
    await new Promise((r) => setTimeout(r, 1000));
    const { result } = await s("Runtime.evaluate", { expression: "document.documentElement.scrollHeight", returnByValue: true });
    const tall = Math.max(height, Number(result.value) || height);
    mkdirSync(o.out, { recursive: true });
    for (let i = 0; i < shots; i++) {
      const y = shots === 1 ? 0 : Math.round(((tall - height) * i) / (shots - 1));
      await s("Runtime.evaluate", { expression: `window.scrollTo(0, ${y}); new Promise((r) => setTimeout(r, 400))`, awaitPromise: true });
      const shot = await s("Page.captureScreenshot", { format: "jpeg", quality: 90 });
      const file = path.join(o.out, `shot-${String(i + 1).padStart(2, "0")}.jpg`);
      writeFileSync(file, Buffer.from(shot.data, "base64"));
      console.log(`Shot ${i + 1} at ${y}px: ${file}`);
    }
  } finally {
    await b.close();
  }
}

if (isMain(import.meta.url)) main().catch((e) => fail(`capture-site failed: ${e.message}`));
