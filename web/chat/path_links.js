// Files named in replies: an inline code span that reads as a path shows its folder when
// clicked, copying it copies the path it resolves to, and a picture the reply embeds from this
// computer is shown in place.
import { invoke } from '../bridge.js';
import { notify } from '../dom.js';
import { copyText } from '../code_blocks.js';
import { localPicture } from './picture_view.js';

const NOT_HERE = "That file or folder isn't on this PC (it may have moved or been deleted).";
// A path: "./x", "~/x", "/x", "a/b", or a file name with an extension, with an optional
// ":line" or ":line:column" after it, and no blanks.
const PATH_LIKE = /^(?:~\/|\.{1,2}\/|\/)?(?:[\w.@+-]+\/)*[\w@+-][\w.@+-]*(?::\d+(?::\d+)?)?$/;

export function pathOfText(text) {
  const t = String(text).trim().replace(/^file:\/\//, '');
  if (!t || /\s/.test(t) || !PATH_LIKE.test(t)) return null;
  const bare = t.replace(/:\d+(?::\d+)?$/, '');
  if (!bare.includes('/') && !/\.[A-Za-z0-9]{1,8}$/.test(bare)) return null;
  if (/^\d+(\.\d+)+$/.test(bare)) return null; // a version number
  return bare;
}

function markPaths(root) {
  for (const code of root.querySelectorAll('.reply-text code:not(.md-path):not([data-path-checked])')) {
    code.dataset.pathChecked = '';
    if (code.closest('pre')) continue;
    const path = pathOfText(code.textContent);
    if (!path) continue;
    code.classList.add('md-path');
    code.dataset.path = path;
    code.setAttribute('role', 'link');
    code.setAttribute('tabindex', '0');
    code.title = 'Show in its folder';
  }
}

function showPictures(root, project) {
  for (const pic of root.querySelectorAll('.md-image[data-path]:not([data-shown])')) {
    pic.dataset.shown = '';
    const img = localPicture(pic.dataset.path, { project: project(), alt: pic.textContent, failed: (why) => { pic.title = why; } });
    img.addEventListener('load', () => pic.replaceChildren(img), { once: true });
  }
}

// `root` holds a side's chat; `project()` names the folder relative paths start from.
export function watchReplyPaths(root, project) {
  const look = () => {
    markPaths(root);
    showPictures(root, project);
  };
  new MutationObserver(look).observe(root, { childList: true, subtree: true });
  const open = (ev) => {
    const link = ev.target.closest && ev.target.closest('.md-path[data-path]');
    if (!link || (ev.type === 'keydown' && ev.key !== 'Enter')) return;
    ev.preventDefault();
    const p = project();
    invoke('show_path_in_folder', p ? { path: link.dataset.path, project: p } : { path: link.dataset.path })
      .catch(() => notify(NOT_HERE));
  };
  root.addEventListener('click', open);
  root.addEventListener('keydown', open);
  // A copied path is the path it points at on this computer, or the text as it was.
  root.addEventListener('copy', (ev) => {
    const sel = document.getSelection();
    const node = sel && sel.anchorNode;
    const link = node && (node.nodeType === 1 ? node : node.parentElement);
    const path = link && link.closest && link.closest('.md-path[data-path]');
    if (!path || !sel.toString().trim() || !path.contains(sel.focusNode)) return;
    const p = project();
    invoke('path_target', p ? { path: path.dataset.path, project: p } : { path: path.dataset.path }).then((hit) => {
      if (hit && typeof hit.path === 'string') copyText(hit.path);
    }, () => {});
  });
  look();
}
