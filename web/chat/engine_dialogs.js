// Questions from extensions inside the delegation engine (`pi-ui-request` events): one card
// each in the chat of the event's session, answered through pi_ui_response. Escape cancels,
// and a card with a time limit cancels itself when it runs out, as the engine would.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear } from '../shared/dom.js';
import { chats, visibleChat } from './sessions.js';

const FALLBACK_TITLE = 'A question from the running task';

function text(v) {
  return typeof v === 'string' ? v : '';
}

// The card for one request; `place(card)` puts it into the chat.
export function buildEngineDialog(payload) {
  const card = el('div', {
    className: 'engine-dialog ask',
    attrs: { role: 'group', 'aria-label': 'A question from the running task', tabindex: '-1' },
    dataset: { dialogId: payload.id, method: text(payload.method), segment: '' },
  });
  let finished = false;
  let timer = null;

  async function answer(reply, summary) {
    if (finished) return;
    finished = true;
    if (timer) clearTimeout(timer);
    for (const c of card.querySelectorAll('button, input, textarea')) c.disabled = true;
    try {
      await invoke('pi_ui_response', { id: payload.id, answer: reply });
    } catch (e) {
      console.error('pi_ui_response failed:', e);
    }
    clear(card).appendChild(el('div', { className: 'ask-done', text: summary }));
  }
  const cancel = () => answer({ cancelled: true }, 'Dismissed.');

  const button = (label, onClick, primary = false) =>
    el('button', { className: primary ? 'primary' : '', text: label, attrs: { type: 'button', 'data-answer': label }, on: { click: onClick } });

  const method = text(payload.method);
  const parts = [el('div', { className: 'ask-heading', text: text(payload.title) || FALLBACK_TITLE })];
  if (method !== 'select' && text(payload.message)) parts.push(el('div', { className: 'question-text', text: payload.message }));
  if (method === 'select') {
    const options = Array.isArray(payload.options) ? payload.options.filter((o) => typeof o === 'string') : [];
    parts.push(el('div', { className: 'options' },
      options.map((o) => el('button', { className: 'option', text: o, attrs: { type: 'button', 'data-option': o }, on: { click: () => answer({ value: o }, `You chose: ${o}`) } })),
      button('Skip', cancel)));
  } else if (method === 'confirm') {
    parts.push(el('div', { className: 'row' },
      button('No', () => answer({ confirmed: false }, 'You answered: No')),
      button('Yes', () => answer({ confirmed: true }, 'You answered: Yes'), true)));
  } else if (method === 'editor') {
    const area = el('textarea', { className: 'ask-text', attrs: { rows: '6', 'aria-label': text(payload.title) || FALLBACK_TITLE } });
    area.value = text(payload.prefill);
    parts.push(area, el('div', { className: 'row' },
      button('Cancel', cancel),
      button('Save', () => answer({ value: area.value }, 'Saved.'), true)));
  } else {
    const field = el('input', { className: 'ask-text', attrs: { type: 'text', placeholder: text(payload.placeholder), 'aria-label': text(payload.title) || FALLBACK_TITLE } });
    field.value = text(payload.prefill);
    const send = () => answer({ value: field.value }, `You answered: ${field.value}`);
    field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); send(); } });
    parts.push(field, el('div', { className: 'row' }, button('Cancel', cancel), button('Send', send, true)));
  }
  card.append(...parts);
  card.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      cancel();
    }
  });
  if (Number.isFinite(payload.timeoutMs) && payload.timeoutMs > 0)
    timer = setTimeout(() => answer({ cancelled: true }, 'No answer in time.'), payload.timeoutMs);
  return card;
}

listen('pi-ui-request', ({ payload }) => {
  if (!payload || typeof payload !== 'object' || typeof payload.id !== 'string') return;
  const session = typeof payload.sessionId === 'string' ? payload.sessionId : '';
  const chat = chats.get(session) || visibleChat();
  const card = buildEngineDialog(payload);
  if (!chat) {
    // No chat to show it in: the engine is not kept waiting.
    invoke('pi_ui_response', { id: payload.id, answer: { cancelled: true } }).catch((e) => console.error('pi_ui_response failed:', e));
    return;
  }
  (chat.turn && !chat.turn.ended ? chat.turn.body : chat.log).appendChild(card);
  chat.stickToBottom();
  const focusable = card.querySelector('input, textarea, button');
  if (focusable) focusable.focus();
});
