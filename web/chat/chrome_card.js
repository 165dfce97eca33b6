// The user's own Chrome as the page sees it: one connect card for every chat that waits for
// the link, the captions a chat's Chrome work sends to the extension, and the answers to the
// extension's side panel.
import { invoke, listen } from '../shared/bridge.js';
import { el } from '../shared/dom.js';
import { activityText } from './turn_progress.js';
import { activityTarget, aimsAtChrome, argsObject } from './tool_cards.js';

// The chats that wait for the link: session id -> whether the extension was found.
const waiting = new Map();
// The last caption of each chat that worked in Chrome.
const captions = new Map();
let card = null;

function closeCard() {
  if (!card) return;
  card.remove();
  card = null;
}

function anyMissing() {
  for (const added of waiting.values()) if (added === false) return true;
  return false;
}

function button(text, className, onClick) {
  return el('button', { className, text, attrs: { type: 'button' }, on: { click: onClick } });
}

// The extension folder that comes with the program, loaded by hand in the browser, connects
// only once the user allows it here; the offer shows while it is not allowed yet.
function handLoadedOffer() {
  const note = el('span', { text: 'Loaded the extension folder that comes with BRINDLEMARSH yourself? ' });
  const allow = button('Allow that extension', 'chrome-allow', () => {
    allow.disabled = true;
    invoke('chrome_allow_extension', { allow: true }).then(() => {
      note.textContent = 'Allowed: the extension connects within a few seconds.';
      allow.remove();
    }, (e) => {
      allow.disabled = false;
      if (card) card.querySelector('.chrome-card-error').textContent = String(e);
    });
  });
  const offer = el('p', { className: 'chrome-card-hand-loaded', attrs: { hidden: '' } }, note, allow);
  invoke('chrome_allow_extension', { allow: false }).then((r) => {
    if (r && r.allowed === false) offer.hidden = false;
  }, () => {});
  return offer;
}

function showCard() {
  const store = anyMissing();
  const open = button(store ? 'Get the extension' : 'Open Chrome', 'primary chrome-open', () => {
    invoke('chrome_open', { store }).catch((e) => {
      if (card) card.querySelector('.chrome-card-error').textContent = String(e);
    });
  });
  const skip = button('Not now', 'chrome-skip', () => {
    invoke('chrome_skip', {}).catch(() => {});
  });
  const title = el('h2', { text: 'Connect your Chrome', attrs: { id: 'chrome-card-title' } });
  const body = el('p', {
    text: store
      ? 'The agent wants to work in your Chrome, and the BRINDLEMARSH extension is not installed there yet.'
      : 'The agent wants to work in your Chrome. The BRINDLEMARSH extension is installed, but the browser is closed: open it to connect.',
  });
  const fresh = el('div', {
    className: 'chrome-card',
    attrs: { role: 'dialog', 'aria-labelledby': 'chrome-card-title', 'aria-modal': 'false' },
    on: { keydown: (e) => { if (e.key === 'Escape') skip.click(); } },
  }, title, body, handLoadedOffer(), el('p', { className: 'chrome-card-error', attrs: { role: 'alert' } }),
  el('div', { className: 'chrome-card-buttons' }, open, skip));
  if (card) card.replaceWith(fresh);
  else document.body.append(fresh);
  card = fresh;
  open.focus();
}

function onNeeded(payload) {
  if (!payload || typeof payload.session_id !== 'string') return;
  if (payload.waiting === true) {
    const grew = !waiting.has(payload.session_id);
    waiting.set(payload.session_id, payload.added !== false);
    if (grew || !card) showCard();
    return;
  }
  waiting.delete(payload.session_id);
  if (waiting.size === 0) closeCard();
}

// A browser tool call that works in the user's Chrome: the extension shows its words in the
// chat's tab once the call has gone through. The call is announced before the back end screens
// it, so its words wait for its result: a refused call (an address Chrome keeps extensions out
// of, a "no" to its question) sends nothing to the extension.
const pendingCaptions = new Map();  // "sessionId\ncallId" -> caption

export function captionChromeCall(sessionId, name, args, callId) {
  if (typeof sessionId !== 'string' || typeof callId !== 'string' || !aimsAtChrome(name, args)) return;
  const a = argsObject(args);
  pendingCaptions.set(`${sessionId}\n${callId}`, activityText(name, activityTarget(name, a)));
  // A call of a stopped turn never gets its result: the oldest waiting words go first.
  if (pendingCaptions.size > 64) pendingCaptions.delete(pendingCaptions.keys().next().value);
}

export function chromeCallEnded(sessionId, callId, ok) {
  const key = `${sessionId}\n${callId}`;
  const text = pendingCaptions.get(key);
  pendingCaptions.delete(key);
  if (text === undefined || ok !== true) return;
  captions.set(sessionId, text);
  invoke('chrome_caption', { sessionId, text }).catch(() => {});
}

// The side panel asks what the chats are doing; the answer lists each chat's last caption.
function onPanel(payload) {
  if (!payload || typeof payload !== 'object' || payload.type !== 'status') return;
  const chats = [...captions].map(([sessionId, caption]) => ({ sessionId, caption }));
  invoke('chrome_panel', { message: { type: 'status', chats } }).catch(() => {});
}

listen('chrome-needed', (e) => onNeeded(e.payload));
listen('chrome-panel', (e) => onPanel(e.payload));
