#!/usr/bin/env node
// make-brief.mjs - writes the film's brief into a run folder and picks its template.
import { existsSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { isMain, toolArgs, fail, readFilm, writeFilm, parseSize } from "./render-video.mjs";

const HELP = `Usage: node video/make-brief.mjs --run video/run-<id> --title "..." [options]
Writes <run>/brief.json and <run>/brief.md, picks a template (the TEMPLATE line) and, unless
<run>/scene.html exists, copies that template there with its FILM block filled from the brief.
  --title TEXT      what the film is called (the closing card shows it)
  --about TEXT      what it shows, in a sentence; words like "site", "app", "story",
                    "library" or "before and after" choose the template when --template is absent
  --lines A|B|C     the film's lines, in order, separated by "|"
  --template NAME   one of the ten templates (e.g. kinetic-promo)
  --size WxH        1920x1080 (landscape), 1080x1920 (vertical), 1080x1080 (square)
  --seconds S       the length (default 15)
  --music NAME      a built-in track from music/ (default funk-parade); "none" for silence
  --cta TEXT        the closing call to act
  --help            this text`;

export const k_templates = ["kinetic-promo", "story-promo", "site-promo", "library-film", "darklight-promo",
  "kinetic-promo-v2", "story-promo-v2", "site-promo-v2", "library-film-v2", "darklight-promo-v2"];

export function pickTemplate(about) {
  const a = String(about || "").toLowerCase();
  if (/before|after|fix|dark/.test(a)) return "darklight-promo";
  if (/\b(site|web|page|landing)\b/.test(a)) return "site-promo";
  if (/\b(app|phone|mobile)\b/.test(a)) return "story-promo-v2";
  if (/\b(library|course|docs|catalog|collection)\b/.test(a)) return "library-film";
  if (/\b(story|founder|journey|why)\b/.test(a)) return "story-promo";
  return "kinetic-promo";
}

// The template's sample scenes with the brief's lines put into their text fields in order.
// A short film keeps fewer scenes (about one per 1.5 s, the closing card last); once the lines
// run out they are used again from the top, so no sample text is left on screen.
export function fillFilm(film, brief) {
  const source = brief.lines.length ? brief.lines : [brief.title];
  let next = 0;
  const take = () => source[next++ % source.length];
  const room = Math.max(2, Math.floor(Number(brief.seconds) / 1.5));
  const all = film.scenes;
  const kept = all.length <= room ? all : [...all.slice(0, room - 1), all[all.length - 1]];
  const scenes = kept.map((s) => {
    const out = { ...s };
    if (s.layout === "end") { out.text = brief.title; out.cta = brief.cta || take(); return out; }
    for (const key of ["text", "sub", "dark", "light", "left", "right", "title", "label", "who", "url", "number"]) if (key in out) out[key] = take();
    for (const key of ["words", "cards", "items", "lines"]) if (Array.isArray(out[key])) out[key] = out[key].map(() => take());
    return out;
  });
  const secs = Number(brief.seconds);
  const each = secs / scenes.length;
  return { ...film, title: brief.title, size: brief.size, seconds: secs, scenes: scenes.map((s) => ({ ...s, dur: Number(each.toFixed(3)) })) };
}

async function main() {
  const o = toolArgs(HELP);
  if (!o.run || !o.title) fail(HELP);
  const template = o.template ? String(o.template).replace(/\.html$/, "") : pickTemplate(`${o.about || ""} ${o.title}`);
  if (!k_templates.includes(template)) fail(`"${template}" is not a template; pick one of: ${k_templates.join(", ")}.`);
  const size = o.size || "1920x1080";
  parseSize(size);
  const brief = { title: String(o.title), about: String(o.about || ""), template: `${template}.html`, size,
    seconds: Number(o.seconds || 15), music: String(o.music || "funk-parade"), cta: o.cta ? String(o.cta) : "",
    lines: o.lines ? String(o.lines).split("|").map((s) => s.trim()).filter(Boolean) : [] };
  if (!(brief.seconds > 0 && brief.seconds <= 600)) fail("--seconds must be between 0 and 600.");
  mkdirSync(o.run, { recursive: true });
  writeFileSync(path.join(o.run, "brief.json"), JSON.stringify(brief, null, 2) + "\n");
  writeFileSync(path.join(o.run, "brief.md"), [`TITLE: ${brief.title}`, `ABOUT: ${brief.about}`, `TEMPLATE: ${brief.template}`,
    `SIZE: ${brief.size}`, `SECONDS: ${brief.seconds}`, `MUSIC: ${brief.music === "none" ? "none" : `music/${brief.music}.mp3`}`,
    `LINES: ${brief.lines.join(" | ")}`, ""].join("\n"));
  const video = path.dirname(path.resolve(o.run));
  const scene = path.join(o.run, "scene.html");
  if (!existsSync(scene)) {
    const source = path.join(video, brief.template);
    if (!existsSync(source)) fail(`No ${brief.template} in ${video}; the kit's files belong in the project's video/ folder.`);
    const html = readFileSync(source, "utf8");
    const film = readFilm(html);
    if (!film) fail(`${brief.template} has no FILM block.`);
    writeFileSync(scene, writeFilm(html, fillFilm(film, brief)));
    console.log(`Wrote ${scene} from ${brief.template}; change only its FILM block.`);
  }
  console.log(`TEMPLATE: ${brief.template}`);
  console.log(`Next: node video/render-video.mjs ${o.run}/scene.html ${o.run}/film.mp4`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`make-brief failed: ${e.message}`));
