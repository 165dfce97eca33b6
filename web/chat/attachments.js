// The files a message carries: the composer's Attach button, a picture pasted into the
// message, files dropped onto the composer. Each file is copied into the attachments folder
// by the back end, shown as a chip above the message until it is sent or removed, and goes
// with the next message as its Attachment record ({path, name, kind, mime, size,
// previewDataUrl}).
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, notify } from '../shared/dom.js';
import { editPictureButton, isPicturePath } from './picture_view.js';

function sizeText(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// The address through which the page shows a local picture: the file is let into the
// media scheme's scope first, and a file that cannot be (gone, not a picture) shows none.
export async function mediaAddress(path) {
  await invoke('allow_media', { path });
  return `brind-media://localhost${path.split('/').map(encodeURIComponent).join('/')}`;
}

function toBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

// The local paths of a drop that came from a file manager (text/uri-list of file: links).
export function droppedPaths(uriList) {
  const out = [];
  for (const line of String(uriList || '').split(/\r?\n/)) {
    const t = line.trim();
    if (!t || t.startsWith('#') || !t.startsWith('file://')) continue;
    try {
      const url = new URL(t);
      if (url.host && url.host !== 'localhost') continue;
      out.push(decodeURIComponent(url.pathname));
    } catch (_) {
      // not a link: skipped
    }
  }
  return out;
}

export class AttachmentTray {
  constructor() {
    this.items = [];
    this.list = el('ul', { className: 'attachment-list', attrs: { 'aria-label': 'Attached files' } });
    this.element = el('div', { className: 'attachments', attrs: { hidden: true } }, this.list);
    this.button = el('button', {
      className: 'attach',
      text: 'Attach',
      attrs: { type: 'button', 'data-action': 'attach-files', title: 'Attach files to the message' },
      on: { click: () => this.pick() },
    });
  }

  // The records that go with the message being sent; the tray is emptied.
  take() {
    const out = this.items.slice();
    this.items = [];
    this.draw();
    return out;
  }

  add(records) {
    if (!Array.isArray(records)) return;
    for (const r of records) {
      if (r && typeof r.path === 'string' && !this.items.some((x) => x.path === r.path)) this.items.push(r);
    }
    this.draw();
  }

  draw() {
    clear(this.list);
    for (const a of this.items) {
      const name = typeof a.name === 'string' && a.name ? a.name : a.path;
      this.list.appendChild(el('li', { className: 'attachment-chip', dataset: { path: a.path } },
        this.thumb(a),
        el('span', { className: 'attachment-name', text: name, attrs: { title: a.path } }),
        el('span', { className: 'hint', text: sizeText(a.size) }),
        isPicturePath(a.path) || isPicturePath(a.name) ? editPictureButton(a.path, name) : null,
        el('button', {
          className: 'link-button',
          text: 'Remove',
          attrs: { type: 'button', 'data-action': 'remove-attachment', 'aria-label': `Remove ${name}` },
          on: { click: () => { this.items = this.items.filter((x) => x !== a); this.draw(); } },
        })));
    }
    this.element.hidden = this.items.length === 0;
  }

  // A small picture of an image attachment: its preview when it came with one, else the file
  // itself (a picture too large to carry a preview).
  thumb(a) {
    if (a.kind !== 'image' && !(typeof a.previewDataUrl === 'string' && a.previewDataUrl)) return null;
    const img = el('img', { className: 'attachment-thumb', attrs: { alt: '' } });
    if (typeof a.previewDataUrl === 'string' && a.previewDataUrl.startsWith('data:image/')) img.src = a.previewDataUrl;
    else mediaAddress(a.path).then((src) => { img.src = src; }, () => img.remove());
    return img;
  }

  async run(work) {
    try {
      this.add(await work());
    } catch (e) {
      notify(`Could not attach: ${errorText(e)}`);
    }
  }

  // The desktop's file dialog; the chosen files are copied in as they are chosen.
  pick() {
    return this.run(() => invoke('pick_files'));
  }

  attachPaths(paths) {
    if (!paths.length) return Promise.resolve();
    return this.run(() => invoke('attach_files', { paths }));
  }

  // Files the page holds only as content (a drop without paths, a pasted picture file).
  async upload(files) {
    for (const file of files) {
      await this.run(async () => [await invoke('save_attachment', { name: file.name || 'pasted', dataBase64: toBase64(await file.arrayBuffer()) })]);
    }
  }

  // A paste with text stays a text paste. Otherwise files copied in a file manager come by
  // their paths; a picture comes from the page's clipboard data when it has it, else from
  // the desktop's clipboard.
  async paste(ev) {
    const data = ev.clipboardData;
    if (data && data.getData('text/plain')) return;
    ev.preventDefault();
    try {
      const paths = await invoke('clipboard_paths');
      if (Array.isArray(paths) && paths.length) return this.attachPaths(paths);
    } catch (_) {
      // no paths: try for a picture
    }
    const files = data ? [...data.files] : [];
    if (files.length) return this.upload(files);
    return this.run(async () => {
      const picture = await invoke('paste_clipboard_image');
      return picture ? [picture] : [];
    });
  }

  drop(ev) {
    const data = ev.dataTransfer;
    if (!data) return;
    ev.preventDefault();
    const paths = droppedPaths(data.getData('text/uri-list'));
    if (paths.length) this.attachPaths(paths);
    else if (data.files && data.files.length) this.upload([...data.files]);
  }

  // Paste into the message and drops onto the composer come here.
  watch(input, composer) {
    input.addEventListener('paste', (ev) => this.paste(ev));
    composer.addEventListener('dragover', (ev) => {
      if (ev.dataTransfer && [...ev.dataTransfer.types].some((t) => t === 'Files' || t === 'text/uri-list')) ev.preventDefault();
    });
    composer.addEventListener('drop', (ev) => this.drop(ev));
  }
}
