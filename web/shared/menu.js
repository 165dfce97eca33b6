// A button that opens a short menu of actions below it, or above it where there is no room.
import { el, clear } from './dom.js';

// The part of the window that shows `node`: the window cut by every ancestor that clips.
function shownArea(node) {
  let top = 0;
  let bottom = innerHeight;
  for (let p = node.parentElement; p && p !== document.body; p = p.parentElement) {
    if (getComputedStyle(p).overflowY === 'visible') continue;
    const r = p.getBoundingClientRect();
    top = Math.max(top, r.top);
    bottom = Math.min(bottom, r.bottom);
  }
  return { top, bottom };
}

// A menu button: the list opens below it (above it when it would be cut off there and there
// is more room above), Escape or a choice closes it, arrows move.
export function menuButton({ label, className, items }) {
  const button = el('button', { className, text: label, attrs: { type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': 'false' } });
  const menu = el('div', { className: 'menu-popup', attrs: { role: 'menu', hidden: true } });
  const wrap = el('div', { className: 'menu-wrap' }, button, menu);
  const close = (refocus) => {
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
    document.removeEventListener('click', outside, true);
    if (refocus) button.focus();
  };
  const outside = (ev) => { if (!wrap.contains(ev.target)) close(false); };
  const open = () => {
    clear(menu);
    for (const item of items()) {
      if (!item) continue;
      menu.appendChild(el('button', {
        className: 'menu-item',
        text: item.label,
        attrs: { type: 'button', role: 'menuitem', 'data-action': item.action, disabled: item.disabled },
        on: { click: () => { close(true); item.run(); } },
      }));
    }
    menu.classList.remove('upward');
    menu.hidden = false;
    const area = shownArea(wrap);
    const b = button.getBoundingClientRect();
    const height = menu.getBoundingClientRect().height;
    if (b.bottom + height > area.bottom && b.top - area.top > area.bottom - b.bottom) menu.classList.add('upward');
    button.setAttribute('aria-expanded', 'true');
    document.addEventListener('click', outside, true);
    const first = menu.querySelector('button:not([disabled])');
    if (first) first.focus({ preventScroll: true });
  };
  button.addEventListener('click', () => (menu.hidden ? open() : close(true)));
  menu.addEventListener('keydown', (ev) => {
    const list = [...menu.querySelectorAll('button:not([disabled])')];
    const at = list.indexOf(document.activeElement);
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close(true);
    } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const next = list[(at + (ev.key === 'ArrowDown' ? 1 : list.length - 1)) % list.length];
      if (next) next.focus();
    }
  });
  return wrap;
}
