// The approval dialog: tool calls that wait for the user arrive as `confirm` events and are
// shown one at a time, oldest first. Enter allows once and Escape denies. Under the one-line
// target the dialog shows the whole target as it will run, in a scrollable block, so nothing
// past the cut or hidden behind blank lines goes unseen, and, when the call's card is known,
// what the call will do in the card's own form (the diff of a write, the command line).
//
// Each dialog takes no clicks or keys for a moment after it appears: the next request is
// drawn at once with its buttons where the last ones were, and the second click of a double
// click (or a key pressed a little too often) must not answer a request nobody has read.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { previewOf } from './tool_bodies.js';
import { cardArguments, activityTarget } from './tool_cards.js';
import { currentFileChange } from './diff_view.js';

const GUARD_MS = 500;

const queue = [];
let overlay = null;
let current = null;
let guardUntil = 0;
let guardTimer = 0;
let reporter = () => {};

function guarded() {
  return performance.now() < guardUntil;
}

// `report(request, outcomeText, errorText|null)` hears how each request was answered, so
// that the chat can keep a line of it.
export function setConfirmReporter(report) {
  reporter = report;
}

// `call` ({card, turn}) is the card of the call that waits, when the chat has it.
export function queueConfirm(payload, call = null) {
  if (!payload || typeof payload.id !== 'string') return;
  if (queue.some((r) => r.id === payload.id) || (current && current.id === payload.id)) return;
  queue.push({
    id: payload.id,
    sessionId: typeof payload.sessionId === 'string' ? payload.sessionId : null,
    tool: typeof payload.tool === 'string' ? payload.tool : '',
    title: typeof payload.title === 'string' ? payload.title : '',
    target: typeof payload.target === 'string' ? payload.target : '',
    remember: payload.remember === true,
    full: typeof payload.full === 'string' ? payload.full : '',
    call,
  });
  if (current) changeListener();
  else showNext();
}

// Drops the requests of a session whose turn has ended: nothing waits for them any more.
export function dropConfirmsOf(sessionId) {
  for (let i = queue.length - 1; i >= 0; i--) if (queue[i].sessionId === sessionId) queue.splice(i, 1);
  if (current && current.sessionId === sessionId) {
    current = null;
    hide();
    showNext();
  } else {
    changeListener();
  }
}

// Whether a request of this session waits for the user (shown or queued).
export function confirmWaits(sessionId) {
  return (current && current.sessionId === sessionId) || queue.some((r) => r.sessionId === sessionId);
}

// The requests that still wait, oldest first, in the form of their `confirm` events.
export function pendingConfirms() {
  return (current ? [current, ...queue] : queue.slice()).map((r) => ({
    kind: 'confirm', sessionId: r.sessionId, id: r.id, tool: r.tool, title: r.title, target: r.target, remember: r.remember, full: r.full,
  }));
}

let changeListener = () => {};
export function onConfirmsChange(f) {
  changeListener = f;
}

// Where the keyboard was before the dialog came up; it goes back there when the dialog closes.
let returnFocus = null;

function hide() {
  if (!overlay || overlay.hidden) return;
  overlay.hidden = true;
  if (returnFocus && returnFocus.isConnected) returnFocus.focus();
  returnFocus = null;
}

function ensureOverlay() {
  if (overlay) return overlay;
  overlay = el('div', { className: 'overlay', attrs: { id: 'confirm-overlay', hidden: true } });
  document.body.appendChild(overlay);
  document.addEventListener('keydown', (ev) => {
    if (!current || overlay.hidden) return;
    if (guarded()) {
      ev.preventDefault();
      ev.stopPropagation();
      return;
    }
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      answer(current, false, false);
    } else if (ev.key === 'Enter' && !ev.shiftKey && !ev.ctrlKey && !ev.altKey) {
      // A button that holds the focus answers as itself; anywhere else Enter allows once.
      const focusedButton = ev.target && ev.target.closest && ev.target.closest('#confirm-dialog button');
      if (focusedButton && focusedButton.dataset.answer !== 'once') return;
      ev.preventDefault();
      ev.stopPropagation();
      answer(current, true, false);
    }
  }, true);
  return overlay;
}

