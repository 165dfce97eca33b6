// A dialog that holds the keyboard while it is open: it takes the focus, keeps Tab inside
// itself (a focus that gets out anyway, by a Tab the key handler did not see or a click
// outside, comes back), closes on Escape, and gives the focus back to what opened it (or, when
// a change replaced that control, to what `returnFocus` names).
const FOCUSABLE = 'button, input, select, textarea, [href], [tabindex]:not([tabindex="-1"])';

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((n) => !n.disabled && !n.hidden && n.getClientRects().length > 0);
}

// Shows `dialog` (unhides it) and answers the function that closes it: `hide` takes it off
// the screen (by default it is hidden again), then `onClose` runs, once, however it closed.
export function holdFocus(dialog, { first = null, opener = document.activeElement, hide = null, onClose = null, returnFocus = null } = {}) {
  let closed = false;
  let lastInside = null;
  function onKey(ev) {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      return;
    }
    if (ev.key !== 'Tab') return;
    const list = focusables(dialog);
    if (!list.length) {
      ev.preventDefault();
      return;
    }
    const head = list[0];
    const last = list[list.length - 1];
    if (ev.shiftKey && (document.activeElement === head || !dialog.contains(document.activeElement))) {
      ev.preventDefault();
      last.focus();
    } else if (!ev.shiftKey && (document.activeElement === last || !dialog.contains(document.activeElement))) {
      ev.preventDefault();
      head.focus();
    }
  }
  function onFocusIn(ev) {
    if (dialog.contains(ev.target)) {
      lastInside = ev.target;
      return;
    }
    const list = focusables(dialog);
    if (!list.length) {
      dialog.focus();
      return;
    }
    (lastInside === list[0] ? list[list.length - 1] : list[0]).focus();
  }
  function close() {
    if (closed) return;
    closed = true;
    document.removeEventListener('keydown', onKey, true);
    document.removeEventListener('focusin', onFocusIn, true);
    if (hide) hide();
    else dialog.hidden = true;
    if (onClose) onClose();
    const back = opener && opener.isConnected ? opener : returnFocus ? returnFocus() : null;
    if (back && typeof back.focus === 'function') back.focus();
  }
  dialog.hidden = false;
  document.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocusIn, true);
  const target = first || focusables(dialog)[0] || dialog;
  target.focus();
  return close;
}
