// The full-power card of the code side. When the top-level agent calls request_full_power,
// the card asks the user to let it drive the whole desktop and shows why, in the model's
// words. Its button turns full power on (`full_control_enable`); once that worked, the page
// sends a message on the same chat that says so and repeats the user's last request, so the
// work carries on without the user typing it again. A failed switch stays on the card as one
// line next to the button, and nothing is sent.
import { invoke } from '../shared/bridge.js';
import { el, errorText, oneLine } from '../shared/dom.js';
import { argsObject } from '../chat/tool_cards.js';
import { sides } from '../chat/sessions.js';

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
      answer = await invoke('full_control_enable', {});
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
      this.error.textContent = oneLine(answer && answer.message) || 'Full power could not be turned on.';
      this.enableButton.focus();
      return;
    }
    this.close();
    if (chat) chat.submit(carryOnMessage(request));
  }
}

export const fullPowerCard = new FullPowerCard();

// A tool_call event of a code-side chat: a top-level request opens the card.
export function fullPowerCall(chat, p) {
  if (chat.side === 'code' && isTopLevelRequest(p)) fullPowerCard.show(chat, p.arguments);
}
