// Full power on the page: its state as the back end last gave it (`full_control_status`),
// the one way to turn it on (`full_control_enable`, which checks what the desktop can give
// and on Wayland runs the desktop's set-up) and off (`full_control_disable`), the marker
// that says it is on, and the card of the code side. When the top-level agent calls
// request_full_power, the card asks the user to let it drive the whole desktop and shows
// why, in the model's words. Its button turns full power on; once that worked, the card
// shows how to stop the agent and the page sends a message on the same chat that says so and
// repeats the user's last request, so the work carries on without the user typing it again.
// A failed switch stays on the card as one line next to the button, and nothing is sent.
import { invoke, listen } from '../shared/bridge.js';
import { el, errorText, oneLine } from '../shared/dom.js';
import { argsObject } from './tool_cards.js';
import { chats, sides, showSide } from './sessions.js';

// The status as last read; null until the first answer.
export const fullControl = { status: null };
const fullControlListeners = new Set();

// `fn` hears every new status, and the current one at once when there is one.
export function onFullControlChange(fn) {
  fullControlListeners.add(fn);
  if (fullControl.status) fn(fullControl.status);
}

export async function refreshFullControl() {
  try {
    fullControl.status = await invoke('full_control_status', {});
  } catch (e) {
    console.error('could not read the full-power state:', errorText(e));
    return fullControl.status;
  }
  for (const fn of fullControlListeners) fn(fullControl.status);
  return fullControl.status;
}

// The answer of the back end: {status: "on", message: the notice that names the stop key}
// or {status: "error", message: what the desktop lacks}; a failed command throws its error.
// Either way the state is read again.
export async function enableFullControl() {
  try {
    return await invoke('full_control_enable', {});
  } finally {
    await refreshFullControl();
  }
}

export async function disableFullControl() {
  try {
    return await invoke('full_control_disable', {});
  } finally {
    await refreshFullControl();
  }
}

// The answer's message on one line; '' when it has none.
export function answerLine(answer) {
  return answer && typeof answer.message === 'string' ? oneLine(answer.message) : '';
}

// The key that stops the agent: the desktop's stop shortcut on Wayland, Escape elsewhere.
export function stopKeyText(status) {
  const key = status && typeof status.stopKey === 'string' ? status.stopKey.trim() : '';
  return key || 'Esc';
}

// The user took the desktop back (Escape, the stop shortcut, or the Stop of the frame or of
// the Stop window): the back end says so before it stops every run, so each turn running now
// ends saying who stopped it.
export const TAKEN_BACK_EVENT = 'desktop_taken_back';
const takenBack = new WeakMap();  // chat -> the turn that was running when the user took over
listen(TAKEN_BACK_EVENT, () => {
  for (const chat of chats.values()) if (chat.running && chat.turn) takenBack.set(chat, chat.turn);
});

// The line under a stopped turn.
export function stoppedLine(chat, elapsed) {
  const mine = takenBack.get(chat) === chat.turn;
  takenBack.delete(chat);
  return mine ? `You took the desktop back, so the agent stopped after ${elapsed}.` : `Stopped after ${elapsed}.`;
}

export const FULL_CONTROL_SCREEN = 'computer';

// The Settings screen that holds the switch, with the switch focused.
export function openFullControlSettings() {
  showSide('settings');
  const nav = document.getElementById(`settings-nav-${FULL_CONTROL_SCREEN}`);
  if (nav) nav.click();
  const control = document.getElementById('full-control');
  if (control) control.focus();
}

// The mark that full power is on, with the stop key; it opens the setting. `where` tells the
// tab bar's from the code toolbar's.
export function fullControlMarker(where) {
  const label = el('span', { className: 'full-control-marker-text' });
  const marker = el('button', {
    className: 'full-control-marker',
    attrs: { type: 'button', hidden: true, 'data-action': 'open-full-control', 'data-where': where },
    on: { click: () => openFullControlSettings() },
  }, el('span', { className: 'full-control-marker-dot', attrs: { 'aria-hidden': 'true' } }), label);
  onFullControlChange((status) => {
    const on = !!status && status.enabled === true;
    marker.hidden = !on;
    const key = stopKeyText(status);
    label.textContent = `Full power on · ${key} stops it`;
    marker.setAttribute('aria-label', `Full power is on: press ${key} to stop the AI. Open its setting`);
  });
  return marker;
}

export const FULL_POWER_TOOL = 'request_full_power';
export const DEFAULT_REASON = 'work outside the software';

// The reason as the tool reads it: a string trimmed of white space, else the default.
export function fullPowerReason(args) {
  const a = argsObject(args);
  const reason = typeof a.reason === 'string' ? a.reason.trim() : '';
  return reason || DEFAULT_REASON;
}

// Whether a tool_call event is the top-level agent's own request (a helper's nested call
// carries a depth and the id of its parent).
export function isTopLevelRequest(p) {
  if (!p || typeof p.name !== 'string' || p.name.trim() !== FULL_POWER_TOOL) return false;
  const depth = Number(p.depth);
  return !(Number.isFinite(depth) && depth > 0) && (p.parentId === undefined || p.parentId === null || p.parentId === '');
}

