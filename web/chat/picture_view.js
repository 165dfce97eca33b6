// Pictures on this computer shown in the chat: the back end first lets the page load the file
// (show_image), then the page loads it through the media scheme. A view_image card shows the
// picture it made, with a button that opens it in the picture editor.
import { invoke } from '../shared/bridge.js';
import { el, errorText } from '../shared/dom.js';

// The address through which the page loads an allowed file.
export function mediaUrl(path) {
  return `brind-media://localhost${String(path).split('/').map(encodeURIComponent).join('/')}`;
}

function baseName(path) {
  return String(path).replace(/\/+$/, '').split('/').pop() || String(path);
}

// An <img> of the file at `path` (resolved against `project` when relative), loaded once the
// back end allowed it; `failed` hears the reason when it cannot be shown.
export function localPicture(path, { project = null, alt = '', failed = () => {} } = {}) {
  const img = el('img', { className: 'local-picture', attrs: { alt: alt || baseName(path) } });
  invoke('show_image', project ? { path, project } : { path }).then((resolved) => {
    img.src = mediaUrl(typeof resolved === 'string' ? resolved : path);
    img.dataset.path = typeof resolved === 'string' ? resolved : path;
  }, (e) => failed(errorText(e)));
  return img;
}

// The body of a view_image card: the picture the tool made, its size, and "Edit picture".
export function pictureView(r, args) {
  const path = typeof r.path === 'string' ? r.path : typeof args.path === 'string' ? args.path : '';
  if (!path) return null;
  const note = el('div', { className: 'tool-note' });
  const size = Number.isInteger(r.width) && Number.isInteger(r.height) ? `${r.width} × ${r.height}` : '';
  const img = localPicture(path, { alt: `Picture ${baseName(path)}`, failed: (why) => { note.textContent = `The picture cannot be shown: ${why}`; } });
  const edit = el('button', {
    className: 'quiet',
    text: 'Edit picture…',
    attrs: { type: 'button', 'data-action': 'edit-picture' },
    on: { click: () => import('./picture_editor.js').then((m) => m.openPictureEditor(img.dataset.path || path)) },
  });
  return el('figure', { className: 'tool-picture' }, img,
    el('figcaption', {}, el('span', { text: [baseName(path), size].filter(Boolean).join(' · ') }), ' ', edit), note);
}
