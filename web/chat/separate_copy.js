// A bridged chat on the code side can work in a separate copy of its project: a git worktree
// made before the first turn, where the agent's edits stay until the user keeps them (they
// are applied to the project) or discards them. The choice sits beside the agent menu; the
// bar under the chat counts the copy's changed files and carries Keep and Discard.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { hunksView } from './diff_view.js';

// The files of a unified diff, each with its hunks as the diff view draws them: rows of
// {kind, oldNo, newNo, text}. A file git shows no text of (a binary one) has no hunks.
export function patchFiles(patch) {
  const files = [];
  let file = null;
  let hunk = null;
  let oldNo = 0;
  let newNo = 0;
  for (const line of String(patch || '').split('\n')) {
    const head = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
    if (head) {
      file = { path: head[2], hunks: [], binary: false };
      files.push(file);
      hunk = null;
      continue;
    }
    if (!file) continue;
    const at = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/.exec(line);
    if (at) {
      oldNo = Number(at[1]);
      newNo = Number(at[2]);
      hunk = [];
      file.hunks.push(hunk);
      continue;
    }
    if (!hunk) {
      if (line.startsWith('Binary files ')) file.binary = true;
      continue;
    }
    if (line.startsWith('+')) hunk.push({ kind: 'ins', oldNo: 0, newNo: newNo++, text: line.slice(1) });
    else if (line.startsWith('-')) hunk.push({ kind: 'del', oldNo: oldNo++, newNo: 0, text: line.slice(1) });
    else if (line.startsWith(' ')) hunk.push({ kind: 'ctx', oldNo: oldNo++, newNo: newNo++, text: line.slice(1) });
  }
  return files;
}

// What the back end answers for a chat that has no copy of its own.
const NO_COPY_TEXT = 'this chat has no separate copy';

// The choice and the bar of one side view.
export class SeparateCopy {
  constructor(view) {
    this.view = view;
    this.possible = new Map();  // project folder -> whether it can be copied
    this.box = el('input', { attrs: { type: 'checkbox', 'data-action': 'separate-copy' } });
    this.choice = el('label', { className: 'separate-copy-choice', attrs: { hidden: true } },
      this.box, ' Work in a separate copy');
    this.count = el('span', { className: 'copy-count' });
    this.message = el('span', { className: 'copy-message', attrs: { role: 'status' } });
    this.keepButton = el('button', { text: 'Keep', attrs: { type: 'button', 'data-action': 'copy-keep' }, on: { click: () => this.end('keep') } });
    this.discardButton = el('button', { text: 'Discard', attrs: { type: 'button', 'data-action': 'copy-discard' }, on: { click: () => this.end('discard') } });
    this.diffButton = el('button', { text: 'Show changes', attrs: { type: 'button', 'data-action': 'copy-diff', 'aria-expanded': 'false' }, on: { click: () => this.toggleDiff() } });
    this.diff = el('div', { className: 'copy-diff', attrs: { hidden: true } });
    this.bar = el('div', { className: 'copy-bar', attrs: { hidden: true } },
      this.count, this.diffButton, this.keepButton, this.discardButton, this.message);
    // Counts the bar's askings: the status commands run beside each other and may answer out
    // of order, so only the latest one's answer is shown, and a start or an end voids the
    // answers asked for before it.
    this.asked = 0;
  }

  // Offered for a fresh chat on an outside agent whose project folder can be copied.
  async refreshChoice() {
    const view = this.view;
    const chat = view.chat;
    const project = view.project;
    const fresh = chat && !chat.bridge && !chat.history.length && !chat.running;
    if (!project || !fresh || !view.bridgeChoice()) {
      this.choice.hidden = true;
      // A chat that is no longer fresh has had its first turn: the next chat starts unticked.
      if (chat && (chat.bridge || chat.history.length) && !chat.running) this.box.checked = false;
      return;
    }
    if (!this.possible.has(project)) {
      let possible = false;
      try {
        possible = (await invoke('bridge_copy_possible', { folder: project })) === true;
      } catch {
        possible = false;
      }
      this.possible.set(project, possible);
    }
    this.choice.hidden = !(this.possible.get(project) && view.project === project);
  }

  // The choice hides once the turn runs, so what counts is the box and the folder's answer.
  wanted() {
    return this.box.checked && this.possible.get(this.view.project) === true;
  }

  // Before a bridged chat's first turn: the copy the user asked for, whose folder the agent
  // then works in. A refusal ends the turn with its text and leaves the chat on no copy.
  async startFor(chat) {
    if (chat.bridge.copy !== undefined) return;
    if (!this.wanted()) {
      chat.bridge.copy = null;
      return;
    }
    try {
      const info = await invoke('bridge_copy_start', { folder: this.view.project, chat: chat.id });
      ++this.asked;
      chat.bridge.copy = info.path;
      this.box.checked = false;
      this.show(chat, info.changed);
    } catch (e) {
      this.say(errorText(e));
      throw e;
    }
  }

