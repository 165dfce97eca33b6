// A dialog that holds the keyboard while it is open: Tab and Shift+Tab go round its own
// controls, Escape closes it, and closing gives the focus back to what opened it.
const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((e) => !e.hidden && e.getClientRects().length > 0);
}

// Opens `dialog` (shows it, focuses `first`, or its first control) and answers a function that
// closes it again. `onClose` runs once, however it closes.
export function holdFocus(dialog, { first = null, onClose = () => {} } = {}) {
  const opener = document.activeElement;
  let open = true;
  const keys = (ev) => {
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
    const at = list.indexOf(document.activeElement);
    const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
    ev.preventDefault();
    list[next].focus();
  };
  function close() {
    if (!open) return;
    open = false;
    dialog.removeEventListener('keydown', keys, true);
    dialog.hidden = true;
    onClose();
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
  }
  dialog.hidden = false;
  dialog.addEventListener('keydown', keys, true);
  const target = first || focusables(dialog)[0];
  if (target) target.focus();
  return close;
}
