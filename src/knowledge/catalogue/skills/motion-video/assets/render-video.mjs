#!/usr/bin/env node
// render-video.mjs - renders a scene page to an MP4, or to JPEG stills, frame by frame.
// It drives a Chromium-family browser over --remote-debugging-pipe (no port, no network) and
// encodes with ffmpeg. The other tools of the kit import its helpers.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync, mkdirSync, accessSync, constants } from "node:fs";
import { tmpdir } from "node:os";
import { createHash } from "node:crypto";
import { inflateSync } from "node:zlib";
import path from "node:path";
import { pathToFileURL, fileURLToPath } from "node:url";

const HELP = `Usage: node render-video.mjs <scene.html> <out.mp4> [options]
Renders the scene frame by frame: waits for window.ready, then calls window.seek(t) per frame.
Options:
  --size WxH        frame size (default: the scene's FILM.size, else 1920x1080)
  --seconds S       length (default: the scene's window.duration)
  --fps N           frames a second (default 30)
  --stills LIST     write JPEG stills instead of a film: a count ("4") or times ("0.5,2");
                    <out> is then a .jpg file for one still, else a folder
  --verify          check that seeking t, elsewhere, then t again draws the same pixels
  --browser PATH    the Chromium-family browser (default: chromium, chromium-browser,
                    google-chrome or chrome on PATH)
  --help            this text`;

// ---- small helpers shared by the kit's tools

export function isMain(url) {
  return process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(url);
}

// Options as {name: value}; flags without a value are true. Positional words go to "_".
export function parseArgs(argv, flags = []) {
  const out = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a.startsWith("--")) {
      const [k, v] = a.slice(2).split(/=(.*)/s);
      if (v !== undefined) out[k] = v;
      else if (flags.includes(k) || i + 1 >= argv.length || argv[i + 1].startsWith("--")) out[k] = true;
      else out[k] = argv[++i];
    } else out._.push(a);
  }
  return out;
}

// Prints the help and leaves with status 0 when asked for it.
export function helpAndExit(argv, text) {
  if (argv.includes("--help") || argv.includes("-h")) {
    console.log(text);
    process.exit(0);
  }
}

// The tool's options, once --help has been answered.
export function toolArgs(help, flags = []) {
  const argv = process.argv.slice(2);
  helpAndExit(argv, help);
  return parseArgs(argv, flags);
}

// The first word of the command line, a file that must be there.
export function inputFile(opts, help, what = "file") {
  const file = opts._[0];
  if (!file) fail(help);
  if (!existsSync(file)) fail(`No ${what} at ${file}.`);
  return file;
}

export function fail(message, code = 1) {
  console.error(message);
  process.exit(code);
}

// Runs a program to its end: {code, stdout, stderr}. Never a shell.
export function run(program, args, { input, cwd } = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(program, args, { cwd, stdio: [input === undefined ? "ignore" : "pipe", "pipe", "pipe"] });
    } catch (e) {
      resolve({ code: 127, stdout: "", stderr: String(e) });
      return;
    }
    const out = [], err = [];
    child.stdout.on("data", (d) => out.push(d));
    child.stderr.on("data", (d) => err.push(d));
    child.on("error", (e) => resolve({ code: 127, stdout: "", stderr: String(e) }));
    child.on("close", (code) => resolve({ code: code ?? 1, stdout: Buffer.concat(out).toString(), stderr: Buffer.concat(err).toString() }));
    if (input !== undefined) child.stdin.end(input);
  });
}

// The first program of the names found on PATH, or null.
export function onPath(...names) {
  for (const name of names) {
    for (const dir of (process.env.PATH || "").split(":")) {
      if (!dir) continue;
      const p = path.join(dir, name);
      try { accessSync(p, constants.X_OK); return p; } catch {}
    }
  }
  return null;
}

// What ffprobe reads of a film: {width, height, duration, fps, audio}.
export async function probe(file) {
  const r = await run("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type,width,height,r_frame_rate:format=duration", "-of", "json", file]);
  if (r.code !== 0) return null;
  const j = JSON.parse(r.stdout);
  const video = (j.streams || []).find((s) => s.codec_type === "video");
  if (!video) return null;
  const [n, d] = String(video.r_frame_rate || "30/1").split("/").map(Number);
  return { width: video.width, height: video.height, duration: Number(j.format?.duration || 0), fps: d ? n / d : n,
           audio: (j.streams || []).some((s) => s.codec_type === "audio") };
}

