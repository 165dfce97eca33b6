#!/usr/bin/env node
// Opens a 3D page in headless Chromium, waits for it to draw, saves screenshots and reports
// what would make it look broken: no canvas, a black or flat frame, console errors.
//   node realism-check.mjs URL [--out shots] [--wait 3000]
// Needs playwright: npm i -D playwright && npx playwright install chromium
import { chromium } from 'playwright';
import { mkdirSync } from 'node:fs';

const args = process.argv.slice(2);
const url = args.find((a) => !a.startsWith('--'));
const opt = (name, fallback) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : fallback; };
if (!url) { console.error('usage: node realism-check.mjs URL [--out shots] [--wait 3000]'); process.exit(2); }
const out = opt('--out', 'shots');
const wait = Number(opt('--wait', '3000'));
mkdirSync(out, { recursive: true });

const browser = await chromium.launch({ args: ['--use-gl=swiftshader', '--enable-webgl', '--ignore-gpu-blocklist'] });
const problems = [];
for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
  const page = await browser.newPage({ viewport });
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`${name}: console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`${name}: page error: ${e.message}`));
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForTimeout(wait);
  const stats = await page.evaluate(() => {
    const c = document.querySelector('canvas');
    if (!c) return null;
    const probe = document.createElement('canvas');
    probe.width = 64; probe.height = 64;
    const ctx = probe.getContext('2d');
    ctx.drawImage(c, 0, 0, 64, 64);
    const d = ctx.getImageData(0, 0, 64, 64).data;
    let sum = 0, sumSq = 0;
    for (let i = 0; i < d.length; i += 4) { const l = 0.2126 * d[i] + 0.7152 * d[i + 1] + 0.0722 * d[i + 2]; sum += l; sumSq += l * l; }
    const n = d.length / 4, mean = sum / n;
    return { mean, spread: Math.sqrt(Math.max(0, sumSq / n - mean * mean)) };
  });
  if (!stats) problems.push(`${name}: no canvas on the page`);
  else if (stats.mean < 8) problems.push(`${name}: the frame is almost black (mean brightness ${stats.mean.toFixed(1)})`);
  else if (stats.spread < 4) problems.push(`${name}: the frame is flat, one colour (spread ${stats.spread.toFixed(1)})`);
  await page.screenshot({ path: `${out}/${name}.png` });
  console.log(`${name}: saved ${out}/${name}.png` + (stats ? ` (brightness ${stats.mean.toFixed(0)}, contrast ${stats.spread.toFixed(0)})` : ''));
  await page.close();
}
await browser.close();
if (problems.length) { console.log('problems:\n- ' + problems.join('\n- ')); process.exit(1); }
console.log('no problems found - now look at the screenshots yourself');
