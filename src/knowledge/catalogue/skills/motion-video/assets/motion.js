// motion.js - the scene runtime of the motion kit. A scene is one HTML page that draws the
// frame at any time t on request: window.ready (a promise) settles once it can draw, and
// window.seek(t) draws the frame at t seconds, the same pixels every time and in any order of
// seeks. Everything here is a pure function of its arguments, so a scene built on it keeps
// that promise. Load it as <script src="../motion.js"></script> from a run folder.
(function () {
"use strict";

// --- numbers

// Keeps v between a and b (0 and 1 unless given).
const clamp = (v, a = 0, b = 1) => Math.min(b, Math.max(a, v));

// The value a fraction p of the way from a to b.
const lerp = (a, b, p) => a + (b - a) * p;

// How far v is from a to b, as a fraction kept between 0 and 1.
const progress = (v, a, b) => (b === a ? (v >= b ? 1 : 0) : clamp((v - a) / (b - a)));

// The easing curves by name, each mapping 0..1 to 0..1.
//   names: linear, in, out, inOut, back, elastic, bounce, expo
const curves = {
  linear: (x) => x,
  in: (x) => x * x * x,
  out: (x) => 1 - Math.pow(1 - x, 3),
  inOut: (x) => (x < 0.5 ? 4 * x * x * x : 1 - Math.pow(-2 * x + 2, 3) / 2),
  back: (x) => 1 + 2.70158 * Math.pow(x - 1, 3) + 1.70158 * Math.pow(x - 1, 2),
  elastic: (x) => (x === 0 || x === 1 ? x : Math.pow(2, -10 * x) * Math.sin((x * 10 - 0.75) * ((2 * Math.PI) / 3)) + 1),
  bounce: (x) => {
    const n = 7.5625, d = 2.75;
    if (x < 1 / d) return n * x * x;
    if (x < 2 / d) return n * (x -= 1.5 / d) * x + 0.75;
    if (x < 2.5 / d) return n * (x -= 2.25 / d) * x + 0.9375;
    return n * (x -= 2.625 / d) * x + 0.984375;
  },
  expo: (x) => (x === 1 ? 1 : 1 - Math.pow(2, -10 * x)),
};

// Eases a fraction by the named curve ("out" unless named).
//   M.ease(0.5, "back") overshoots a little and settles; an unknown name is linear.
const easing = (p, name = "out") => (curves[name] || curves.linear)(clamp(p));

// The eased progress of t through the window that starts at `at` and lasts `dur` seconds.
//   The workhorse of every layout: opacity = M.tween(t, 0.2, 0.6).
const tween = (t, at, dur, name = "out") => easing(progress(t, at, at + dur), name);

// A damped spring from 0 to 1 over time t (seconds), for pops that settle.
const spring = (t, stiffness = 9, damping = 5) => (t <= 0 ? 0 : 1 - Math.exp(-damping * t) * Math.cos(stiffness * t));

// The start time of item i of a staggered group.
const stagger = (i, at = 0, gap = 0.08) => at + i * gap;

// A steady wave between -1 and 1 with the given period in seconds.
const wave = (t, period = 2, phase = 0) => Math.sin(((t / period) + phase) * 2 * Math.PI);

// A pulse that peaks on every beat of the tempo and fades before the next.
//   Put the film's bpm from detect-beats.mjs here so motion hits the music.
const beat = (t, bpm = 120, sharp = 6) => Math.exp(-sharp * ((t * bpm) / 60 % 1));

// A seeded random number generator: the same seed gives the same numbers every frame.
function rng(seed = 1) {
  let s = seed >>> 0 || 1;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 4294967296);
}

// Smooth value noise in one dimension, between 0 and 1, the same for the same x and seed.
function noise(x, seed = 7) {
  const hash = (n) => { const s = Math.sin(n * 127.1 + seed * 311.7) * 43758.5453; return s - Math.floor(s); };
  const i = Math.floor(x), f = x - i;
  const u = f * f * (3 - 2 * f);
  return lerp(hash(i), hash(i + 1), u);
}

// A small shake offset {x, y} in pixels that moves with t and never jumps.
const shake = (t, amount = 6, speed = 8) => ({ x: (noise(t * speed, 3) - 0.5) * 2 * amount, y: (noise(t * speed, 11) - 0.5) * 2 * amount });

// --- colour

// A colour "#rrggbb" as [r, g, b].
function rgb(hex) {
  const h = String(hex).replace("#", "");
  const full = h.length === 3 ? h.split("").map((c) => c + c).join("") : h;
  const n = parseInt(full, 16) || 0;
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

// The colour a fraction p of the way between two "#rrggbb" colours, as an rgb() text.
function tint(a, b, p) {
  const x = rgb(a), y = rgb(b);
  return `rgb(${x.map((v, i) => Math.round(lerp(v, y[i], clamp(p)))).join(",")})`;
}

// --- the page

// The stage: the film's size from FILM.size ("1920x1080"), the page scaled to fit it.
//   Returns {width, height, root}; root is the element every layout draws into.
function stage(size = "1920x1080") {
  const [width, height] = String(size).split("x").map(Number);
  document.documentElement.style.cssText = "margin:0;background:#000;overflow:hidden";
  document.body.style.cssText = `margin:0;width:${width}px;height:${height}px;overflow:hidden;position:relative`;
  let root = document.getElementById("stage");
  if (!root) { root = document.createElement("div"); root.id = "stage"; document.body.appendChild(root); }
  root.style.cssText = `position:absolute;inset:0;width:${width}px;height:${height}px;overflow:hidden`;
  return { width, height, root };
}

// Makes an element with a class and style text, appended to parent.
function el(parent, tag = "div", cls = "", css = "", text = "") {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (css) e.style.cssText = css;
  if (text) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}

// Sets transform and opacity of an element in one go, for a frame.
//   x, y in pixels, s a scale, r degrees, o opacity; blur in pixels when given.
function put(e, { x = 0, y = 0, s = 1, r = 0, o = 1, blur = 0 } = {}) {
  e.style.transform = `translate(${x}px,${y}px) scale(${s}) rotate(${r}deg)`;
  e.style.opacity = String(clamp(o));
  e.style.filter = blur > 0.01 ? `blur(${blur}px)` : "none";
}

// Splits the text of an element into word spans, returned in order, for word-by-word motion.
function words(e, text) {
  e.textContent = "";
  return String(text).split(/\s+/).filter(Boolean).map((w, i) => {
    if (i) e.appendChild(document.createTextNode(" "));
    return el(e, "span", "word", "display:inline-block;will-change:transform", w);
  });
}

// The first n characters of a text at time t, typed at cps characters a second.
const typed = (text, t, at = 0, cps = 24) => String(text).slice(0, Math.max(0, Math.floor((t - at) * cps)));

// A number counted up from 0 to its value over a window, written with its own decimals.
function count(value, t, at = 0, dur = 1.2) {
  const v = Number(value) * tween(t, at, dur, "expo");
  const places = (String(value).split(".")[1] || "").length;
  return v.toFixed(places);
}

// Positions of n items on a circle of radius r, turned by angle a (radians), as {x, y, z}.
//   z runs from -1 (back) to 1 (front); use it for scale and stacking in carousels.
function ring(n, r, a = 0) {
  return Array.from({ length: n }, (_, i) => {
    const th = a + (i / n) * Math.PI * 2;
    return { x: Math.sin(th) * r, y: 0, z: Math.cos(th) };
  });
}

// Which scene of a list holds time t, and the local time inside it.
//   scenes: [{dur}, ...]; returns {index, local, start, dur}; past the end: the last scene.
function at(scenes, t) {
  let start = 0;
  for (let i = 0; i < scenes.length; i++) {
    const dur = Number(scenes[i].dur) || 2;
    if (t < start + dur || i === scenes.length - 1) return { index: i, local: t - start, start, dur };
    start += dur;
  }
  return { index: 0, local: t, start: 0, dur: 0 };
}

// The sum of the scenes' lengths in seconds.
const total = (scenes) => scenes.reduce((s, x) => s + (Number(x.dur) || 2), 0);

// Paints one of the kit's backdrops on a canvas for time t.
//   names: aurora, grid, dots, rays, grain, paper, dusk, mono
//   colours: [base, accent, second accent]; every backdrop is a pure function of t.
function backdrops(canvas, name, t, colours = ["#0b0b12", "#6d5cff", "#00d1b2"]) {
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const [base, a1, a2] = colours;
  g.globalAlpha = 1;
  g.fillStyle = base;
  g.fillRect(0, 0, w, h);
  if (name === "aurora" || name === "dusk") {
    for (let i = 0; i < 3; i++) {
      const cx = w * (0.25 + 0.5 * noise(t * 0.15 + i * 3, i)), cy = h * (0.3 + 0.4 * noise(t * 0.12 + i * 5, i + 9));
      const grad = g.createRadialGradient(cx, cy, 0, cx, cy, Math.max(w, h) * 0.6);
      grad.addColorStop(0, i % 2 ? a2 : a1);
      grad.addColorStop(1, "rgba(0,0,0,0)");
      g.globalAlpha = name === "dusk" ? 0.35 : 0.55;
      g.fillStyle = grad;
      g.fillRect(0, 0, w, h);
    }
  } else if (name === "grid") {
    g.strokeStyle = a1; g.globalAlpha = 0.18; g.lineWidth = Math.max(1, w / 1200);
    const step = w / 16, off = (t * step * 0.25) % step;
    for (let x = -step + off; x < w + step; x += step) { g.beginPath(); g.moveTo(x, 0); g.lineTo(x, h); g.stroke(); }
    for (let y = -step + off; y < h + step; y += step) { g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke(); }
  } else if (name === "dots") {
    const r = rng(5); g.fillStyle = a1;
    for (let i = 0; i < 90; i++) {
      const x = r() * w, y = (r() * h + t * 20 * (0.5 + r())) % h;
      g.globalAlpha = 0.15 + 0.35 * r();
      g.beginPath(); g.arc(x, y, 1 + 3 * r(), 0, Math.PI * 2); g.fill();
    }
  } else if (name === "rays") {
    g.translate(w / 2, h / 2); g.rotate(t * 0.1); g.fillStyle = a1; g.globalAlpha = 0.12;
    for (let i = 0; i < 12; i++) { g.rotate(Math.PI / 6); g.beginPath(); g.moveTo(0, 0); g.lineTo(w, -w * 0.08); g.lineTo(w, w * 0.08); g.fill(); }
    g.setTransform(1, 0, 0, 1, 0, 0);
  } else if (name === "grain" || name === "paper") {
    const r = rng(Math.floor(t * 12) + 1);
    g.fillStyle = name === "paper" ? "#000" : "#fff";
    for (let i = 0; i < 1500; i++) { g.globalAlpha = 0.04 * r(); g.fillRect(r() * w, r() * h, 2, 2); }
  } else if (name === "mono") {
    const grad = g.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, base); grad.addColorStop(1, a1);
    g.globalAlpha = 0.6; g.fillStyle = grad; g.fillRect(0, 0, w, h);
  }
  g.globalAlpha = 1;
}

// Makes the page a scene: builds once, then draws any frame on request.
//   film: the FILM block ({size, scenes, ...}); draw(t) sets every element for time t.
//   Sets window.ready (a promise that settles after the fonts load and frame 0 is drawn),
//   window.seek(t) and window.duration (seconds).
function scene(film, draw) {
  const duration = Number(film.seconds) || total(film.scenes || []) || 5;
  window.duration = duration;
  window.seek = (t) => { draw(clamp(Number(t) || 0, 0, duration)); return true; };
  const fonts = window.kitFonts || (document.fonts ? document.fonts.ready : Promise.resolve());
  window.ready = Promise.resolve(fonts).then(() => { draw(0); return true; });
  return window.ready;
}

// Plays a film from FILM.scenes with the given layouts: the shared engine of the templates.
//   layouts: {name: (box, data, theme) => (local, dur) => void}; a scene names its layout.
//   theme: {colours, backdrop, font}; scenes cross-fade over `fade` seconds.
function film(FILM, layouts, theme) {
  const { width, height, root } = stage(FILM.size || "1920x1080");
  const back = el(root, "canvas", "backdrop", "position:absolute;inset:0");
  back.width = width; back.height = height;
  const scenes = (FILM.scenes || []).slice();
  const secs = Number(FILM.seconds) || total(scenes);
  const scale = secs / (total(scenes) || 1);
  const list = scenes.map((s) => ({ ...s, dur: (Number(s.dur) || 2) * scale }));
  const u = Math.min(width, height) / 1080;
  root.style.fontFamily = theme.font || "Inter, 'DejaVu Sans', sans-serif";
  root.style.color = theme.colours[3] || "#fff";
  const drawers = list.map((s) => {
    const box = el(root, "div", "scene", `position:absolute;inset:0;display:flex;align-items:center;justify-content:center;flex-direction:column;font-size:${64 * u}px`);
    const make = layouts[s.layout] || layouts[Object.keys(layouts)[0]];
    return { box, draw: make(box, s, { ...theme, u, width, height }) };
  });
  const fade = 0.25;
  return scene({ seconds: secs, scenes: list }, (t) => {
    backdrops(back, theme.backdrop, t, theme.colours);
    const now = at(list, t);
    drawers.forEach((d, i) => {
      const s = list[i];
      const start = list.slice(0, i).reduce((a, x) => a + x.dur, 0);
      const local = t - start;
      const on = i === now.index || (local >= -fade && local < 0);
      d.box.style.display = on ? "flex" : "none";
      if (!on) return;
      const o = i === list.length - 1 ? tween(local, -fade, fade, "linear") : tween(local, -fade, fade, "linear") * (1 - tween(local, s.dur - fade, fade, "linear"));
      d.box.style.opacity = String(i === 0 ? (local < s.dur - fade ? 1 : o) : o);
      d.draw(Math.max(0, local), s.dur);
    });
  });
}

window.M = { clamp, lerp, progress, ease: easing, tween, spring, stagger, wave, beat, rng, noise, shake, rgb, tint, stage, el, put, words, typed, count, ring, at, total, backdrops, scene, film };
})();
