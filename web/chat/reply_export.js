// What a finished reply can be taken out as: its Markdown written as a Word document, an
// Excel spreadsheet (its tables), PowerPoint slides or a text file where the user chooses,
// and the last picture its tool calls made, saved or copied to the desktop clipboard.
import { invoke } from '../shared/bridge.js';
import { el, errorText, notify } from '../shared/dom.js';
import { partText } from './turn.js';
import { menuButton } from '../shared/menu.js';

const PICTURE = /\.(png|jpe?g|gif|webp|bmp)$/i;

export function replyMarkdown(message) {
  return [...message.querySelectorAll('.reply-text')].map((p) => partText.get(p) || '').filter(Boolean).join('\n\n');
}

// A file name from the reply's first words: its first heading or line, without Markdown
// marks and characters that file names cannot hold.
export function suggestedName(markdown) {
  const first = (markdown.split('\n').find((l) => l.trim()) || '').replace(/^[#>*\-\s]+/, '');
  const name = first.replace(/[*_`[\]()<>:"/\\|?]/g, '').replace(/\s+/g, ' ').trim().slice(0, 60).trim();
  return name || 'Reply';
}

function pictureOf(message) {
  const links = [...message.querySelectorAll('.path-link[data-path]')].map((n) => n.dataset.path).filter((p) => PICTURE.test(p));
  return links.length ? links[links.length - 1] : null;
}

async function saved(work, what) {
  try {
    const path = await work();
    if (typeof path === 'string' && path) notify(`Saved the ${what} as ${path}`, 'info');
  } catch (e) {
    notify(errorText(e));
  }
}

const FORMATS = [
  ['save-word', 'Word document…', 'save_word_as', '.docx', 'document'],
  ['save-xlsx', 'Excel spreadsheet…', 'save_xlsx_as', '.xlsx', 'spreadsheet'],
  ['save-pptx', 'PowerPoint slides…', 'save_pptx_as', '.pptx', 'slides'],
];

// The reply's "Save as" menu, once, under a reply that has text or a picture.
export function addReplyActions(message) {
  if (!message || message.querySelector(':scope > .reply-actions')) return;
  const markdown = replyMarkdown(message);
  const picture = pictureOf(message);
  if (!markdown && !picture) return;
  const name = suggestedName(markdown);
  const menu = menuButton({
    label: 'Save as',
    className: 'reply-save link-button',
    items: () => [
      ...(markdown ? FORMATS.map(([action, label, cmd, ext, what]) => ({
        label, action, run: () => saved(() => invoke(cmd, { markdown: replyMarkdown(message), suggestedName: `${name}${ext}` }), what),
      })) : []),
      markdown ? { label: 'Text file…', action: 'save-text', run: () => saved(() => invoke('save_text_as', { text: replyMarkdown(message), suggestedName: `${name}.md`, title: 'Save the reply as text' }), 'text') } : null,
      picture ? { label: 'Picture…', action: 'save-picture', run: () => saved(() => invoke('save_image_as', { source: picture, suggestedName: null }), 'picture') } : null,
      picture ? { label: 'Copy the picture', action: 'copy-picture', run: () => invoke('copy_image_to_clipboard', { path: picture }).then(() => notify('Copied the picture.', 'info'), (e) => notify(errorText(e))) } : null,
    ],
  });
  message.appendChild(el('div', { className: 'reply-actions' }, menu));
}
