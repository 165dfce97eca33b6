// A live view of what the agent sees, on the code side beside the phone preview: a chooser of
// the screens and windows the desktop offers, and the preview window; while the view is open
// one frame of the chosen source is asked for at a time, and none once it closes.
import { invoke } from '../shared/bridge.js';
import { el, errorText } from '../shared/dom.js';

const PREVIEW_SOURCE = 'app:preview';
const FRAME_GAP_MS = 200; // between one answer and the next request
const MAX_WIDTH = 1280;

function rectOf(node) {
  const r = node.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height };
}

// The preview window's frame: the browser panel (the whole page while it is closed), with the
// native pane's area, which a picture of the page does not hold, as the stage.
function previewArgs() {
  const panel = document.querySelector('.browser-panel');
  const open = panel && !panel.hidden;
  const stage = open ? panel.querySelector('.browser-frame') : null;
  return {
    rect: open ? rectOf(panel) : { x: 0, y: 0, width: innerWidth, height: innerHeight },
    viewport: { width: innerWidth, height: innerHeight },
    stage: stage ? rectOf(stage) : null,
    maxWidth: MAX_WIDTH,
  };
}

class ScreenViewer {
  constructor() {
    this.open = false;
    this.turn = 0; // numbers each opening, so a frame of an earlier one is dropped
    this.timer = null;
    this.button = el('button', {
      text: 'Screens',
      attrs: { type: 'button', 'data-action': 'screen-viewer', 'aria-expanded': 'false', 'aria-controls': 'screen-viewer' },
      on: { click: () => this.setOpen(!this.open) },
    });
    this.chooser = el('select', { className: 'screen-source', attrs: { 'aria-label': 'What to show' }, on: { change: () => this.restart() } });
    this.image = el('img', { className: 'screen-frame', attrs: { alt: 'The chosen screen', hidden: true } });
    this.error = el('div', { className: 'screen-error', attrs: { role: 'alert' } });
    this.panel = el('section', { className: 'screen-viewer', attrs: { id: 'screen-viewer', hidden: true, 'aria-label': 'Screens' } },
      el('div', { className: 'screen-controls' }, this.chooser,
        el('button', { text: 'Refresh list', attrs: { type: 'button', 'data-action': 'screen-sources' }, on: { click: () => this.fill() } })),
      this.error, this.image);
  }

  setOpen(open) {
    this.open = open;
    this.panel.hidden = !open;
    this.button.setAttribute('aria-expanded', String(open));
    this.turn += 1;
    clearTimeout(this.timer);
    if (open) this.fill();
  }

  async fill() {
    const turn = this.turn;
    const kept = this.chooser.value;
    let list = [];
    try {
      list = await invoke('screen_sources');
    } catch (e) {
      this.error.textContent = errorText(e);
    }
    if (turn !== this.turn) return;
    const options = (Array.isArray(list) ? list : []).map((s) => el('option', { text: s.label, attrs: { value: s.id } }));
    options.push(el('option', { text: 'Preview window', attrs: { value: PREVIEW_SOURCE } }));
    this.chooser.replaceChildren(...options);
    if (kept && [...this.chooser.options].some((o) => o.value === kept)) this.chooser.value = kept;
    this.restart();
  }

  restart() {
    if (!this.open) return;
    this.turn += 1;
    clearTimeout(this.timer);
    this.next(this.turn);
  }

  // One request in flight: the next is asked for only after this one is answered.
  async next(turn) {
    const source = this.chooser.value;
    let frame = null;
    try {
      frame = source === PREVIEW_SOURCE
        ? await invoke('preview_shot', previewArgs())
        : await invoke('screen_frame', { source, maxWidth: MAX_WIDTH });
    } catch (e) {
      if (turn === this.turn) this.error.textContent = errorText(e);
    }
    if (turn !== this.turn || !this.open) return;
    if (frame && typeof frame.data === 'string') {
      this.error.textContent = '';
      this.image.src = frame.data;
      this.image.dataset.source = frame.source;
      this.image.dataset.width = String(frame.width);
      this.image.dataset.height = String(frame.height);
      this.image.alt = frame.label || 'The chosen screen';
      this.image.hidden = false;
    }
    this.timer = setTimeout(() => this.next(turn), FRAME_GAP_MS);
  }
}

// The control of the code side: its button for the toolbar and its panel under it.
export function buildScreenViewer(view) {
  const viewer = new ScreenViewer();
  view.screenViewer = viewer;
  return viewer;
}
