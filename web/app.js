// The page's start-up: show the window unless the program started in the tray, and decide
// what closing the main window means.
import { invoke, listen } from './bridge.js';

let shown = false;

async function showMainWindowOnce() {
  if (shown) return;
  shown = true;
  try {
    await invoke('plugin:window|show');
    await invoke('plugin:window|set_focus');
  } catch (e) {
    console.error('could not show the window:', e);
  }
}

// While the settings say to keep running in the tray (their default, also while there are
// no settings to read), closing the window only hides it.
async function onCloseRequested() {
  let keepRunning = true;
  try {
    const settings = await invoke('get_settings');
    if (settings && settings.keepRunningInTray === false) keepRunning = false;
  } catch (_) {
    keepRunning = true;
  }
  try {
    await invoke(keepRunning ? 'plugin:window|hide' : 'plugin:window|close');
  } catch (e) {
    console.error('could not close the window:', e);
  }
}

async function start() {
  let inTray = false;
  try {
    inTray = (await invoke('started_in_tray')) === true;
  } catch (_) {
    inTray = false;
  }
  if (!inTray) await showMainWindowOnce();
  const hint = document.querySelector('#app .hint');
  if (hint) hint.textContent = 'Ready.';
}

listen('window-close-requested', () => {
  onCloseRequested();
});

start();

// The heartbeat: every 2 s the back end hears which chat is shown and a few health numbers.
// When beats stop while the window is shown, the back end reloads the page.
const BEAT_MS = 2000;
const TICK_MS = 250;
let lastTick = performance.now();
let worstGapMs = 0;

setInterval(() => {
  const t = performance.now();
  worstGapMs = Math.max(worstGapMs, t - lastTick);
  lastTick = t;
}, TICK_MS);

// The chat and project the page shows; the chat view sets them.
export const pageView = { chat: null, project: null, running: false };

function pageStats() {
  const memory = performance.memory;
  const stats = {
    heapMb: memory && memory.usedJSHeapSize ? Math.round(memory.usedJSHeapSize / 1048576) : 0,
    nodes: document.getElementsByTagName('*').length,
    segments: document.querySelectorAll('[data-segment]').length,
    running: pageView.running === true,
    worstGapMs: Math.round(worstGapMs),
  };
  worstGapMs = 0;
  return stats;
}

function beat() {
  invoke('ui_beat', { chat: pageView.chat, project: pageView.project, stats: pageStats() }).catch(() => {});
}

setInterval(beat, BEAT_MS);
beat();
