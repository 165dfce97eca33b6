// The page's start-up: build the views, reopen the chat a reload interrupted, show the
// window unless the program started in the tray (and a tray can bring it back), show the
// back end's start-up notices, and decide what closing the main window means.
import { invoke, listen } from './shared/bridge.js';
import { el, notify } from './shared/dom.js';
import { buildSide, reopenChat } from './code/side_view.js';
import { sides, showSide, onShowSide, onRunningShown, stopAll } from './chat/sessions.js';
import { icon } from './shared/icons.js';
import './chat/agent_events.js';
import './chat/engine_dialogs.js';
import { firstShowing } from './shared/recovery.js';
import { loadSettings } from './shared/settings.js';
import { buildSettingsView } from './settings/settings_view.js';
import { buildTerminalView, resetTerminals } from './code/terminal.js';
import { buildBattleView } from './code/battle.js';
import { pageView, onPageViewChange } from './shared/view_state.js';
import { fullControlMarker, refreshFullControl } from './chat/full_power.js';

export { pageView };

const VIEWS = [
  ['chat', 'Chat'],
  ['code', 'Code'],
  ['terminal', 'Terminal'],
  ['battle', 'Battle'],
  ['settings', 'Settings'],
];

function buildPage() {
  const app = document.getElementById('app');
  const nav = el('nav', { className: 'tabs', attrs: { role: 'tablist' } });
  const main = el('div', { className: 'views' });
  const sections = new Map();
  const tabs = new Map();
  for (const [id, label] of VIEWS) {
    const tab = el('button', {
      className: 'tab',
      text: label,
      attrs: { type: 'button', role: 'tab', id: `tab-${id}`, 'aria-controls': `view-${id}` },
      on: { click: () => showSide(id) },
    });
    const section = el('section', { className: `view view-${id}`, attrs: { id: `view-${id}`, role: 'tabpanel', hidden: true } });
    tabs.set(id, tab);
    sections.set(id, section);
    nav.appendChild(tab);
    main.appendChild(section);
  }
  // While a turn runs on a side that is not shown, its Stop stays in reach in the tab bar.
  const globalStop = el('button', {
    className: 'stop global-stop icon-button',
    attrs: { type: 'button', hidden: true, 'aria-label': 'Stop the running turn' },
    on: { click: () => stopAll() },
  }, icon('stop'), 'Stop');
  onRunningShown((running, shownHasStop) => {
    globalStop.hidden = !running || shownHasStop;
  });
  const head = el('header', { className: 'app-head' }, el('h1', { className: 'visually-hidden', text: 'Brindlemarsh' }), nav,
    fullControlMarker('tabs'), globalStop);
  app.replaceChildren(head, main, el('div', { attrs: { id: 'notices', 'aria-live': 'polite' } }));
  app.classList.add('ready');
  buildSide('chat', sections.get('chat'));
  // The Code side is built by the first thing that needs it (its tab, a chat reopened on it,
  // a screen that asks for it) or once the page is idle after its start.
  sides.later('code', () => buildSide('code', sections.get('code')));
  const settings = buildSettingsView(sections.get('settings'));
  // What the first screen does not show is built the first time its side is shown.
  const unbuilt = new Map([
    ['terminal', () => buildTerminalView(sections.get('terminal'))],
    ['battle', () => buildBattleView(sections.get('battle'))],
    ['settings', () => settings.buildScreens()],
  ]);
  onShowSide((id) => {
    const build = unbuilt.get(id);
    if (build) {
      unbuilt.delete(id);
      build();
    }
    for (const [k, section] of sections) section.hidden = k !== id;
    for (const [k, tab] of tabs) tab.setAttribute('aria-selected', k === id ? 'true' : 'false');
    const input = sections.get(id).querySelector('.composer-input');
    if (input) input.focus();
  });
  showSide('chat');
  loadSettings();
  refreshFullControl();
}

let shown = false;

async function showMainWindowOnce() {
  if (shown) return;
  shown = true;
  // Both are asked at once, and the back end does them in that order: the answer to the first
  // comes only after the page's first paint, which the second need not wait for.
  const asked = [invoke('plugin:window|show'), invoke('plugin:window|set_focus')];
  for (const answer of asked) {
    try {
      await answer;
    } catch (e) {
      console.error('could not show the window:', e);
    }
  }
}

// Whether a tray icon can bring a hidden window back; a failed question means it cannot.
async function trayAvailable() {
  try {
    return (await invoke('tray_available')) === true;
  } catch (_) {
    return false;
  }
}

// While the settings say to keep running in the tray (their default, also while there are
// no settings to read), closing the window only hides it; without a tray nothing could
// bring it back, so it closes.
async function onCloseRequested() {
  let keepRunning = true;
  try {
    const settings = await invoke('get_settings');
    if (settings && settings.keepRunningInTray === false) keepRunning = false;
  } catch (_) {
    keepRunning = true;
  }
  const hide = keepRunning && (await trayAvailable());
  try {
    await invoke(hide ? 'plugin:window|hide' : 'plugin:window|close');
  } catch (e) {
    console.error('could not close the window:', e);
  }
}

const NOTICE_KINDS = new Set(['error', 'warning', 'info']);

// Notes of the back end from its start (a settings file that could not be read, ...): each
// is shown once in this window, also across reloads.
async function showStartupNotices() {
  let list;
  try {
    list = await invoke('startup_notices');
  } catch (_) {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const n of list) {
    if (!n || typeof n.text !== 'string' || !n.text.trim()) continue;
    const kind = NOTICE_KINDS.has(n.kind) ? n.kind : 'info';
    if (firstShowing(`${kind}\n${n.text}`)) notify(n.text, kind);
  }
}

// `note` is the back end's answer to ui_recovered (null after a fresh start).
async function reopenAfterReload(note) {
  if (!note) return;
  try {
    await reopenChat(note);
  } catch (e) {
    console.error('could not reopen the chat:', e);
  }
}

// The moments of the start, for the start-up log: ms since the page's navigation began.
function startMoments(moments) {
  return Object.entries(moments).map(([name, ms]) => `${name} +${Math.round(ms)}ms`).join(', ');
}

async function start() {
  const moments = { modules: performance.now() };
  // These two are answered before the page is built, so that the window can be asked to show
  // in the same task that builds it: the page's first paint is then the one on screen, where
  // otherwise it would paint once in the hidden window and again when shown. Whether a tray
  // can bring a hidden window back matters only to a start in the tray, and its answer can
  // take a while: it is asked at once and waited for only then.
  const [note, inTray] = await Promise.all([
    invoke('ui_recovered').catch(() => null),
    invoke('started_in_tray').then((v) => v === true, () => false),
  ]);
  const tray = inTray ? trayAvailable() : null;
  try {
    buildPage();
  } catch (e) {
    console.error('could not build the page:', e);
  }
  moments.built = performance.now();
  const notices = showStartupNotices();
  await reopenAfterReload(note);
  if (!inTray || !(await tray)) await showMainWindowOnce();
  moments.window = performance.now();
  await notices;
  document.body.dataset.started = 'true';
  invoke('debug_log', { message: `page: views ready (${startMoments(moments)})` }).catch(() => {});
  whenIdle(resetTerminals);
  whenIdle(() => sides.buildAll());
}

// Work that can wait until the page has nothing else to do.
function whenIdle(f) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => f(), { timeout: 2000 });
  else setTimeout(f, 0);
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
onPageViewChange(beat);
beat();
