// Questions that a task run by the delegation engine asks the user (`pi-ui-request` events):
// each is a card in the chat of its session, answered once with pi_ui_response. A choice
// shows one button per option and "Skip"; a yes-or-no question "No" and "Yes"; a text to
// edit a text area with "Cancel" and "Save"; anything else a one-line field with "Cancel" and
// "Send". Escape cancels, and a request with a time limit cancels itself when it runs out.
import { invoke, listen } from '../bridge.js';
import { el } from '../dom.js';
import { chats, visibleChat } from '../sessions.js';

const FALLBACK_TITLE = 'A question from the running task';

function texts(v) {
  return Array.isArray(v) ? v.filter((o) => typeof o === 'string') : [];
}

function button(text, onClick, primary = false) {
  return el('button', { className: primary ? 'primary' : '', text, attrs: { type: 'button' }, on: { click: onClick } });
}

// The card for one request; `send(answer)` is called at most once.
export function buildEngineDialog(p, send) {
  const method = typeof p.method === 'string' ? p.method : 'input';
  const title = typeof p.title === 'string' && p.title ? p.title : FALLBACK_TITLE;
  const message = typeof p.message === 'string' && p.message && method !== 'select' ? el('p', { text: p.message }) : null;
  const heading = el('div', { className: 'engine-dialog-title', text: title, attrs: { id: `engine-${p.id}` } });
  const card = el('div', {
    className: 'ask engine-dialog',
    attrs: { role: 'group', 'aria-labelledby': heading.id },
    dataset: { engineDialog: p.id, method, segment: '' },
  });
  let timer = 0;
  let done = false;
  const answer = (a) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    for (const b of card.querySelectorAll('button, input, textarea')) b.disabled = true;
    card.classList.add('answered');
    send(a);
  };
  const cancel = () => answer({ cancelled: true });
  let body;
  let first = null;
  if (method === 'select') {
    const options = texts(p.options).map((o) => button(o, () => answer({ value: o })));
    body = el('div', { className: 'row' }, options, button('Skip', cancel));
    first = options[0] || null;
  } else if (method === 'confirm') {
    const yes = button('Yes', () => answer({ confirmed: true }), true);
    body = el('div', { className: 'row' }, button('No', () => answer({ confirmed: false })), yes);
    first = yes;
  } else if (method === 'editor') {
    const area = el('textarea', { attrs: { rows: '6', 'aria-labelledby': heading.id } });
    area.value = typeof p.prefill === 'string' ? p.prefill : '';
    body = el('div', {}, area, el('div', { className: 'row' }, button('Cancel', cancel), button('Save', () => answer({ value: area.value }), true)));
    first = area;
  } else {
    const field = el('input', { attrs: { type: 'text', 'aria-labelledby': heading.id, placeholder: typeof p.placeholder === 'string' ? p.placeholder : '' } });
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.isComposing) {
        ev.preventDefault();
        answer({ value: field.value });
      }
    });
    body = el('div', { className: 'row' }, field, button('Cancel', cancel), button('Send', () => answer({ value: field.value }), true));
    first = field;
  }
  card.append(heading, message, body);
  card.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape') return;
    ev.preventDefault();
    ev.stopPropagation();
    cancel();
  });
  if (Number.isFinite(p.timeoutMs) && p.timeoutMs > 0) timer = setTimeout(cancel, p.timeoutMs);
  card.focusFirst = () => first && first.focus();
  return card;
}

function chatFor(sessionId) {
  return chats.get(sessionId) || visibleChat();
}

listen('pi-ui-request', ({ payload }) => {
  if (!payload || typeof payload.id !== 'string') return;
  const sessionId = typeof payload.sessionId === 'string' ? payload.sessionId : '';
  const chat = chatFor(sessionId);
  const card = buildEngineDialog(payload, (answer) => {
    invoke('pi_ui_response', { id: payload.id, answer }).catch((e) => console.error('pi_ui_response failed:', e));
  });
  if (!chat) return;
  const turn = chat.turn && !chat.turn.ended ? chat.turn : null;
  (turn ? turn.body : chat.log).appendChild(card);
  if (chat.stickToBottom) chat.stickToBottom();
  card.focusFirst();
});
