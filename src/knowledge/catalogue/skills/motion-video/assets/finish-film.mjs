#!/usr/bin/env node
// finish-film.mjs - the last step of every film: it checks what came before, adds the music
// and writes the film the user gets.
import { existsSync, readFileSync, statSync, copyFileSync } from "node:fs";
import { createHash } from "node:crypto";
import path from "node:path";
import { isMain, toolArgs, fail } from "./render-video.mjs";
import { scoreFilm } from "./score-video.mjs";
import { checkScene } from "./check-scene.mjs";
import { mixAudio } from "./mix-audio.mjs";

const HELP = `Usage: node video/finish-film.mjs --run video/run-<id> [--draft] [--browser PATH]
Checks the run: the brief, a scene that passes check-scene, a film rendered after the scene's
last change and a score of at least 9 (score-video). Then mixes the brief's music and writes
<run>/final.mp4. A FIX line says what is missing; the film is done only when this passes.
  --draft   a draft for the user to look at: skips the score gate (the film is not done)
  --help    this text`;

const sha = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");

async function main() {
  const o = toolArgs(HELP, ["draft"]);
  if (!o.run) fail(HELP);
  const run = o.run, video = path.dirname(path.resolve(run));
  const need = (file, fix) => { if (!existsSync(file)) fail(`FIX ${fix}`); return file; };
  const brief = JSON.parse(readFileSync(need(path.join(run, "brief.json"), "no brief: run make-brief.mjs first"), "utf8"));
  const scene = need(path.join(run, "scene.html"), "no scene.html in the run: copy the brief's TEMPLATE there");
  const film = need(path.join(run, "film.mp4"), `no film: node video/render-video.mjs ${run}/scene.html ${run}/film.mp4`);
  if (statSync(film).mtimeMs < statSync(scene).mtimeMs) fail("FIX the scene changed after the film was rendered: render it again");
  const checked = path.join(run, "check-scene.json");
  let passed = existsSync(checked) && (() => { const c = JSON.parse(readFileSync(checked, "utf8")); return c.passed && c.sha256 === sha(scene); })();
  if (!passed) {
    const verdicts = await checkScene(scene, o);
    const fixes = verdicts.filter((v) => !v.ok && !(o.draft && /sample text/.test(v.text)));
    for (const v of fixes) console.log(`FIX ${v.text}`);
    if (fixes.length) fail("Not finished: the scene does not pass check-scene.");
  }
  const { score, lines } = await scoreFilm(film, brief);
  for (const l of lines) if (l.startsWith("FIX")) console.log(l);
  console.log(`Score: ${score}/10. Watch it once (watch_video) before you call it done: ${film}`);
  if (!o.draft && score < 9) fail("Not finished: the score is below 9. Fix the FIX lines, render and score again.");
  const out = path.join(run, o.draft ? "draft.mp4" : "final.mp4");
  if (brief.music && brief.music !== "none") {
    const track = path.join(video, "music", `${brief.music}.mp3`);
    if (!existsSync(track)) fail(`FIX the brief's track is not here yet: use_skill {"name": "motion-video", "file": "music/${brief.music}.mp3"} saves it to video/music/, then run finish-film again (or make the brief with --music none).`);
    const r = await mixAudio({ film, music: track, out });
    if (r.code !== 0) fail(`FIX the music could not be mixed: ${r.stderr.trim().split("\n").pop()}`);
  } else copyFileSync(film, out);
  console.log(o.draft ? `Draft: ${out} - not finished; show it, then finish without --draft.` : `Finished: ${out} (${brief.size}, ${brief.seconds}s). Give the user this file.`);
}

if (isMain(import.meta.url)) main().catch((e) => fail(`finish-film failed: ${e.message}`));
