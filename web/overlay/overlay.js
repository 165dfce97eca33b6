// The computer-use overlay page: draws the agent's pointer, a ripple at each of its clicks, a
// rim around each screen and the captions, from what it polls of the back end. Coordinates
// arrive in physical pixels relative to the overlay's corner. The captions' Stop is the one
// place the overlay takes clicks: the page tells the back end where it is, and its click
// takes the desktop back, for a user whose Escape cannot reach the watch (a remote desktop,
// an on-screen keyboard).
import { invoke } from '../shared/bridge.js';

const POLL_MS = 50;
const SCREENS_EVERY = 40; // polls 1, 41, 81 ...
const RIPPLE_MS = 620;
const ARROW_DX = 15;
const ARROW_DY = 9;

const rims = document.getElementById('rims');
const captions = document.getElementById('captions');
const arrow = document.getElementById('arrow');
const ring = document.getElementById('ring');
const stop = document.getElementById('stop');

let polls = 0;
let seenClicks = null;
let engaged = false;
let quiet = false;
let screens = [];

const look = new URLSearchParams(location.search).get('look');
if (look === 'fable' || look === 'astra') document.body.classList.add(`look-${look}`);

const ratio = () => window.devicePixelRatio || 1;
const afterFrames = (n, fn) => (n <= 0 ? fn() : requestAnimationFrame(() => afterFrames(n - 1, fn)));
const call = (cmd) => invoke(cmd).catch(() => null); // a failed call is ignored

// Ready once the page has painted; again each time it comes back on screen, since a hidden
// overlay counts as not ready until it paints once more.
const announceReady = () => afterFrames(2, () => call('cu_ready'));
announceReady();
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') announceReady();
});

function place(el, x, y) {
  el.style.left = `${x}px`;
  el.style.top = `${y}px`;
}

let stopArea = '';

// Where the Stop is, in physical pixels from the overlay's corner, told again when it moved.
function reportStopArea() {
  const box = stop.getBoundingClientRect();
  const r = ratio();
  const area = { x: Math.floor(box.left * r), y: Math.floor(box.top * r), width: Math.ceil(box.width * r), height: Math.ceil(box.height * r) };
  const key = JSON.stringify(area);
  if (key === stopArea) return;
  stopArea = key;
  invoke('cu_stop_area', area).catch(() => { stopArea = ''; });
}

stop.addEventListener('click', () => call('cu_stop'));

function drawScreens() {
  rims.textContent = '';
  const r = ratio();
  const boxes = screens.length > 1
    ? screens.map((s) => ({ x: s.x / r, y: s.y / r, w: s.width / r, h: s.height / r, label: s.label, primary: s.primary }))
    : [{ x: 0, y: 0, w: innerWidth, h: innerHeight, label: '', primary: true }];
  for (const b of boxes) {
    const rim = document.createElement('div');
    rim.className = 'rim';
    Object.assign(rim.style, { left: `${b.x}px`, top: `${b.y}px`, width: `${b.w}px`, height: `${b.h}px` });
    if (boxes.length > 1 && b.label) {
      const label = document.createElement('div');
      label.className = 'rim-label';
      label.textContent = b.label;
      rim.appendChild(label);
    }
    rims.appendChild(rim);
  }
  const home = boxes.find((b) => b.primary) || boxes[0];
  place(captions, home.x + home.w / 2, home.y + home.h - 110);
  afterFrames(1, reportStopArea);
}

function takeOver() {
  for (const rim of rims.children) {
    rim.classList.remove('take-over');
    void rim.offsetWidth; // restarts the animation
    rim.classList.add('take-over');
  }
}

function ripple(x, y) {
  const el = document.createElement('div');
  el.className = 'ripple';
  place(el, x, y);
  document.body.appendChild(el);
  setTimeout(() => el.remove(), RIPPLE_MS);
}

function setQuiet(on) {
  if (on) {
    if (!quiet) document.body.classList.add('quiet');
    quiet = true;
    afterFrames(2, () => call('cu_quiet'));
  } else if (quiet) {
    quiet = false;
    document.body.classList.remove('quiet');
  }
}

async function poll() {
  polls += 1;
  if (polls % SCREENS_EVERY === 1) {
    const answer = await call('cu_screens');
    if (answer && Array.isArray(answer.screens)) {
      screens = answer.screens;
      drawScreens();
    }
  }
  const c = await call('cu_cursor');
  if (!c) return;
  const r = ratio();
  if (typeof c.x === 'number' && typeof c.y === 'number') {
    place(arrow, c.x / r - ARROW_DX, c.y / r - ARROW_DY);
    place(ring, c.x / r, c.y / r);
  }
  if (seenClicks === null) seenClicks = c.clicks;
  if (c.clicks > seenClicks) {
    seenClicks = c.clicks;
    if (typeof c.clickX === 'number' && typeof c.clickY === 'number') ripple(c.clickX / r, c.clickY / r);
  }
  if (c.engaged && !engaged) {
    takeOver();
    announceReady();
  }
  engaged = !!c.engaged;
  setQuiet(!!c.quiet);
}

async function loop() {
  await poll();
  setTimeout(loop, POLL_MS);
}
drawScreens();
loop();