  // The bar of the shown chat: its copy's changed count, asked for again.
  async refreshBar() {
    const chat = this.view.chat;
    if (!chat || !chat.bridge || !chat.bridge.copy) {
      // What the bar last said of this chat (a refusal, a keep) stays until another chat shows.
      if (this.barChat !== chat) {
        this.bar.hidden = true;
        this.closeDiff();
      }
      return;
    }
    const ask = ++this.asked;
    try {
      const info = await invoke('bridge_copy_status', { chat: chat.id });
      // The copy is the one kept under this chat's id: a stored chat (a fork of one, say)
      // never works in another chat's copy.
      if (typeof info.path === 'string' && info.path) chat.bridge.copy = info.path;
      if (ask === this.asked && this.view.chat === chat) this.show(chat, info.changed);
    } catch (e) {
      if (errorText(e).includes(NO_COPY_TEXT)) {
        chat.bridge.copy = null;
        chat.bridge.folder = null;
        if (this.barChat !== chat) this.bar.hidden = true;
        if (this.view.chat === chat && this.view.followAgent) this.view.followAgent();
        return;
      }
      if (ask === this.asked && this.view.chat === chat) this.say(errorText(e));
    }
  }

  // The copy's changes under the bar, drawn as an edit card draws its change.
  async toggleDiff() {
    const chat = this.view.chat;
    if (!this.diff.hidden) {
      this.closeDiff();
      return;
    }
    if (!chat || !chat.bridge || !chat.bridge.copy) return;
    this.diffButton.setAttribute('aria-expanded', 'true');
    this.diff.hidden = false;
    clear(this.diff).textContent = 'Reading the changes…';
    let patch;
    try {
      patch = await invoke('bridge_copy_diff', { chat: chat.id });
    } catch (e) {
      clear(this.diff).textContent = errorText(e);
      return;
    }
    if (this.view.chat !== chat || this.diff.hidden) return;
    const files = patchFiles(patch);
    clear(this.diff);
    if (!files.length) this.diff.textContent = 'The copy has no changes.';
    for (const f of files) {
      this.diff.appendChild(el('div', { className: 'copy-diff-file', dataset: { path: f.path } },
        el('div', { className: 'copy-diff-path', text: f.path }),
        f.hunks.length ? hunksView(f.hunks, `Change to ${f.path}`)
          : el('div', { className: 'tool-note', text: f.binary ? 'A binary file changed.' : 'Only its mode or name changed.' })));
    }
  }

  closeDiff() {
    this.diff.hidden = true;
    clear(this.diff);
    this.diffButton.setAttribute('aria-expanded', 'false');
  }

  // Keep and Discard, and the view of the changes, while the copy is there to act on.
  offer(on) {
    this.keepButton.hidden = this.discardButton.hidden = this.diffButton.hidden = !on;
    if (!on) this.closeDiff();
  }

  show(chat, changed) {
    if (this.barChat !== chat) this.closeDiff();
    this.barChat = chat;
    this.bar.hidden = false;
    this.offer(true);
    this.bar.dataset.changed = String(changed);
    this.count.textContent = changed === 1 ? '1 file changed in the separate copy' : `${changed} files changed in the separate copy`;
    this.message.textContent = '';
    this.keepButton.disabled = this.discardButton.disabled = false;
  }

  say(text) {
    this.barChat = this.view.chat;
    this.bar.hidden = false;
    this.message.textContent = text;
  }

  async end(how) {
    const chat = this.view.chat;
    if (!chat || !chat.bridge || !chat.bridge.copy) return;
    ++this.asked;
    this.keepButton.disabled = this.discardButton.disabled = true;
    try {
      if (how === 'keep') {
        const kept = await invoke('bridge_copy_keep', { chat: chat.id });
        this.count.textContent = kept === 1 ? 'Kept 1 file in the project' : `Kept ${kept} files in the project`;
      } else {
        await invoke('bridge_copy_discard', { chat: chat.id, force: null });
        this.count.textContent = 'The separate copy was discarded';
      }
      // The chat's next turns work in the project itself; the bar keeps only what was done.
      chat.bridge.copy = null;
      chat.bridge.folder = null;
      this.offer(false);
      if (this.view.followAgent) this.view.followAgent();
      delete this.bar.dataset.changed;
      this.message.textContent = '';
      if (chat.save) chat.save();
    } catch (e) {
      // A refusal changes nothing: the copy stays, and so do the buttons.
      this.say(errorText(e));
      this.keepButton.disabled = this.discardButton.disabled = false;
    }
  }
}