// The FILM block of a scene page as an object, or null.
export function readFilm(html) {
  const m = /window\.FILM\s*=\s*([\s\S]*?);\s*\r?\n\s*\/\/ END FILM/.exec(html);
  if (!m) return null;
  try { return JSON.parse(m[1]); } catch { return null; }
}

// The page with its FILM block replaced by `film`.
export function writeFilm(html, film) {
  return html.replace(/(window\.FILM\s*=\s*)[\s\S]*?(;\s*\r?\n\s*\/\/ END FILM)/, (_, a, b) => a + JSON.stringify(film, null, 2) + b);
}

export function parseSize(text, fallback = "1920x1080") {
  const m = /^(\d+)x(\d+)$/.exec(String(text || fallback));
  if (!m) fail(`The size "${text}" is not WIDTHxHEIGHT, e.g. 1920x1080.`);
  return { width: Number(m[1]), height: Number(m[2]) };
}

// ---- the browser

export function findBrowser(named) {
  if (named) return named;
  const found = onPath("chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "chrome");
  if (!found) fail("No Chromium-family browser on PATH; install chromium or pass --browser PATH.");
  return found;
}

// `p`, or what `late()` gives once `ms` have passed. The timer goes when `p` settles first: a
// pending timer would keep node running, long after the work is done.
export function timeLimit(p, ms, late) {
  let timer;
  const expired = new Promise((resolve, reject) => {
    timer = setTimeout(() => { try { resolve(late()); } catch (e) { reject(e); } }, ms);
  });
  return Promise.race([p, expired]).finally(() => clearTimeout(timer));
}

// Starts the browser headless with the DevTools protocol on fds 3 and 4. Every host name
// resolves to nothing, so a scene cannot reach the network.
export async function openBrowser({ browser, width = 1920, height = 1080, online = false } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "kit-browser-"));
  const args = ["--headless", "--remote-debugging-pipe", `--user-data-dir=${profile}`, "--no-first-run",
    "--no-default-browser-check", "--disable-extensions", "--disable-background-networking", "--disable-sync",
    "--hide-scrollbars", "--mute-audio", "--force-device-scale-factor=1", `--window-size=${width},${height}`,
    ...(online ? [] : ["--host-resolver-rules=MAP * ~NOTFOUND"]), "--enable-unsafe-swiftshader",
    "--allow-file-access-from-files", "--disable-frame-rate-limit", "--disable-gpu-vsync", "--run-all-compositor-stages-before-draw", "about:blank"];
  const child = spawn(findBrowser(browser), args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], detached: true });
  let stderr = "";
  child.stdio[2].on("data", (d) => { stderr = (stderr + d).slice(-4000); });
  const pending = new Map(), listeners = [];
  let id = 0, buffer = Buffer.alloc(0), gone = null;
  const closed = new Promise((resolve) => child.on("close", (code) => { gone = code; resolve(); }));
  child.on("error", (e) => { gone = String(e); });
  closed.then(() => { for (const [, p] of pending) p.reject(new Error(`the browser ended (${gone}): ${stderr.trim().split("\n").pop() || ""}`)); pending.clear(); });
  child.stdio[4].on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    for (let end = buffer.indexOf(0); end >= 0; end = buffer.indexOf(0)) {
      const msg = JSON.parse(buffer.subarray(0, end).toString());
      buffer = buffer.subarray(end + 1);
      if (msg.id !== undefined && pending.has(msg.id)) {
        const p = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.error) p.reject(new Error(`${p.method}: ${msg.error.message}`));
        else p.resolve(msg.result);
      } else for (const l of listeners) l(msg);
    }
  });
  const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    if (gone !== null) { reject(new Error(`the browser ended: ${stderr.trim().split("\n").pop() || ""}`)); return; }
    const msg = { id: ++id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    pending.set(msg.id, { resolve, reject, method });
    child.stdio[3].write(JSON.stringify(msg) + "\0");
  });
  const close = async () => {
    try { await timeLimit(send("Browser.close"), 3000, () => undefined); } catch {}
    try { process.kill(-child.pid, "SIGKILL"); } catch {}
    await closed;
    rmSync(profile, { recursive: true, force: true });
  };
  return { send, on: (f) => listeners.push(f), close };
}

