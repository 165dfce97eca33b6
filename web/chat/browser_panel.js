// The browser panel beside the chat: an address field, back, forward, reload, the device menu
// and the Design switch over a frame that the native browser pane covers. The pane follows the
// frame (opened there, moved on every layout change, shown and hidden with it). A project file
// named in the address field is shown through the preview server, or as text where the server
// cannot show it. This page is also the interface's side of the back end's browser requests: it
// answers each one exactly once.
import { invoke, listen } from '../shared/bridge.js';
import { el, errorText, notify } from '../shared/dom.js';
import { attachPaneSplit } from './pane_split.js';
import { chats, showSide, sides } from './sessions.js';

const PAUSED_TEXT =
  'the user is using the browser pane right now, so that action was not sent. Tell them what you were about ' +
  'to do and wait for their go-ahead - they can hand the page back by pressing Resume in the pane or sending ' +
  'you a message; looking at the page still works meanwhile';
// Actions refused while the user holds the page; looking still works.
const DRIVING = new Set(['open', 'click', 'type', 'press', 'scroll', 'hover', 'drag', 'sequence']);
// How long after the agent's last action the page's file dialogs are handed back.
const RELEASE_AFTER_MS = 1500;
const INSPECT_SIDE = 64;
// How long an open waits for its page before it answers anyway, and how often it looks.
const LOAD_WAIT_MS = 15000;
const LOAD_LOOK_MS = 100;
const MAX_COLOURS = 8;
// Design mode: the first poll soon after the switch, each further one after the last answer.
const DESIGN_FIRST_POLL_MS = 120;
const DESIGN_NEXT_POLL_MS = 140;
// At most this many picked parts get a picture of their own.
const DESIGN_MAX_SHOTS = 6;

const state = {
  opened: false, // the native pane exists
  muted: false, // the pane's sound is off
  paused: false, // the user took the page over
  device: { id: 'desktop', width: 0, height: 0 }, // the last view sent
  devices: [],
  releaseTimer: 0,
  design: false, // the Design switch is on
  designTimer: 0,
  designRound: 0, // counts switches, so a poll of an earlier round drops its answer
  requestOpen: false, // the picks wait for the user: no polls meanwhile
};
let panel = null; // the parts of the one panel, once built

function cannot(action) {
  return `the browser pane cannot "${action}"`;
}

// The frame's rectangle in the window's logical pixels; the device view fits inside it.
function paneRect() {
  const r = panel.frame.getBoundingClientRect();
  const box = { x: r.left, y: r.top, width: r.width, height: r.height };
  const chosen = state.devices.find((d) => d.id === panel.device.value);
  if (!chosen || !chosen.mobile || box.width < 1 || box.height < 1) return { box, size: null };
  const scale = Math.min(1, box.width / chosen.width, box.height / chosen.height);
  const width = Math.max(1, Math.round(chosen.width * scale));
  const height = Math.max(1, Math.round(chosen.height * scale));
  return {
    box: { x: box.x + (box.width - width) / 2, y: box.y + (box.height - height) / 2, width, height },
    size: { id: chosen.id, width, height },
  };
}

function frameShows() {
  const r = panel.frame.getBoundingClientRect();
  return !panel.root.hidden && r.width >= 1 && r.height >= 1;
}

async function applyDevice(size) {
  const next = size || { id: 'desktop', width: 0, height: 0 };
  const last = state.device;
  if (next.id === last.id && next.width === last.width && next.height === last.height) return;
  state.device = next;
  try {
    await invoke('pane_browser_device', { device: next.id, width: next.width, height: next.height });
  } catch (e) {
    notify(errorText(e));
  }
}

// Every layout change: the pane goes where the frame is, and shows only while the frame does.
async function follow() {
  if (!state.opened) return;
  const shows = frameShows();
  try {
    if (shows) {
      const { box, size } = paneRect();
      await invoke('pane_browser_bounds', box);
      await applyDevice(size);
    }
    await invoke('pane_browser_visible', { visible: shows });
  } catch (e) {
    console.error('the browser pane could not follow its frame:', e);
  }
}

