// The picture editor: a picture file opened over the page, an object in it selected (by
// clicks, as the main subject, by a description, or drawn by hand), then erased or changed as
// a sentence says. Every edit writes a new file beside the last one and the editor goes on
// with it; the user's file is never written. The selection travels as a mask: a black picture
// of the picture's size with the selected area white.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { holdFocus } from '../shared/modal.js';

const TOOLS = [
  ['sam2', 'Click on it'],
  ['subject', 'Main subject'],
  ['describe', 'Describe it'],
  ['draw', 'Draw round it'],
];
const BRUSH = 0.02; // of the picture's longer side

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject('the picture could not be drawn');
    img.src = src;
  });
}

function baseName(path) {
  return String(path).split('/').pop() || String(path);
}

class PictureEditor {
  constructor() {
    this.path = '';
    this.points = [];
    this.hasMask = false;
    this.busy = false;
    this.picture = el('img', { className: 'editor-picture', attrs: { alt: '' } });
    this.overlay = el('canvas', { className: 'editor-overlay', attrs: { 'aria-hidden': 'true' } });
    this.mask = document.createElement('canvas');
    this.stage = el('div', { className: 'editor-stage' }, this.picture, this.overlay);
    this.status = el('div', { className: 'editor-status', attrs: { role: 'status', 'aria-live': 'polite' } });
    this.title = el('h2', { attrs: { id: 'picture-editor-title' }, text: 'Edit picture' });
    this.tool = el('select', { attrs: { 'aria-label': 'How to select', 'data-field': 'select-tool' }, on: { change: () => this.toolChanged() } },
      TOOLS.map(([value, label]) => el('option', { text: label, attrs: { value } })));
    this.describe = el('input', { attrs: { type: 'text', 'aria-label': 'What to select', placeholder: 'the red car', hidden: true, 'data-field': 'select-text' } });
    this.selectButton = el('button', { text: 'Select', attrs: { type: 'button', 'data-action': 'picture-select' }, on: { click: () => this.select() } });
    this.clearButton = el('button', { text: 'Clear selection', attrs: { type: 'button', 'data-action': 'picture-clear' }, on: { click: () => this.clearMask() } });
    this.prompt = el('input', { attrs: { type: 'text', 'aria-label': 'What should change', placeholder: 'make it blue', 'data-field': 'edit-prompt' } });
    this.eraseButton = el('button', { text: 'Erase', attrs: { type: 'button', 'data-action': 'picture-erase' }, on: { click: () => this.erase() } });
    this.changeButton = el('button', { className: 'primary', text: 'Change', attrs: { type: 'button', 'data-action': 'picture-edit' }, on: { click: () => this.edit() } });
    this.model = el('select', { attrs: { 'aria-label': 'Studio model', 'data-field': 'studio-model' }, on: { change: () => this.pickModel() } });
    this.versions = el('ol', { className: 'editor-versions', attrs: { 'aria-label': 'Versions' } });
    this.closeButton = el('button', { text: 'Close', attrs: { type: 'button', 'data-action': 'picture-close' }, on: { click: () => this.close() } });
    this.element = el('div', { className: 'overlay picture-editor-overlay', attrs: { hidden: true } },
      el('div', { className: 'dialog picture-editor', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'picture-editor-title' } },
        el('div', { className: 'editor-head' }, this.title, this.closeButton),
        this.stage,
        el('div', { className: 'editor-row' }, this.tool, this.describe, this.selectButton, this.clearButton),
        el('div', { className: 'editor-row' }, this.prompt, this.changeButton, this.eraseButton),
        el('div', { className: 'editor-row' }, el('label', {}, 'Studio model ', this.model)),
        this.versions, this.status));
    this.stage.addEventListener('pointerdown', (ev) => this.pointerDown(ev));
    this.prompt.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') {
        ev.preventDefault();
        this.edit();
      }
    });
    document.body.appendChild(this.element);
    this.closer = null;
  }

  async open(path) {
    if (!this.closer) this.closer = holdFocus(this.element, { first: this.closeButton, onClose: () => { this.closer = null; } });
    clear(this.versions);
    this.fillModels();
    await this.show(path);
  }

  close() {
    if (this.closer) this.closer();
  }

  say(text, error = false) {
    this.status.textContent = text;
    this.status.classList.toggle('error', error);
  }

  setBusy(on) {
    this.busy = on;
    for (const b of [this.selectButton, this.eraseButton, this.changeButton]) b.disabled = on;
    this.stage.setAttribute('aria-busy', String(on));
  }

  // The picture at `path`, whole, and a fresh selection the size of it.
  async show(path, keepMask = false) {
    this.path = path;
    this.title.textContent = `Edit picture: ${baseName(path)}`;
    this.picture.alt = `Picture ${baseName(path)}`;
    this.say('Opening the picture…');
    try {
      const url = await invoke('read_image_data_url', { path });
      const img = await loadImage(url);
      this.picture.src = url;
      const sameSize = this.mask.width === img.naturalWidth && this.mask.height === img.naturalHeight;
      this.overlay.width = img.naturalWidth;
      this.overlay.height = img.naturalHeight;
      if (!keepMask || !sameSize) {
        this.mask.width = img.naturalWidth;
        this.mask.height = img.naturalHeight;
        this.clearMask();
      } else {
        this.paintOverlay();
      }
      this.addVersion(path);
      this.say(`${img.naturalWidth} × ${img.naturalHeight}. Select an object, then erase or change it.`);
    } catch (e) {
      this.say(`The picture could not be opened: ${errorText(e)}`, true);
    }
  }

  addVersion(path) {
    if ([...this.versions.children].some((li) => li.dataset.path === path)) return;
    const thumb = el('img', { attrs: { alt: baseName(path) } });
    const li = el('li', { dataset: { path } }, el('button', {
      className: 'quiet',
      attrs: { type: 'button', title: path, 'aria-label': `Go back to ${baseName(path)}` },
      on: { click: () => this.show(path) },
    }, thumb));
    this.versions.appendChild(li);
    invoke('read_image_preview', { path }).then((url) => { thumb.src = url; }, () => { thumb.replaceWith(baseName(path)); });
  }

  toolChanged() {
    const t = this.tool.value;
    this.describe.hidden = t !== 'describe';
    this.selectButton.hidden = t === 'draw' || t === 'sam2';
    this.points = [];
    if (t === 'describe') this.describe.focus();
  }

  clearMask() {
    const ctx = this.mask.getContext('2d');
    ctx.fillStyle = '#000';
    ctx.fillRect(0, 0, this.mask.width, this.mask.height);
    this.points = [];
    this.hasMask = false;
    this.paintOverlay();
  }

  // The selection drawn over the picture in the accent colour.
  paintOverlay() {
    const ctx = this.overlay.getContext('2d');
    ctx.clearRect(0, 0, this.overlay.width, this.overlay.height);
    if (!this.hasMask) return;
    ctx.globalCompositeOperation = 'source-over';
    ctx.drawImage(this.mask, 0, 0);
    // White becomes the tint, black clear.
    const data = ctx.getImageData(0, 0, this.overlay.width, this.overlay.height);
    const tint = getComputedStyle(this.stage).getPropertyValue('--editor-tint').trim() || getComputedStyle(this.stage).color;
    const probe = document.createElement('canvas').getContext('2d');
    probe.fillStyle = tint;
    probe.fillRect(0, 0, 1, 1);
    const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
    for (let i = 0; i < data.data.length; i += 4) {
      const on = data.data[i] >= 128;
      data.data[i] = r;
      data.data[i + 1] = g;
      data.data[i + 2] = b;
      data.data[i + 3] = on ? 110 : 0;
    }
    ctx.putImageData(data, 0, 0);
  }

  // Where on the picture an event is, as fractions of its width and height.
  where(ev) {
    const r = this.picture.getBoundingClientRect();
    return { x: Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width)), y: Math.min(1, Math.max(0, (ev.clientY - r.top) / r.height)) };
  }

  pointerDown(ev) {
    if (this.busy || !this.mask.width) return;
    const t = this.tool.value;
    if (t === 'sam2') {
      // A click marks the object; with Shift it marks a place to leave out.
      this.points.push({ ...this.where(ev), keep: !ev.shiftKey });
      this.select();
      return;
    }
    if (t !== 'draw') return;
    ev.preventDefault();
    this.stage.setPointerCapture(ev.pointerId);
    const ctx = this.mask.getContext('2d');
    ctx.fillStyle = '#fff';
    const radius = Math.max(2, BRUSH * Math.max(this.mask.width, this.mask.height));
    const dab = (e) => {
      const p = this.where(e);
      ctx.beginPath();
      ctx.arc(p.x * this.mask.width, p.y * this.mask.height, radius, 0, Math.PI * 2);
      ctx.fill();
      this.hasMask = true;
      this.paintOverlay();
    };
    dab(ev);
    const up = () => {
      this.stage.removeEventListener('pointermove', dab);
      this.stage.removeEventListener('pointerup', up);
    };
    this.stage.addEventListener('pointermove', dab);
    this.stage.addEventListener('pointerup', up);
  }

  async select() {
    const tool = this.tool.value;
    if (tool === 'draw') return;
    this.setBusy(true);
    this.say('Selecting…');
    try {
      const args = { path: this.path, points: tool === 'sam2' ? this.points : [], tool };
      if (tool === 'describe') args.text = this.describe.value;
      const url = await invoke('image_select', args);
      const img = await loadImage(url);
      const ctx = this.mask.getContext('2d');
      ctx.drawImage(img, 0, 0, this.mask.width, this.mask.height);
      this.hasMask = true;
      this.paintOverlay();
      this.say('Selected. Erase it, or say what should change.');
    } catch (e) {
      if (tool === 'sam2') this.points.pop();
      this.say(errorText(e), true);
    } finally {
      this.setBusy(false);
    }
  }

  maskUrl() {
    return this.mask.toDataURL('image/png');
  }

  // An erase or an edit of the selection: the new file it answers is shown next.
  async changeSelection(doing, call) {
    if (!this.hasMask) {
      this.say('select an object first', true);
      return;
    }
    this.setBusy(true);
    this.say(doing);
    try {
      await call();
    } catch (e) {
      this.say(errorText(e), true);
    } finally {
      this.setBusy(false);
    }
  }

  erase() {
    return this.changeSelection('Erasing…', async () => {
      const made = await invoke('image_erase', { path: this.path, mask: this.maskUrl() });
      await this.show(made);
    });
  }

  edit() {
    return this.changeSelection('Changing…', async () => {
      const made = await invoke('image_edit', { path: this.path, mask: this.maskUrl(), prompt: this.prompt.value });
      // A whole new picture no longer fits the old selection; a changed area still does.
      await this.show(made.path, made.whole !== true);
    });
  }

  async fillModels() {
    let rows = [];
    try {
      rows = await invoke('studio_models');
    } catch (_) {
      rows = [];
    }
    const picked = this.model.value;
    clear(this.model).appendChild(el('option', { text: 'Default', attrs: { value: '' } }));
    for (const m of Array.isArray(rows) ? rows : []) {
      if (!m || typeof m.id !== 'string') continue;
      const name = typeof m.name === 'string' && m.name ? m.name : m.id;
      const label = typeof m.label === 'string' && m.label ? ` (${m.label})` : '';
      this.model.appendChild(el('option', { text: `${name}${label} · ${m.kind}`, attrs: { value: m.id } }));
    }
    this.model.value = picked;
    if (this.model.value !== picked) this.model.value = '';
  }

  pickModel() {
    invoke('pick_studio_model', { id: this.model.value || null }).catch((e) => this.say(errorText(e), true));
  }
}

let editor = null;

export function openPictureEditor(path) {
  if (!editor) editor = new PictureEditor();
  editor.toolChanged();
  return editor.open(path);
}
