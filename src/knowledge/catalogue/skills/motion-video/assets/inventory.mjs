#!/usr/bin/env node
// inventory.mjs - lists the pictures, films and sounds a project already has, for a film to use.
import { readdirSync, statSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail, probe } from "./render-video.mjs";

const HELP = `Usage: node video/inventory.mjs [folder] [--depth 4]
Walks the folder (default: the current one), skipping node_modules, .git and video/run-*
folders, and prints each picture, film and sound with its size and, for films, its length.
  --help   this text`;

const k_kinds = { picture: [".png", ".jpg", ".jpeg", ".webp", ".svg", ".gif"], film: [".mp4", ".webm", ".mov"], sound: [".mp3", ".wav", ".ogg", ".m4a"] };
const kindOf = (f) => Object.keys(k_kinds).find((k) => k_kinds[k].includes(path.extname(f).toLowerCase()));

export function walk(dir, depth, out = []) {
  if (depth < 0) return out;
  let entries = [];
  try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return out; }
  for (const e of entries.sort((a, b) => a.name.localeCompare(b.name))) {
    if (e.name === "node_modules" || e.name.startsWith(".") || /^run-/.test(e.name)) continue;
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, depth - 1, out);
    else if (kindOf(e.name)) out.push({ path: p, kind: kindOf(e.name), bytes: statSync(p).size });
  }
  return out;
}

async function main() {
  const o = toolArgs(HELP);
  const items = walk(o._[0] || ".", Number(o.depth || 4));
  for (const it of items.slice(0, 200)) {
    const extra = it.kind === "film" ? await probe(it.path) : null;
    console.log(`${it.kind} ${it.path} ${Math.round(it.bytes / 1024)} KB${extra ? ` ${extra.width}x${extra.height} ${extra.duration.toFixed(1)}s` : ""}`);
  }
  console.log(`${items.length} media files${items.length > 200 ? " (the first 200 shown)" : ""}.`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`inventory failed: ${e.message}`));
