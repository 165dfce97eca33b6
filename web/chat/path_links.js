// Files named in replies: an inline code span that reads as a path (the Markdown renderer marks
// it) shows its folder when clicked, copying it copies the path it resolves to, and a picture
// the reply embeds from this computer is shown in place.
import { invoke } from '../shared/bridge.js';
import { notify } from '../shared/dom.js';
import { copyText } from '../shared/code_blocks.js';
import { localPicture, editPictureButton, isPicturePath } from './picture_view.js';

const NOT_HERE = "That file or folder isn't on this PC (it may have moved or been deleted).";

// The pictures among the nodes a change added.
function addedPictures(records) {
  const out = [];
  for (const r of records) {
    for (const n of r.addedNodes) {
      if (n.nodeType !== 1) continue;
      if (n.matches('.md-image[data-path]')) out.push(n);
      else out.push(...n.querySelectorAll('.md-image[data-path]'));
    }
  }
  return out;
}

function showPictures(pictures, project) {
  for (const pic of pictures) {
    if (pic.querySelector('img')) continue;
    const img = localPicture(pic.dataset.path, { project: project(), alt: pic.textContent, failed: (why) => { pic.title = why; } });
    img.addEventListener('load', () => pic.replaceChildren(img), { once: true });
  }
}

// The path links among the nodes a change added that name pictures.
function addedPictureLinks(records) {
  const out = [];
  for (const r of records) {
    for (const n of r.addedNodes) {
      if (n.nodeType !== 1) continue;
      if (n.matches('.md-path[data-path]')) out.push(n);
      else out.push(...n.querySelectorAll('.md-path[data-path]'));
    }
  }
  return out.filter((n) => isPicturePath(n.dataset.path));
}

// "Edit picture…" after a link to a picture, for the file the link points at.
function offerEdits(links, project) {
  for (const link of links) {
    if (link.nextElementSibling && link.nextElementSibling.classList.contains('edit-picture')) continue;
    const target = async () => {
      const p = project();
      const hit = await invoke('path_target', p ? { path: link.dataset.path, project: p } : { path: link.dataset.path }).catch(() => null);
      return hit && typeof hit.path === 'string' ? hit.path : link.dataset.path;
    };
    link.after(' ', editPictureButton(target, link.dataset.path));
  }
}

// `root` holds a side's chat; `project()` names the folder relative paths start from.
export function watchReplyPaths(root, project) {
  new MutationObserver((records) => {
    showPictures(addedPictures(records), project);
    offerEdits(addedPictureLinks(records), project);
  }).observe(root, { childList: true, subtree: true });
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
  showPictures(root.querySelectorAll('.md-image[data-path]'), project);
  offerEdits([...root.querySelectorAll('.md-path[data-path]')].filter((n) => isPicturePath(n.dataset.path)), project);
}
