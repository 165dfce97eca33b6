// A modal dialog for the settings screens: it takes the focus when it opens, keeps Tab
// inside itself, closes on Escape, and gives the focus back to what opened it (or, when a
// change replaced that control, to what `returnFocus` names).
import { el } from '../shared/dom.js';

const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

export function openDialog({ id, title, build, onClose, returnFocus }) {
  const opener = document.activeElement;
  const overlay = el('div', { className: 'overlay settings-overlay' });
  const heading = el('h2', { text: title, attrs: { id: `${id}-heading` } });
  const dialog = el('div', { className: 'dialog settings-dialog', attrs: { id, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': `${id}-heading`, tabindex: '-1' } }, heading);
  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    overlay.remove();
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('focusin', onFocusIn, true);
    if (onClose) onClose();
    const back = opener && opener.isConnected ? opener : returnFocus ? returnFocus() : null;
    if (back && typeof back.focus === 'function') back.focus();
  };
  function focusables() {
    return [...dialog.querySelectorAll(FOCUSABLE)].filter((n) => !n.disabled && !n.hidden && n.offsetParent !== null);
  }
  function onKey(ev) {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      return;
    }
    if (ev.key !== 'Tab') return;
    const list = focusables();
    if (!list.length) {
      ev.preventDefault();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    if (ev.shiftKey && (document.activeElement === first || !dialog.contains(document.activeElement))) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (document.activeElement === last || !dialog.contains(document.activeElement))) {
      ev.preventDefault();
      first.focus();
    }
  }
  // Wherever else the focus lands while the dialog is open (a Tab the key handler did not
  // see, a click outside), it comes back: to the far end from where it left.
  let lastInside = null;
  function onFocusIn(ev) {
    if (dialog.contains(ev.target)) {
      lastInside = ev.target;
      return;
    }
    const list = focusables();
    if (!list.length) return dialog.focus();
    (lastInside === list[0] ? list[list.length - 1] : list[0]).focus();
  }
  build(dialog, close);
  overlay.appendChild(dialog);
  document.body.appendChild(overlay);
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocusIn, true);
  const first = focusables()[0];
  (first || dialog).focus();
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