async function openPage(text) {
  const url = String(text || '').trim();
  if (!url) return;
  showText(null);
  panel.root.hidden = false;
  panel.toggle.setAttribute('aria-expanded', 'true');
  await new Promise((r) => requestAnimationFrame(() => r()));
  if (state.opened) {
    await invoke('pane_browser_navigate', { url });
  } else {
    const { box } = paneRect();
    await invoke('pane_browser_open', { url, ...box });
    state.opened = true;
    // A new pane makes its sound again.
    showMuted(false);
  }
  panel.address.value = url;
  await follow();
  return pageLoaded(url === 'about:blank');
}

// An address opened in the pane from outside the panel (a bridged agent, a server's Open).
export function openPreview(url) {
  if (!panel) return Promise.resolve(null);
  return openPage(url).catch((e) => notify(errorText(e)));
}

// The page once it has loaded (or what there is when it takes too long), so the agent's next
// action finds what the page will hold.
async function pageLoaded(blankWanted) {
  const end = Date.now() + LOAD_WAIT_MS;
  let page = null;
  for (;;) {
    try {
      page = await invoke('pane_browser_state');
    } catch (_) {
      page = null;
    }
    const loaded = page && page.ready && (blankWanted || page.url !== 'about:blank');
    if (loaded || Date.now() > end) return page;
    await new Promise((r) => setTimeout(r, LOAD_LOOK_MS));
  }
}

// Text that starts with a scheme ("https:", "about:") is an address; anything else names
// a project file.
function isAddress(text) {
  return /^[a-z][a-z0-9+.-]*:/i.test(text);
}

// The file's text in place of the page, or (null) the page again.
function showText(path, text) {
  const on = path !== null;
  panel.text.hidden = !on;
  panel.frame.hidden = on;
  if (on) {
    panel.text.textContent = text;
    panel.text.setAttribute('aria-label', path);
    setDesign(false);
  }
  follow();
}

// A project file in the panel: its page through the preview server, each segment of its route
// encoded, or its text when the server has no address or the file no route.
export async function showProjectFile(path) {
  const [base, route] = await Promise.all([
    invoke('preview_server_url').catch(() => null),
    invoke('preview_route', { path }),
  ]);
  panel.root.hidden = false;
  panel.toggle.setAttribute('aria-expanded', 'true');
  if (typeof base === 'string' && typeof route === 'string') {
    const url = `${base}/${route.split('/').map(encodeURIComponent).join('/')}`;
    await openPage(url);
    return url;
  }
  const text = await invoke('read_file_preview', { path });
  panel.address.value = path;
  showText(path, typeof text === 'string' ? text : '');
  return null;
}

function go(text) {
  const wanted = String(text || '').trim();
  if (!wanted) return Promise.resolve();
  return isAddress(wanted) ? openPage(wanted) : showProjectFile(wanted);
}

// --- design mode ---------------------------------------------------------------------------

function designButtonShows(on) {
  panel.design.setAttribute('aria-pressed', on ? 'true' : 'false');
}

async function setDesign(on) {
  if (!panel || state.design === on) return;
  if (on && !state.opened) {
    notify('Open a page in the browser first.', 'info');
    return;
  }
  state.design = on;
  state.designRound += 1;
  clearTimeout(state.designTimer);
  designButtonShows(on);
  if (!on) closeRequest();
  try {
    await invoke('pane_design_set', { on });
  } catch (e) {
    notify(errorText(e));
  }
  if (on && state.design) scheduleDesignPoll(DESIGN_FIRST_POLL_MS);
}

function designMayPoll() {
  return state.design && state.opened && !state.requestOpen && frameShows();
}

function scheduleDesignPoll(ms) {
  clearTimeout(state.designTimer);
  const round = state.designRound;
  state.designTimer = setTimeout(() => pollDesign(round), ms);
}

async function pollDesign(round) {
  if (round !== state.designRound || !state.design) return;
  if (designMayPoll()) {
    let report = null;
    try {
      report = await invoke('pane_design_poll');
    } catch (e) {
      console.error('design mode could not read the page:', e);
    }
    if (round !== state.designRound) return;
    const picked = report && Array.isArray(report.picked) ? report.picked : [];
    if (picked.length) {
      await openRequest(picked);
      return;
    }
  }
  scheduleDesignPoll(DESIGN_NEXT_POLL_MS);
}

