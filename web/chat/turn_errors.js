// How a failed turn is shown: one line with what went wrong, what to do about it, and a
// button for each way out. The failure code of the turn's `error` event picks them.
import { el } from '../shared/dom.js';

// code -> [what to do, the ways out]; a message that already says what to do gets no hint.
const WAYS_OUT = {
  busy: ['Try again in a moment.', ['retry']],
  stalled: [null, ['retry']],
  full: ['Pick another model, or try again later.', ['retry', 'settings']],
  too_long: ['Start a new chat, or pick a model that takes a longer conversation.', ['newChat', 'settings']],
  offline: ['Check the network connection, then try again.', ['retry']],
  unknown: [null, ['retry', 'settings']],
  key_refused: ['Enter a working key for this provider in Settings.', ['settings']],
  signed_out: ['Sign in again in Settings.', ['settings']],
  no_credit: ['Add credit to that account, or choose another provider in Settings.', ['settings']],
  provider_offline: ["Check that the provider's address is right and its server is running, then try again.", ['retry', 'settings']],
  provider_error: ['Try again, or choose another model or provider in Settings.', ['retry', 'settings']],
  provider_empty: [null, ['retry']],
};
// A turn that could not start (no provider, no key, a bad argument) is usually a setting.
const NOT_STARTED = [null, ['settings', 'retry']];
// The keyring that holds the provider's key could not be asked: its text says how to set one
// up, and a provider without a key works without it.
const NO_KEYRING = ['Or choose a provider that needs no key, such as a model server on this computer, in Settings.',
  ['settings', 'retry']];
const KEYRING_FAILURE = /platform secure storage/i;

const LABELS = { retry: 'Try again', settings: 'Open settings', newChat: 'New chat' };

// An outside program's failure ends with the end of its whole error output after this line,
// which is kept behind a toggle; the quoted last lines stand above it.
const DETAILS_MARKER = '\n\nThe whole error output:\n';

const SAID_ALREADY = /\b(try again|send the message again|pick another|choose another|open settings)\b/i;

// `ways` maps 'retry', 'settings' and 'newChat' to what each button does; a way without a
// function is left out. The line stays as the record of the failure.
export function failureLine(message, code, ways) {
  const cut = typeof message === 'string' ? message.indexOf(DETAILS_MARKER) : -1;
  const details = cut >= 0 ? message.slice(cut + DETAILS_MARKER.length) : '';
  if (cut >= 0) message = message.slice(0, cut);
  const text = message && message.trim() ? message.trim() : 'The turn failed.';
  const [hint, offered] = KEYRING_FAILURE.test(text) ? NO_KEYRING
    : code === null ? NOT_STARTED : WAYS_OUT[code] || WAYS_OUT.unknown;
  const line = el('div', { className: 'error failure', attrs: { role: 'alert' }, dataset: { code: code || 'not_started' } },
    el('span', { className: 'failure-text', text: hint && !SAID_ALREADY.test(text) ? `${text} ${hint}` : text }));
  for (const way of offered) {
    const run = ways[way];
    if (typeof run !== 'function') continue;
    const button = el('button', {
      className: 'link-button',
      text: LABELS[way],
      attrs: { type: 'button', 'data-way': way },
      on: {
        click: () => {
          // Sending the message twice would run two turns.
          if (way === 'retry') button.disabled = true;
          run();
        },
      },
    });
    line.appendChild(button);
  }
  if (details) {
    line.appendChild(el('details', { className: 'failure-details' },
      el('summary', { text: 'Details' }), el('pre', { className: 'failure-output', text: details })));
  }
  return line;
}