// The message sent once full power is on.
export function carryOnMessage(lastRequest) {
  const request = typeof lastRequest === 'string' ? lastRequest.trim() : '';
  return request
    ? `Full power is on now. Carry on with my last request: ${request}`
    : 'Full power is on now. Carry on with my last request.';
}

// What the user asked in the turn that made the call: its prompt and the steering it took in.
function requestOf(turn) {
  if (!turn) return '';
  return [turn.prompt, ...(Array.isArray(turn.steered) ? turn.steered : [])].filter((t) => typeof t === 'string' && t.trim()).join('\n\n');
}

class FullPowerCard {
  constructor() {
    this.chat = null;
    this.request = '';
    this.busy = false;
    this.reason = el('p', { className: 'full-power-reason' });
    this.error = el('span', { className: 'full-power-error', attrs: { role: 'alert' } });
    // Once on: how to stop the agent, as the back end words it for this desktop.
    this.notice = el('p', { className: 'full-power-notice', attrs: { role: 'status', hidden: true } });
    this.enableButton = el('button', {
      className: 'primary', text: 'Turn on full power',
      attrs: { type: 'button', 'data-action': 'full-power-enable' }, on: { click: () => this.enable() },
    });
    this.dismissButton = el('button', {
      text: 'Not now', attrs: { type: 'button', 'data-action': 'full-power-dismiss' }, on: { click: () => this.close() },
    });
    this.element = el('section', {
      className: 'full-power', attrs: { 'aria-labelledby': 'full-power-title', hidden: true },
      on: { keydown: (ev) => this.key(ev) },
    },
    el('h2', { className: 'full-power-title', text: 'The agent needs full power', attrs: { id: 'full-power-title' } }),
    el('p', { className: 'hint', text: 'With full power the agent works on your whole desktop: your own browser with its logins, your applications and your files. It asks for it to do this:' }),
    this.reason,
    this.notice,
    el('div', { className: 'full-power-actions' }, this.enableButton, this.dismissButton, this.error));
  }

  get open() {
    return !this.element.hidden;
  }

  // A request of `chat`'s running turn; nothing changes while the card is already open.
  show(chat, args) {
    if (this.open) return;
    const view = sides.get('code');
    const main = view && view.root.querySelector('.side-main');
    if (!main) return;
    const composer = main.querySelector(':scope > .composer');
    if (this.element.parentNode !== main) main.insertBefore(this.element, composer);
    this.chat = chat;
    this.request = requestOf(chat.turn);
    this.reason.textContent = fullPowerReason(args);
    this.error.textContent = '';
    this.showNotice('');
    this.setBusy(false);
    this.element.hidden = false;
    // The settings remember that the offer was made.
    invoke('control_prompt_seen').catch((e) => console.error('could not note the full-power offer:', errorText(e)));
  }

  close() {
    if (!this.open) return;
    const hadFocus = this.element.contains(document.activeElement);
    this.element.hidden = true;
    this.chat = null;
    this.request = '';
    const view = sides.get('code');
    if (hadFocus && view) view.input.focus();
  }

  key(ev) {
    if (ev.key !== 'Escape' || ev.isComposing) return;
    ev.preventDefault();
    ev.stopPropagation();
    this.close();
  }

  // With a notice the card says full power is on and only closes; without one it asks.
  showNotice(text) {
    this.notice.textContent = text;
    this.notice.hidden = !text;
    this.enableButton.hidden = !!text;
    this.dismissButton.textContent = text ? 'OK' : 'Not now';
  }

  setBusy(busy) {
    this.busy = busy;
    this.enableButton.disabled = busy;
    this.enableButton.setAttribute('aria-busy', busy ? 'true' : 'false');
    this.enableButton.textContent = busy ? 'Turning on…' : 'Turn on full power';
  }

  async enable() {
    if (this.busy || !this.open) return;
    const chat = this.chat;
    const request = this.request;
    this.error.textContent = '';
    this.setBusy(true);
    let answer;
    try {
      answer = await enableFullControl();
    } catch (e) {
      this.setBusy(false);
      this.error.textContent = oneLine(errorText(e)) || 'Full power could not be turned on.';
      this.enableButton.focus();
      return;
    }
    this.setBusy(false);
    // Anything but "on" leaves the desktop uncontrolled: the set-up's own text (a declined
    // question, a desktop that cannot do it) stays on the card.
    if (!answer || answer.status !== 'on') {
      this.error.textContent = answerLine(answer) || 'Full power could not be turned on.';
      this.enableButton.focus();
      return;
    }
    const notice = answerLine(answer);
    if (notice) {
      this.showNotice(notice);
      this.dismissButton.focus();
    } else {
      this.close();
    }
    if (chat) chat.submit(carryOnMessage(request));
  }
}

export const fullPowerCard = new FullPowerCard();

// A tool_call event of a code-side chat: a top-level request opens the card.
export function fullPowerCall(chat, p) {
  if (chat.side === 'code' && isTopLevelRequest(p)) fullPowerCard.show(chat, p.arguments);
}