function composer() {
  return panel.host.querySelector('.composer-input');
}

// What the user picked, in words the agent can act on.
function describePicks(picked, page) {
  const lines = [`Change ${picked.length === 1 ? 'this part' : 'these parts'} of the page${page ? ` ${page}` : ''}:`];
  picked.forEach((p, i) => {
    const where = [p.source ? `in ${p.source}` : '', p.selector ? `selector ${p.selector}` : ''].filter(Boolean).join(', ');
    lines.push(`${i + 1}. ${p.name || p.tag || 'element'}${where ? ` (${where})` : ''}`);
  });
  lines.push('');
  return lines.join('\n');
}

async function openRequest(picked) {
  state.requestOpen = true;
  const list = el('ol', { className: 'design-picks' });
  const whole = el('img', { className: 'design-page-shot', attrs: { alt: 'The page', hidden: true } });
  panel.request.replaceChildren(
    el('div', { className: 'design-request-head' },
      el('strong', { text: picked.length === 1 ? 'Picked 1 part' : `Picked ${picked.length} parts` }),
      el('button', { text: 'Done', attrs: { type: 'button' }, on: { click: () => closeRequest() } })),
    whole, list);
  panel.request.hidden = false;
  const items = picked.map((p) => {
    const shot = el('img', { className: 'design-shot', attrs: { alt: '', hidden: true } });
    const item = el('li', { className: 'design-pick' },
      el('span', { className: 'design-pick-name', text: p.name || p.selector || p.tag || 'element' }),
      el('span', { className: 'design-pick-source', text: p.source || '' }),
      shot);
    list.append(item);
    return shot;
  });
  const box = composer();
  if (box) {
    const text = describePicks(picked, panel.address.value);
    box.value = box.value.trim() ? `${box.value.replace(/\s+$/, '')}\n\n${text}` : text;
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.focus();
  }
  invoke('pane_browser_png').then((png) => {
    if (typeof png === 'string') { whole.src = png; whole.hidden = false; }
  }, (e) => console.error('the page picture failed:', e));
  for (let i = 0; i < picked.length && i < DESIGN_MAX_SHOTS; i += 1) {
    const p = picked[i];
    try {
      const shot = await invoke('pane_design_shot', { x: p.pageX, y: p.pageY, width: p.width, height: p.height });
      if (shot && typeof shot.png === 'string') {
        items[i].src = shot.png;
        items[i].alt = `Picture of ${p.name || p.selector || 'the part'}`;
        items[i].hidden = false;
      }
    } catch (e) {
      console.error('a picked part could not be pictured:', e);
    }
  }
}

function closeRequest() {
  if (!panel) return;
  panel.request.hidden = true;
  panel.request.replaceChildren();
  const was = state.requestOpen;
  state.requestOpen = false;
  if (was && state.design) scheduleDesignPoll(DESIGN_NEXT_POLL_MS);
}

function showMuted(on) {
  state.muted = on;
  panel.mute.setAttribute('aria-pressed', String(on));
}

async function toggleMuted() {
  const on = !state.muted;
  try {
    if (state.opened) await invoke('pane_browser_muted', { muted: on });
    showMuted(on);
  } catch (e) {
    notify(errorText(e));
  }
}

// The pane's own background follows the page's: the colour of the frame it covers, so that
// no light flash shows in a dark window before a page paints.
function hexColour(css) {
  const m = /rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(css || '');
  if (!m) return null;
  return `#${m.slice(1, 4).map((n) => Number(n).toString(16).padStart(2, '0')).join('')}`;
}

function sendTheme() {
  if (!panel) return;
  const background = hexColour(getComputedStyle(panel.frame).backgroundColor);
  if (!background) return;
  const theme = document.documentElement.dataset.theme;
  const dark = theme === 'dark' || (theme !== 'light' && matchMedia('(prefers-color-scheme: dark)').matches);
  invoke('pane_browser_theme', { background, dark }).catch((e) => console.error('pane_browser_theme:', e));
}

