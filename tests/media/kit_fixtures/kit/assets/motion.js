// The scene runtime.

// Fades the backdrop in. Then it holds.
//   opts: how long and how far
const K_FADE = 0.4;
const K_HOLD = 1;
function backdrops(el, opts = {}) {
  return el;
}

// --- clamping
// Keeps a value inside a range.
const clamp = (v, a = 0, b = 1) => Math.min(b, Math.max(a, v));

// Eases in.
const e = t => t * t;

// Four constants are one too many to step over.
const A = 1;
const B = 2;
const C = 3;
const D = 4;
function fourc() {}

// Never closes its parameters.
function unclosed(a, b

// Spins a thing.
//
// Second paragraph.
function spin(x) {}

// Tweens with a default function.
function tween(a, f = (x) => x, b) {}

// Star field behind a title.
function starfield() {}

window.M = { backdrops, clamp, ease: e, fourc, unclosed: unclosed , ghost, , spin, tween, starfield };
