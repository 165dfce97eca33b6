// A modal dialog for every screen: it takes the focus when it opens, keeps Tab
// inside itself, closes on Escape, and gives the focus back to what opened it (or, when a
// change replaced that control, to what `returnFocus` names).
import { el } from './dom.js';
import { holdFocus } from './modal.js';

export function openDialog({ id, title, build, onClose, returnFocus }) {
  const opener = document.activeElement;
  const overlay = el('div', { className: 'overlay settings-overlay' });
  const heading = el('h2', { text: title, attrs: { id: `${id}-heading` } });
  const dialog = el('div', { className: 'dialog settings-dialog', attrs: { id, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-heading`, tabindex: '-1' } }, heading);
  let closer = null;
  let closedEarly = false;
  const close = () => {
    if (closer) closer();
    else closedEarly = true;
  };
  build(dialog, close);
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  closer = holdFocus(dialog, { opener, hide: () => overlay.remove(), onClose, returnFocus });
  if (closedEarly) closer();
  return { dialog, close };
}

// Asks a yes-or-no question; resolves to true when the user confirms.
export function askToConfirm({ id, title, text, confirmLabel, returnFocus }) {
  return new Promise((resolve) => {
    let answer = false;
    openDialog({
      id,
      title,
      returnFocus,
      onClose: () => resolve(answer),
      build: (dialog, close) => {
        dialog.append(
          el('p', { text }),
          el('div', { className: 'dialog-buttons' },
            el('button', { text: 'Cancel', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } }),
            el('button', {
              className: 'deny',
              text: confirmLabel,
              attrs: { type: 'button', 'data-answer': 'confirm' },
              on: { click: () => { answer = true; close(); } },
            })));
      },
    });
  });
}