function showTakeover(on) {
  state.paused = on;
  panel.takeover.hidden = !on;
  if (on) panel.resume.focus();
}

async function resume() {
  try {
    await invoke('pane_browser_paused', { paused: false });
    showTakeover(false);
  } catch (e) {
    notify(errorText(e));
  }
}

async function history(action) {
  if (!state.opened) return;
  try {
    await invoke('pane_browser_history', { action });
  } catch (e) {
    notify(errorText(e));
  }
}

// Colours of the picture drawn at most 64 by 64, counted until there are more than 8.
async function inspect(png) {
  if (typeof png !== 'string' || !png) throw 'no image to inspect';
  const img = new Image();
  img.src = png.startsWith('data:') ? png : `data:image/png;base64,${png}`;
  await img.decode();
  const scale = Math.min(1, INSPECT_SIDE / img.naturalWidth, INSPECT_SIDE / img.naturalHeight);
  const w = Math.max(1, Math.round(img.naturalWidth * scale));
  const h = Math.max(1, Math.round(img.naturalHeight * scale));
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(img, 0, 0, w, h);
  const data = ctx.getImageData(0, 0, w, h).data;
  const seen = new Set();
  for (let i = 0; i < data.length && seen.size <= MAX_COLOURS; i += 4) seen.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
  return { uniform: seen.size <= 1, colors: seen.size, width: img.naturalWidth, height: img.naturalHeight };
}

async function perform(action, args) {
  if (typeof action !== 'string' || !action) throw 'the browser request named no action';
  if (action === 'claim') return {};
  if (state.paused && DRIVING.has(action)) throw PAUSED_TEXT;
  if (action === 'open') {
    if (typeof args.url !== 'string' || !args.url.trim()) throw 'browser_open needs a url';
    const page = await openPage(args.url);
    return { opened: args.url.trim(), where: 'the browser pane', url: page ? page.url : '', title: page ? page.title : '' };
  }
  if (action === 'inspect') return inspect(args.png);
  if (action === 'current' && state.opened) {
    const page = await invoke('pane_browser_state');
    return { url: page.url, path: '', title: page.title };
  }
  throw cannot(action);
}

async function answer(payload) {
  if (!payload || typeof payload.id !== 'string') return;
  let reply;
  try {
    const result = await perform(payload.action, payload.args && typeof payload.args === 'object' ? payload.args : {});
    reply = { id: payload.id, ok: true, result: result === undefined ? {} : result, error: null };
  } catch (e) {
    reply = { id: payload.id, ok: false, result: null, error: errorText(e) };
  }
  invoke('browser_result', reply).catch((e) => console.error('a browser answer was not taken:', e));
}

function iconButton(label, text, onClick) {
  return el('button', { className: 'icon-button', text, attrs: { type: 'button', 'aria-label': label, title: label }, on: { click: onClick } });
}

