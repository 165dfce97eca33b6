// The screenshots a desktop or browser call handed to the model, shown on its card: each as a
// small picture beside the card's line, which opens the whole picture in a dialog.
import { el } from '../shared/dom.js';
import { holdFocus } from '../shared/modal.js';
import { localPicture } from './picture_view.js';

const PICTURE_FILE = /\.(png|jpe?g|webp)$/i;
// Calls whose own `path` is the picture they took.
const SCREENSHOT_TOOLS = new Set(['take_screenshot', 'browser_screenshot']);

function pictureFile(v) {
  return typeof v === 'string' && v.trim() !== '' && PICTURE_FILE.test(v.trim()) ? v.trim() : '';
}

// The picture files of a call's result, each once: a screenshot's own file, a desktop
// action's picture after the act, and the pictures a browser action attached.
export function resultPictures(name, r) {
  if (!r || typeof r !== 'object' || Array.isArray(r)) return [];
  const found = [];
  const add = (v) => {
    const path = pictureFile(v);
    if (path && !found.includes(path)) found.push(path);
  };
  const isDesktopPicture = typeof name === 'string' && name.startsWith('desktop_') && Number.isInteger(r.width) && Number.isInteger(r.height);
  if (SCREENSHOT_TOOLS.has(name) || isDesktopPicture) add(r.path);
  add(r.screenshotPath);
  if (Array.isArray(r.images)) r.images.forEach(add);
  return found;
}

function openWhole(path, opener) {
  const close = el('button', { text: 'Close', attrs: { type: 'button', 'data-action': 'close-picture' } });
  const heading = el('h2', { text: 'Screenshot', attrs: { id: 'tool-picture-heading' } });
  const dialog = el('div', {
    className: 'dialog tool-picture-dialog',
    attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'tool-picture-heading', tabindex: '-1' },
  }, heading, el('div', { className: 'tool-picture-whole' }, localPicture(path, { alt: 'The whole screenshot' })),
  el('div', { className: 'dialog-buttons' }, close));
  const overlay = el('div', { className: 'overlay tool-picture-overlay' }, dialog);
  document.body.appendChild(overlay);
  const closer = holdFocus(dialog, { first: close, opener, hide: () => overlay.remove() });
  close.addEventListener('click', () => closer());
  overlay.addEventListener('click', (ev) => {
    if (ev.target === overlay) closer();
  });
}

// The small pictures of a settled card, after `anchor` (its line).
export function showResultPictures(anchor, name, r) {
  const paths = resultPictures(name, r);
  if (!paths.length) return;
  const row = el('span', { className: 'tool-thumbs' });
  for (const path of paths) {
    const thumb = el('button', {
      className: 'tool-thumb',
      attrs: { type: 'button', 'data-action': 'open-picture', 'aria-label': 'Open the screenshot', 'data-path': path },
    }, localPicture(path, { alt: '' }));
    // Inside the card's line: a click opens the picture, not the card.
    thumb.addEventListener('click', (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      openWhole(path, thumb);
    });
    row.appendChild(thumb);
  }
  anchor.after(row);
}