// Where a scene may load from: its own folder tree up to the project's video folder (or the
// kit's assets folder), and inline data.
export function kitRoot(sceneFile) {
  let dir = path.dirname(path.resolve(sceneFile));
  for (let d = dir; d !== path.dirname(d); d = path.dirname(d)) if (existsSync(path.join(d, "motion.js"))) return d;
  return dir;
}

export function insideKit(url, root) {
  if (url.startsWith("data:") || url.startsWith("blob:") || url === "about:blank") return true;
  if (!url.startsWith("file://")) return false;
  const p = fileURLToPath(url.split("#")[0].split("?")[0]);
  return p === root || p.startsWith(root + path.sep);
}

// Opens a scene in a fresh tab: {seek(t), shot(format), evaluate(expr), errors, outside, duration}.
export async function openScene(b, file, { width, height, timeout = 30000 } = {}) {
  const { targetId } = await b.send("Target.createTarget", { url: "about:blank" });
  const { sessionId } = await b.send("Target.attachToTarget", { targetId, flatten: true });
  const s = (m, p) => b.send(m, p, sessionId);
  const errors = [], outside = [];
  const root = kitRoot(file);
  let loaded;
  const load = new Promise((r) => { loaded = r; });
  b.on((msg) => {
    if (msg.sessionId !== sessionId) return;
    if (msg.method === "Runtime.exceptionThrown") errors.push(msg.params.exceptionDetails.exception?.description || msg.params.exceptionDetails.text);
    else if (msg.method === "Runtime.consoleAPICalled" && msg.params.type === "error") errors.push(msg.params.args.map((a) => a.value ?? a.description).join(" "));
    else if (msg.method === "Log.entryAdded" && msg.params.entry.level === "error") errors.push(msg.params.entry.text + (msg.params.entry.url ? ` (${msg.params.entry.url})` : ""));
    else if (msg.method === "Network.requestWillBeSent" && !insideKit(msg.params.request.url, root)) outside.push(msg.params.request.url);
    else if (msg.method === "Page.loadEventFired") loaded();
  });
  await s("Page.enable");
  await s("Runtime.enable");
  await s("Log.enable");
  await s("Network.enable");
  await s("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  await s("Page.navigate", { url: pathToFileURL(path.resolve(file)).href });
  const within = (p, what) => timeLimit(p, timeout, () => { throw new Error(what); })
    .catch((e) => { throw new Error(errors.length ? `${e.message} (the page logged: ${errors.slice(0, 3).join(" | ")})` : e.message); });
  await within(load, "the page did not finish loading");
  const evaluate = async (expression) => {
    const r = await s("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  };
  const duration = await within(evaluate("(async () => { if (!window.ready || typeof window.seek !== 'function') throw new Error('the page sets no window.ready and window.seek'); await window.ready; return Number(window.duration) || 0; })()"),
    "window.ready did not settle");
  // A screenshot draws a fresh frame of the page as it stands, so no animation frame is awaited.
  const seek = (t) => evaluate(`(async () => { await window.seek(${Number(t)}); return true; })()`);
  const shot = async (format = "png", quality = 90) => Buffer.from((await s("Page.captureScreenshot", format === "jpeg" ? { format, quality } : { format })).data, "base64");
  return { seek, shot, evaluate, errors, outside, duration, close: () => b.send("Target.closeTarget", { targetId }) };
}

// The pixels of a PNG of the kind a browser's screenshot is (8 bits a channel, grey, RGB or
// RGBA, not interlaced): {width, height, channels, data}, or null for any other kind.
export function pngPixels(png) {
  if (png.length < 33 || png.toString("latin1", 1, 4) !== "PNG") return null;
  let width = 0, height = 0, channels = 0;
  const parts = [];
  for (let at = 8; at + 8 <= png.length;) {
    const size = png.readUInt32BE(at), type = png.toString("latin1", at + 4, at + 8), body = png.subarray(at + 8, at + 8 + size);
    if (type === "IHDR") {
      width = body.readUInt32BE(0); height = body.readUInt32BE(4);
      channels = { 0: 1, 2: 3, 6: 4 }[body[9]] || 0;
      if (body[8] !== 8 || body[12] !== 0 || !channels) return null;
    } else if (type === "IDAT") parts.push(body);
    else if (type === "IEND") break;
    at += 12 + size;
  }
  if (!width || !height) return null;
  let raw;
  try { raw = inflateSync(Buffer.concat(parts)); } catch { return null; }
  const stride = width * channels;
  if (raw.length < height * (stride + 1)) return null;
  const data = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride, up = row - stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? data[row + i - channels] : 0, b = y ? data[up + i] : 0, c = y && i >= channels ? data[up + i - channels] : 0;
      let guess = 0;
      if (filter === 1) guess = a;
      else if (filter === 2) guess = b;
      else if (filter === 3) guess = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        guess = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) return null;
      data[row + i] = (line[i] + guess) & 255;
    }
  }
  return { width, height, channels, data };
}