// Builds the panel into `root` (the chat's view), with the split before it, and its toggle
// into `toolbar`.
export function buildBrowserPanel(root, toolbar) {
  const address = el('input', {
    className: 'browser-address',
    attrs: { type: 'url', 'aria-label': 'Address', placeholder: 'https://', spellcheck: 'false', autocomplete: 'off' },
  });
  const device = el('select', { className: 'browser-device', attrs: { 'aria-label': 'Device view' }, on: { change: () => follow() } });
  const designButton = el('button', {
    className: 'browser-design',
    text: 'Design',
    attrs: { type: 'button', 'aria-pressed': 'false', title: 'Point at parts of the page to ask for changes' },
    on: { click: () => setDesign(!state.design) },
  });
  const mute = el('button', {
    className: 'browser-mute',
    text: 'Mute',
    attrs: { type: 'button', 'aria-pressed': 'false', title: 'Silence the page', 'data-action': 'browser-mute' },
    on: { click: () => toggleMuted() },
  });
  const form = el('form', {
    className: 'browser-bar',
    // The field takes project paths as well as addresses, so the form does not check for a URL.
    attrs: { novalidate: '' },
    on: { submit: (ev) => { ev.preventDefault(); go(address.value).catch((e) => notify(errorText(e))); } },
  },
  iconButton('Back', '←', () => history('back')),
  iconButton('Forward', '→', () => history('forward')),
  iconButton('Reload', '↻', () => history('reload')),
  address,
  device,
  designButton,
  mute,
  Object.assign(iconButton('Close the browser', '×', () => hidePanel()), { className: 'icon-button browser-close' }));
  const resumeButton = el('button', { className: 'primary', text: 'Resume', attrs: { type: 'button' }, on: { click: () => resume() } });
  const takeover = el('div', { className: 'browser-takeover', attrs: { role: 'status', hidden: true } },
    el('span', { text: 'You have the page. The agent waits until you hand it back.' }), resumeButton);
  const frame = el('div', { className: 'browser-frame', attrs: { 'aria-label': 'Web page', role: 'region' } });
  const text = el('pre', { className: 'browser-text', attrs: { hidden: true, tabindex: '0' } });
  const request = el('div', { className: 'design-request', attrs: { role: 'region', 'aria-label': 'Picked parts', hidden: true } });
  const aside = el('aside', { className: 'browser-panel', attrs: { 'aria-label': 'Browser', hidden: true } }, form, takeover, request, frame, text);
  const toggle = el('button', {
    text: 'Browser',
    attrs: { type: 'button', 'aria-expanded': 'false', 'data-action': 'browser-panel' },
    on: { click: () => (aside.hidden ? showPanel() : hidePanel()) },
  });
  panel = { root: aside, host: root, frame, text, request, address, device, design: designButton, mute, takeover, resume: resumeButton, toggle };
  root.append(aside);
  attachPaneSplit(root, root.querySelector(':scope > .side-main'), aside, () => follow());
  toolbar.append(toggle);
  showMuted(false);
  sendTheme();
  new MutationObserver(() => sendTheme()).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => sendTheme());
  new ResizeObserver(() => follow()).observe(frame);
  window.addEventListener('resize', () => follow());
  invoke('pane_browser_devices').then((list) => {
    state.devices = Array.isArray(list) ? list : [];
    device.replaceChildren(...state.devices.map((d) => el('option', { text: d.label, attrs: { value: d.id } })));
  }, () => {});
  return aside;
}

function showPanel() {
  panel.root.hidden = false;
  panel.toggle.setAttribute('aria-expanded', 'true');
  panel.address.focus();
  follow();
}

function hidePanel() {
  setDesign(false);
  panel.root.hidden = true;
  panel.toggle.setAttribute('aria-expanded', 'false');
  panel.toggle.focus();
  follow();
}

// The panel lives on the Code side, which is built on first need: a request or preview that
// comes before then builds it, so that none is refused or dropped for a panel not built yet.
function withPanel() {
  if (!panel) sides.get('code');
  return panel;
}

// No pane outlives the page that placed it.
invoke('pane_browser_close').catch(() => {});
listen('browser-request', ({ payload }) => { withPanel(); answer(payload); });
// A bridged agent's open_preview: the chat's side comes forward with its page in the pane. The
// back end watches the pane itself, so nothing is answered.
listen('bridge-open-preview', ({ payload }) => {
  if (!withPanel() || !payload || typeof payload.url !== 'string') return;
  const chat = typeof payload.sessionId === 'string' ? chats.get(payload.sessionId) : null;
  if (chat && chat.view && chat.view.side === 'code') showSide('code');
  openPreview(payload.url);
});
listen('pane-browser-nav', ({ payload }) => {
  if (panel && typeof payload === 'string' && document.activeElement !== panel.address) panel.address.value = payload;
});
listen('pane-browser-takeover', () => {
  if (!panel) return;
  showTakeover(true);
  invoke('pane_browser_overlay', { visible: false }).catch(() => {});
});
listen('pane-browser-driving', () => {
  clearTimeout(state.releaseTimer);
  state.releaseTimer = setTimeout(() => invoke('pane_browser_release').catch(() => {}), RELEASE_AFTER_MS);
});
