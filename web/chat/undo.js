// "Undo the changes of this turn": puts back the files the chat's last run changed, from
// the checkpoint the back end kept for the session. It is offered only after a turn that
// left changes to undo, with the files it puts back and what it leaves (commits).
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine } from '../shared/dom.js';

// Tools that write to the repository; a command line that runs git may too.
const GIT_TOOLS = new Set(['git_commit', 'git_add_all', 'git_init']);
const GIT_LINE = /(^|[;&|(]\s*|\s)git\s/;

// Whether the turn shown in `element` ran git: undo puts files back, never commits.
export function turnRanGit(element) {
  if (!element) return false;
  for (const card of element.querySelectorAll('.tool[data-tool]')) {
    if (card.classList.contains('failed')) continue;
    const tool = card.dataset.tool;
    if (GIT_TOOLS.has(tool)) return true;
    const target = card.querySelector(':scope > summary .tool-target');
    if (tool === 'run_command' && target && GIT_LINE.test(` ${target.textContent}`)) return true;
  }
  return false;
}

function plural(n, word) {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

// What a restore did, in one line: what went back, the copies kept of the user's own later
// changes, and that commits stay.
export function undoOutcomeText(result, ranGit) {
  const files = Number(result && result.count) || 0;
  const folders = Number(result && result.folders) || 0;
  const parts = [];
  if (files || folders) {
    const what = [files ? plural(files, 'file') : '', folders ? plural(folders, 'folder') : ''].filter(Boolean);
    parts.push(`${what.join(' and ')} put back`);
  } else {
    parts.push('Nothing to undo');
  }
  // The back end words what it kept aside; the page shows that sentence as it stands.
  if (result && typeof result.keptText === 'string' && result.keptText) parts.push(result.keptText);
  if (ranGit) parts.push('Commits are not undone: what the turn committed or staged with git stays.');
  return parts.length > 1 ? `${parts[0]}. ${parts.slice(1).join(' ')}` : parts[0];
}

export class UndoBar {
  constructor(chat) {
    this.chat = chat;
    this.busy = false;
    this.changes = 0;
    this.checkedFor = '';
    this.button = el('button', {
      className: 'undo-turn',
      text: 'Undo the changes of this turn',
      attrs: { type: 'button', 'data-action': 'undo-turn' },
      on: { click: () => this.undo() },
    });
    this.outcome = el('span', { className: 'undo-outcome', attrs: { role: 'status' } });
    this.files = el('div', { className: 'undo-files' });
    this.element = el('div', { className: 'undo-bar', attrs: { hidden: true } }, this.button, this.files, this.outcome);
  }

  // The files the last turn's calls changed, and that commits stay, beside the button.
  showFiles() {
    clear(this.files);
    if (this.button.hidden) return;
    const turn = this.chat.turn;
    const paths = turn && typeof turn.changedPaths === 'function' ? turn.changedPaths() : [];
    if (paths.length) {
      this.files.append(el('span', { text: 'Puts back: ' }),
        el('ul', { className: 'undo-file-list' }, paths.map((p) => el('li', { text: p, attrs: { title: p } }))));
    }
    if (turnRanGit(this.lastTurnElement())) {
      this.files.appendChild(el('span', { className: 'undo-keeps', text: 'Commits are not undone.' }));
    }
  }

  // The last turn shown, whose git use the outcome mentions.
  lastTurnElement() {
    const chat = this.chat;
    if (chat.turn && chat.turn.element) return chat.turn.element;
    const turns = chat.log ? chat.log.querySelectorAll('.msg.assistant') : [];
    return turns.length ? turns[turns.length - 1] : null;
  }

  // Shown while a turn runs (usable once it ends), and after it only when the turn left
  // changes to undo or an outcome to read.
  update() {
    const chat = this.chat;
    const hasTurn = !!(chat.history.length || chat.turn);
    if (chat.running) clear(this.outcome);
    this.button.hidden = chat.running || this.changes === 0;
    this.button.disabled = chat.running || this.busy;
    this.showFiles();
    this.element.hidden = !hasTurn || (this.button.hidden && !this.outcome.textContent);
    if (!chat.running && hasTurn) this.checkChanges();
  }

  // Asks the back end, once per ended turn (and per chat shown), what is left to undo.
  async checkChanges() {
    const chat = this.chat;
    const key = `${chat.id}:${chat.history.length}:${chat.turn ? 'turn' : ''}`;
    if (key === this.checkedFor || this.busy) return;
    this.checkedFor = key;
    let changes = 0;
    try {
      changes = Number(await invoke('checkpoint_changes', { sessionId: chat.id })) || 0;
    } catch (_) {
      changes = 0;
    }
    if (this.checkedFor !== key) return;
    this.changes = changes;
    this.update();
  }

  async undo() {
    if (this.chat.running || this.busy) return;
    this.busy = true;
    this.update();
    clear(this.outcome);
    const ranGit = turnRanGit(this.lastTurnElement());
    try {
      const result = await invoke('restore_checkpoint', { sessionId: this.chat.id });
      this.changes = 0;
      this.outcome.textContent = undoOutcomeText(result, ranGit);
    } catch (e) {
      const line = errorText(e).split('\n')[0];
      this.outcome.appendChild(errorLine(ranGit ? `${line} Commits are not undone.` : line));
      this.checkedFor = '';
    }
    this.busy = false;
    this.update();
  }
}