// Whether two PNG screenshots show one frame. A rasterizer can leave a few pixels on an
// element's anti-aliased edge some levels off between two drawings of the same frame (seen
// with a scaled element under load), while a scene that keeps state between seeks moves or
// recolours far more than that: so levels up to k_noiseLevels are noise, and so are up to
// one pixel in ten thousand beyond them.
const k_noiseLevels = 8;
export function sameFrame(a, b) {
  if (a.equals(b)) return true;
  const x = pngPixels(a), y = pngPixels(b);
  if (!x || !y || x.width !== y.width || x.height !== y.height || x.channels !== y.channels) return false;
  const pixels = x.width * x.height, allowed = Math.max(1, Math.floor(pixels / 10000));
  let off = 0;
  for (let p = 0; p < pixels; p++) {
    for (let c = p * x.channels; c < (p + 1) * x.channels; c++)
      if (Math.abs(x.data[c] - y.data[c]) > k_noiseLevels) { off++; break; }
    if (off > allowed) return false;
  }
  return true;
}

// Frames that draw differently on a second visit: [] when the scene keeps the contract.
export async function unsteadyFrames(page, times) {
  const bad = [];
  for (const t of times) {
    await page.seek(t);
    const first = await page.shot("png");
    await page.seek((t * 0.37 + page.duration * 0.61) % Math.max(page.duration, 0.001));
    await page.seek(t);
    if (!sameFrame(first, await page.shot("png"))) bad.push(t);
  }
  return bad;
}

// The scene gate's verdicts on an open page: [{ok, text}]. Sample text counts only when
// `sampleOk` is not set (templates and blocks are all sample text until a film fills them).
export async function sceneVerdicts(page, film, { sampleOk = false } = {}) {
  const verdicts = [];
  const say = (ok, text) => verdicts.push({ ok, text });
  say(true, `window.ready settled; the scene lasts ${page.duration}s`);
  const times = [0.1, 0.5, 0.9].map((f) => f * page.duration);
  const bad = await unsteadyFrames(page, times);
  say(bad.length === 0, bad.length ? `seeking back to ${bad.map((t) => t.toFixed(2)).join(", ")}s draws different pixels; draw from t alone` : "every frame draws the same on a second visit");
  say(page.errors.length === 0, page.errors.length ? `the page logged errors: ${page.errors.slice(0, 5).join(" | ")}` : "no console errors");
  say(page.outside.length === 0, page.outside.length ? `the page asks for files outside the kit: ${page.outside.slice(0, 5).join(", ")}` : "loads only kit files");
  if (film && film.scenes && !sampleOk) {
    const sample = /\bsample\b/i.test(JSON.stringify(film));
    say(!sample, sample ? "the FILM block still holds sample text; put the brief's words in" : "no sample text left in FILM");
  }
  return verdicts;
}

// Writes the gate's record beside the scene; finish-film.mjs trusts it while the scene is unchanged.
export function writeGateRecord(file, verdicts) {
  const passed = verdicts.every((v) => v.ok);
  writeFileSync(path.join(path.dirname(file), "check-scene.json"), JSON.stringify({ passed, sha256: createHash("sha256").update(readFileSync(file)).digest("hex"), verdicts }, null, 2) + "\n");
  return passed;
}

