// The handle between the chat and the browser pane: dragged, or moved with the arrow keys, it
// sets the pane's width; the chat keeps at least its minimum width and the pane its own. The
// width is kept for the next time the pane opens.
import { el } from '../shared/dom.js';

export const MIN_CHAT_WIDTH = 360;
const MIN_PANE_WIDTH = 288;
const KEY_STEP = 24;
const KEPT = 'brind.paneWidth';

function keptWidth() {
  try {
    const n = Number(localStorage.getItem(KEPT));
    return Number.isFinite(n) && n > 0 ? n : 0;
  } catch (_) {
    return 0;
  }
}

// `host` is the side's view (a row of the chat list, the chat column and the pane), `chat` its
// chat column and `pane` the browser panel; `moved` hears every change of the pane's width.
export function attachPaneSplit(host, chat, pane, moved = () => {}) {
  const handle = el('div', {
    className: 'pane-split',
    attrs: {
      role: 'separator',
      tabindex: '0',
      'aria-orientation': 'vertical',
      'aria-label': 'Width of the browser',
      'aria-valuemin': String(MIN_PANE_WIDTH),
      hidden: true,
    },
  });
  pane.before(handle);

  // The widest the pane may be: the host less everything else in its row and the chat's minimum.
  function widest() {
    const others = [...host.children].filter((c) => c !== pane && c !== chat && c.getClientRects().length > 0)
      .reduce((sum, c) => sum + c.getBoundingClientRect().width, 0);
    return Math.max(MIN_PANE_WIDTH, host.getBoundingClientRect().width - others - MIN_CHAT_WIDTH);
  }

  function setWidth(wanted, keep) {
    const max = widest();
    // Rounded down where the room is a fraction, which a wider pane would overrun.
    const width = Math.min(Math.floor(max), Math.round(Math.max(MIN_PANE_WIDTH, wanted)));
    pane.style.flex = `0 0 ${width}px`;
    handle.setAttribute('aria-valuemax', String(Math.round(max)));
    handle.setAttribute('aria-valuenow', String(width));
    if (keep) {
      try {
        localStorage.setItem(KEPT, String(width));
      } catch (_) {
        // The width is then only kept for this page.
      }
    }
    moved();
  }

  function shown() {
    const open = !pane.hidden;
    handle.hidden = !open;
    host.classList.toggle('with-browser', open);
    if (!open) return;
    const wanted = keptWidth() || (host.getBoundingClientRect().width - MIN_CHAT_WIDTH) * 0.5;
    setWidth(wanted, false);
  }

  handle.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    handle.setPointerCapture(ev.pointerId);
    const right = pane.getBoundingClientRect().right;
    const move = (e) => setWidth(right - e.clientX, false);
    const up = (e) => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      setWidth(right - e.clientX, true);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
  });
  handle.addEventListener('keydown', (ev) => {
    const now = pane.getBoundingClientRect().width;
    const step = { ArrowLeft: KEY_STEP, ArrowRight: -KEY_STEP, Home: Infinity, End: -Infinity }[ev.key];
    if (step === undefined) return;
    ev.preventDefault();
    setWidth(now + step, true);
  });
  new MutationObserver(shown).observe(pane, { attributes: true, attributeFilter: ['hidden'] });
  // A smaller window takes the room from the pane first.
  window.addEventListener('resize', () => { if (!pane.hidden) setWidth(pane.getBoundingClientRect().width, false); });
  shown();
  return handle;
}