// What the waiting call will do, drawn as its card draws it; writes, edits, commands and
// deletes only, whose arguments show the whole of what happens.
const PREVIEWED = new Set(['write_file', 'edit_file', 'run_command', 'delete_path', 'move_path', 'copy_path']);
// An outside agent's tools that write, edit or run, as the built-in tool that does the same
// with its arguments.
const OUTSIDE_TOOLS = new Map([
  ['Write', (a) => (typeof a.file_path === 'string' ? ['write_file', { path: a.file_path, content: a.content }] : null)],
  ['Edit', (a) => (typeof a.file_path === 'string'
    ? ['edit_file', { path: a.file_path, old_string: a.old_string, new_string: a.new_string }] : null)],
  ['MultiEdit', (a) => (typeof a.file_path === 'string' && Array.isArray(a.edits) ? ['edit_file', { path: a.file_path, edits: a.edits }] : null)],
  ['Bash', (a) => (typeof a.command === 'string' ? ['run_command', { command: a.command }] : null)],
]);
function previewedCall(card) {
  const tool = card.dataset.tool;
  const args = cardArguments(card);
  if (PREVIEWED.has(tool)) return [tool, args];
  const map = OUTSIDE_TOOLS.get(tool);
  return map && args && typeof args === 'object' ? map(args) : null;
}

function callPreview(request) {
  const card = request.call && request.call.card;
  if (!card || card.dataset.tool !== request.tool) return null;
  const call = previewedCall(card);
  if (!call) return null;
  const [tool, args] = call;
  const node = previewOf(tool, args, activityTarget(tool, args));
  const box = el('div', { className: 'confirm-preview' }, node);
  // The call waits, so the file is still as it was: its change is drawn against its text.
  if (tool === 'write_file' || tool === 'edit_file') {
    const turn = request.call.turn;
    const project = turn && turn.chat && turn.chat.view ? turn.chat.view.project : null;
    const where = (path) => (project ? { path, project } : { path });
    currentFileChange(tool, args, {
      find: (path) => invoke('path_target', where(path)),
      read: (path) => invoke('read_file_preview', { path }),
    }).then((better) => {
      if (better && box.isConnected) box.replaceChildren(better);
      box.dataset.checked = 'true';
    });
  }
  return box;
}

function showNext() {
  const request = queue.shift();
  if (!request) {
    current = null;
    hide();
    changeListener();
    return;
  }
  current = request;
  const box = ensureOverlay();
  clear(box);
  const deny = el('button', { className: 'deny', text: 'Deny', attrs: { type: 'button', 'data-answer': 'deny' }, on: { click: () => answer(request, false, false) } });
  // A command's preview is its whole line, so it is shown once: not again as the target and
  // the whole step.
  const preview = callPreview(request);
  const shownWhole = !!preview && request.tool === 'run_command';
  const dialog = el('div', { className: 'dialog', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'confirm-heading', id: 'confirm-dialog' } },
    el('h2', { text: 'Allow this step?', attrs: { id: 'confirm-heading' } }),
    el('div', { className: 'confirm-title', text: request.title || request.tool }),
    preview,
    request.target && !shownWhole ? el('pre', { className: 'confirm-target', text: request.target }) : null,
    request.full && request.full !== request.target && !shownWhole
      ? el('pre', { className: 'confirm-full', text: request.full, attrs: { 'aria-label': 'The whole step' } })
      : null,
    el('div', { className: 'dialog-buttons' },
      el('button', { className: 'primary', text: 'Allow once', attrs: { type: 'button', 'data-answer': 'once' }, on: { click: () => answer(request, true, false) } }),
      request.remember
        ? el('button', { text: 'Always allow in this chat', attrs: { type: 'button', 'data-answer': 'always' }, on: { click: () => answer(request, true, true) } })
        : null,
      deny),
    el('div', { className: 'hint', text: 'Enter allows once, Escape denies.' }),
    queue.length ? el('div', { className: 'hint', text: `${queue.length} more waiting` }) : null);
  box.appendChild(dialog);
  if (box.hidden) returnFocus = document.activeElement;
  box.hidden = false;
  // Until the buttons take input, the dialog itself holds the focus so that no key reaches
  // the page behind it.
  const buttons = [...dialog.querySelectorAll('button')];
  for (const b of buttons) b.disabled = true;
  dialog.tabIndex = -1;
  dialog.focus();
  guardUntil = performance.now() + GUARD_MS;
  clearTimeout(guardTimer);
  guardTimer = setTimeout(() => {
    if (current !== request) return;
    for (const b of buttons) b.disabled = false;
  }, GUARD_MS);
  changeListener();
}

async function answer(request, allow, remember) {
  if (current !== request || guarded()) return;
  current = null;
  const outcome = !allow ? 'Denied' : remember ? 'Always allowed in this chat' : 'Allowed once';
  showNext();
  // Bridged turns take the same id through their own command; whichever knows the id says
  // true, and an id that nobody holds any more is the normal, quiet case.
  const [own, bridged] = await Promise.allSettled([
    invoke('agent_confirm', { id: request.id, allow, remember }),
    invoke('bridge_answer', { requestId: request.id, allow }),
  ]);
  const delivered = [own, bridged].some((r) => r.status === 'fulfilled' && r.value === true);
  let error = null;
  if (!delivered && own.status === 'rejected') error = errorText(own.reason);
  reporter(request, outcome, error, delivered);
}