// The scene's size and length as the options, its FILM block and window.duration give them.
export function sceneSettings(file, opts) {
  const html = readFileSync(file, "utf8");
  const film = readFilm(html) || {};
  return { ...parseSize(opts.size || film.size || "1920x1080"), film, seconds: opts.seconds ? Number(opts.seconds) : null };
}

function stillTimes(spec, duration) {
  const list = String(spec).split(",").map(Number).filter((x) => !Number.isNaN(x));
  if (list.length === 1 && Number.isInteger(list[0]) && !String(spec).includes(".") && list[0] > 0)
    return Array.from({ length: list[0] }, (_, i) => (duration * (i + 0.5)) / list[0]);
  return list;
}

async function main() {
  const argv = process.argv.slice(2);
  helpAndExit(argv, HELP);
  const opts = parseArgs(argv, ["verify"]);
  const [scene, out] = opts._;
  if (!scene || (!out && !opts.verify)) fail(HELP);
  if (!existsSync(scene)) fail(`No scene at ${scene}.`);
  const { width, height, seconds } = sceneSettings(scene, opts);
  const fps = Number(opts.fps || 30);
  const b = await openBrowser({ browser: opts.browser, width, height });
  try {
    const page = await openScene(b, scene, { width, height });
    const duration = seconds || page.duration || 5;
    if (page.errors.length) console.log(`Warning: the page logged errors: ${page.errors.join(" | ")}`);
    if (opts.verify) {
      const times = Array.from({ length: 6 }, (_, i) => (duration * i) / 5);
      const bad = await unsteadyFrames(page, times);
      if (bad.length) fail(`Not steady: seeking back to ${bad.map((t) => t.toFixed(2) + "s").join(", ")} drew different pixels. Draw every frame from t alone (no Date.now, Math.random or leftover state).`);
      console.log(`Verified: ${times.length} frames draw the same pixels every time.`);
      if (!out) return;
    }
    if (opts.stills) {
      const times = stillTimes(opts.stills, duration);
      const one = times.length === 1 && out.toLowerCase().endsWith(".jpg");
      if (!one) mkdirSync(out, { recursive: true });
      for (const [i, t] of times.entries()) {
        await page.seek(t);
        const target = one ? out : path.join(out, `still-${String(i + 1).padStart(2, "0")}.jpg`);
        mkdirSync(path.dirname(target), { recursive: true });
        writeFileSync(target, await page.shot("jpeg", 88));
        console.log(`Still at ${t.toFixed(2)}s: ${target}`);
      }
      return;
    }
    const frames = Math.max(1, Math.round(duration * fps));
    const ff = spawn("ffmpeg", ["-v", "error", "-y", "-f", "image2pipe", "-framerate", String(fps), "-c:v", "mjpeg", "-i", "-",
      "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-vf", `scale=${width}:${height}`,
      "-movflags", "+faststart", out], { stdio: ["pipe", "ignore", "pipe"] });
    let ffErr = "";
    ff.stderr.on("data", (d) => { ffErr += d; });
    const done = new Promise((r) => ff.on("close", r));
    for (let i = 0; i < frames; i++) {
      await page.seek(i / fps);
      // JPEG at high quality: several times faster to take than PNG, and x264 re-encodes anyway.
      const frame = await page.shot("jpeg", 94);
      if (!ff.stdin.write(frame)) await new Promise((r) => ff.stdin.once("drain", r));
    }
    ff.stdin.end();
    const code = await done;
    if (code !== 0) fail(`ffmpeg could not encode the film: ${ffErr.trim()}`);
    console.log(`Rendered ${frames} frames (${width}x${height}, ${duration}s at ${fps} fps): ${out}`);
    // The scene gate in the same browser, so finish-film need not start another.
    const verdicts = await sceneVerdicts(page, sceneSettings(scene, opts).film);
    for (const v of verdicts) if (!v.ok) console.log(`FIX ${v.text}`);
    writeGateRecord(scene, verdicts);
    console.log(`Next: node video/score-video.mjs ${out} --require 9`);
  } finally {
    await b.close();
  }
}

if (isMain(import.meta.url)) main().catch((e) => fail(`render-video failed: ${e.message}`));
