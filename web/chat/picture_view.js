// Pictures on this computer shown in the chat: the back end first lets the page load the file
// (show_image), then the page loads it through the media scheme. A view_image card shows the
// picture it made, with a button that opens the user's picture in the picture editor.
import { invoke } from '../shared/bridge.js';
import { el, errorText } from '../shared/dom.js';

// The address through which the page loads an allowed file.
export function mediaUrl(path) {
  return `brind-media://localhost${String(path).split('/').map(encodeURIComponent).join('/')}`;
}

// A file the picture editor can open, by its name.
export function isPicturePath(path) {
  return /\.(png|jpe?g|webp|gif|bmp)$/i.test(String(path || ''));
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

// The button that opens the picture at `path` (or what `path()` answers) in the editor.
export function editPictureButton(path, name = '') {
  return el('button', {
    className: 'quiet edit-picture',
    text: 'Edit picture…',
    attrs: { type: 'button', 'data-action': 'edit-picture', ...(name ? { 'aria-label': `Edit picture ${name}` } : {}) },
    on: {
      click: async () => {
        const m = await import('./picture_editor.js');
        m.openPictureEditor(typeof path === 'function' ? await path() : path);
      },
    },
  });
}

// The body of a view_image card: the picture the tool made, its size, and "Edit picture",
// which opens the user's own file: the view is a copy in the data folder, which is neither
// the user's nor one the editor may open.
export function pictureView(r, args) {
  const path = typeof r.path === 'string' ? r.path : typeof args.path === 'string' ? args.path : '';
  if (!path) return null;
  const own = typeof r.captured === 'string' && r.captured ? r.captured : typeof args.path === 'string' ? args.path : '';
  const note = el('div', { className: 'tool-note' });
  const size = Number.isInteger(r.width) && Number.isInteger(r.height) ? `${r.width} × ${r.height}` : '';
  const img = localPicture(path, { alt: `Picture ${baseName(path)}`, failed: (why) => { note.textContent = `The picture cannot be shown: ${why}`; } });
  const edit = own ? editPictureButton(own) : null;
  return el('figure', { className: 'tool-picture' }, img,
    el('figcaption', {}, el('span', { text: [baseName(path), size].filter(Boolean).join(' · ') }), ' ', edit), note);
}
