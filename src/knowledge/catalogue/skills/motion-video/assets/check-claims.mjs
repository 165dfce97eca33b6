#!/usr/bin/env node
// check-claims.mjs - every number and strong claim on screen must come from the user's own words.
import { existsSync, readFileSync } from "node:fs";
import { isMain, toolArgs, fail, readFilm } from "./render-video.mjs";

const HELP = `Usage: node video/check-claims.mjs <scene.html> --source <file> [--source <file> ...]
Reads the texts of the scene's FILM block and prints FIX for every number, percentage or
superlative ("best", "fastest", "#1", "first") that no source file holds: the user's brief,
site copy or notes. "Claims OK" when all are backed.
  --help   this text`;

const k_strong = /\b(best|fastest|first|only|leading|cheapest|#1|number one|guaranteed|unlimited)\b/gi;

export function texts(value, out = []) {
  if (typeof value === "string") out.push(value);
  else if (Array.isArray(value)) value.forEach((v) => texts(v, out));
  else if (value && typeof value === "object") for (const [k, v] of Object.entries(value)) if (!["layout", "size"].includes(k)) texts(typeof v === "number" && k !== "dur" && k !== "seconds" ? String(v) : v, out);
  return out;
}

export function unbacked(film, source) {
  const hay = source.toLowerCase();
  const out = [];
  for (const t of texts(film.scenes || [])) {
    for (const n of t.match(/\d[\d.,]*%?/g) || []) if (!hay.includes(n.toLowerCase())) out.push(`the number "${n}" in "${t}"`);
    for (const w of t.match(k_strong) || []) if (!hay.includes(w.toLowerCase())) out.push(`the claim "${w}" in "${t}"`);
  }
  return out;
}

async function main() {
  const o = toolArgs(HELP);
  const file = o._[0];
  const argv = process.argv.slice(2);
  const sources = argv.flatMap((a, i) => (a === "--source" && argv[i + 1] ? [argv[i + 1]] : []));
  if (!file || !sources.length) fail(HELP);
  for (const s of [file, ...sources]) if (!existsSync(s)) fail(`No file at ${s}.`);
  const film = readFilm(readFileSync(file, "utf8"));
  if (!film) fail("The scene has no FILM block.");
  const problems = unbacked(film, sources.map((s) => readFileSync(s, "utf8")).join("\n"));
  for (const p of problems) console.log(`FIX ${p} is not in the sources: use the user's figure or drop it`);
  console.log(problems.length ? "Claims not OK" : "Claims OK");
  if (problems.length) process.exit(1);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`check-claims failed: ${e.message}`));
