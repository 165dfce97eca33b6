// The side list of a side's stored chats: newest first with the pinned ones on top, the
// archived ones folded away, search as you type, and rename, fork, pin, archive and delete
// of each chat, and delete of them all.
import { invoke } from '../shared/bridge.js';
import { icon } from '../shared/icons.js';
import { el, clear, errorText, errorLine, notify } from '../shared/dom.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';
import { storeKey } from './stored_chats.js';
import { ChatGroups } from './chat_groups.js';

const SEARCH_DELAY_MS = 150;

function chatCount(n) {
  return `${n} chat${n === 1 ? '' : 's'}`;
}

export class ChatList {
  // `view` is the side: its chat, project, and openStored(id) / newChat().
  constructor(view) {
    this.view = view;
    this.rows = [];
    this.query = '';
    this.searchTimer = 0;
    this.asked = 0;  // the latest listing or search asked; older answers are dropped
    this.search = el('input', {
      className: 'chat-search',
      attrs: { type: 'search', 'aria-label': 'Search chats', placeholder: 'Search chats', autocomplete: 'off' },
      on: { input: () => this.searchSoon() },
    });
    this.list = el('ul', { className: 'chat-rows', attrs: { 'aria-label': 'Chats' } });
    this.archivedList = el('ul', { className: 'chat-rows', attrs: { 'aria-label': 'Archived chats' } });
    this.archivedLabel = el('summary', { text: 'Archived' });
    this.archived = el('details', { className: 'chat-archived', attrs: { hidden: true } }, this.archivedLabel, this.archivedList);
    this.message = el('div', { className: 'chat-list-message' });
    this.deleteAll = el('button', {
      className: 'link-button',
      text: 'Delete all',
      attrs: { type: 'button', 'data-action': 'delete-all-chats' },
      on: { click: () => this.removeAll() },
    });
    // Groups are a thing of the chat side.
    this.groups = view.side === 'chat' ? new ChatGroups(this) : null;
    // In a narrow window the list folds to this button, which opens it over the conversation.
    this.toggle = el('button', {
      className: 'quiet chat-list-toggle icon-button',
      attrs: { type: 'button', 'aria-label': 'Stored chats', 'aria-expanded': 'false', title: 'Stored chats' },
      on: { click: () => this.setExpanded(!this.element.classList.contains('expanded')) },
    }, icon('chats'));
    this.element = el('aside', { className: 'chat-list', attrs: { 'aria-label': 'Stored chats' } },
      this.toggle,
      el('div', { className: 'chat-list-head' }, el('h2', { text: 'Chats' }), this.deleteAll),
      this.search, this.message, this.groups ? this.groups.element : null, this.list, this.archived);
  }

  setExpanded(on) {
    this.element.classList.toggle('expanded', on);
    this.toggle.setAttribute('aria-expanded', on ? 'true' : 'false');
  }

  key() {
    return storeKey(this.view.side, this.view.project);
  }

  showError(text) {
    clear(this.message).appendChild(errorLine(text));
  }

  async refresh() {
    const asked = ++this.asked;
    const query = this.search.value.trim();
    try {
      const [rows] = await Promise.all([invoke('list_threads', this.key()), this.groups ? this.groups.load() : null]);
      if (asked !== this.asked) return;
      this.rows = Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === 'string') : [];
      if (query) {
        const hits = await invoke('search_threads', { ...this.key(), query });
        if (asked !== this.asked) return;
        this.drawHits(Array.isArray(hits) ? hits : []);
      } else {
        this.drawRows();
      }
      clear(this.message);
    } catch (e) {
      if (asked === this.asked) this.showError(errorText(e));
    }
  }

  // The group the stored chat `id` is in, or null.
  groupOfChat(id) {
    if (!this.groups || !Array.isArray(this.rows)) return null;
    return this.groups.groupOf(this.rows.find((r) => r.id === id));
  }

  searchSoon() {
    clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => this.refresh(), SEARCH_DELAY_MS);
  }

  // Which chat is open changed: only the mark moves.
  markOpen() {
    const id = this.view.chat ? this.view.chat.id : null;
    for (const b of this.element.querySelectorAll('.chat-open')) {
      if (b.closest('.chat-row').dataset.id === id) b.setAttribute('aria-current', 'true');
      else b.removeAttribute('aria-current');
    }
  }

  drawRows() {
    const all = this.rows.filter((r) => !r.archived);
    const live = this.groups ? all.filter((r) => !this.groups.groupOf(r)) : all;
    if (this.groups) {
      this.groups.element.hidden = false;
      this.groups.draw(all.filter((r) => this.groups.groupOf(r)));
    }
    const ordered = [...live.filter((r) => r.pinned), ...live.filter((r) => !r.pinned)];
    clear(this.list).append(...ordered.map((r) => this.row(r, null)));
    if (!ordered.length) this.list.appendChild(el('li', { className: 'hint', text: all.length ? 'No chats outside the groups' : 'No stored chats yet' }));
    const archived = this.rows.filter((r) => r.archived);
    clear(this.archivedList).append(...archived.map((r) => this.row(r, null)));
    this.archived.hidden = !archived.length;
    this.archivedLabel.textContent = `Archived (${archived.length})`;
    this.deleteAll.disabled = !this.rows.length;
    this.markOpen();
  }

  drawHits(hits) {
    const byId = new Map(this.rows.map((r) => [r.id, r]));
    const found = hits.filter((h) => h && byId.has(h.id));
    clear(this.list).append(...found.map((h) => this.row(byId.get(h.id), typeof h.snippet === 'string' ? h.snippet : '')));
    if (!found.length) this.list.appendChild(el('li', { className: 'hint', text: 'No chat holds these words' }));
    this.archived.hidden = true;
    if (this.groups) this.groups.element.hidden = true;
    this.markOpen();
  }

  row(r, snippet) {
    const title = typeof r.title === 'string' && r.title.trim() ? r.title : 'Untitled chat';
    const when = Number.isFinite(r.updatedMs) ? new Date(r.updatedMs).toLocaleString() : '';
    const action = (name, label, f) => el('button', {
      className: 'chat-action',
      text: label,
      attrs: { type: 'button', 'data-action': name, 'aria-label': `${label}: ${title}` },
      on: { click: f },
    });
    return el('li', { className: `chat-row${r.pinned ? ' pinned' : ''}`, dataset: { id: r.id } },
      el('button', { className: 'chat-open', attrs: { type: 'button', title: when }, on: { click: () => this.open(r.id) } },
        el('span', { className: 'chat-title', text: title }),
        typeof r.agent === 'string' && r.agent ? el('span', { className: 'chat-agent', text: this.view.agentName(r.agent) }) : null,
        snippet ? el('span', { className: 'chat-snippet', text: snippet }) : null),
      el('div', { className: 'chat-actions' },
        action('rename', 'Rename', () => this.rename(r, title)),
        action('fork', 'Fork', () => this.fork(r)),
        action('pin', r.pinned ? 'Unpin' : 'Pin', () => this.flag(r, { pinned: !r.pinned })),
        action('archive', r.archived ? 'Unarchive' : 'Archive', () => this.flag(r, { archived: !r.archived })),
        action('delete', 'Delete', () => this.remove(r, title)),
        this.groups && this.groups.groups.length ? this.groups.moveControl(r, title) : null));
  }

  async run(work) {
    try {
      await work();
    } catch (e) {
      this.showError(errorText(e));
      return;
    }
    await this.refresh();
  }

  async open(id) {
    if (this.view.chat.id === id) return;
    if (this.view.chat.running) {
      notify('Stop the running turn first, or wait for it to end.', 'info');
      return;
    }
    try {
      const thread = await invoke('load_thread', { ...this.key(), id });
      this.view.openStored(thread);
      clear(this.message);
    } catch (e) {
      this.showError(errorText(e));
    }
    this.markOpen();
  }

  rename(r, title) {
    const input = el('input', { className: 'chat-rename', attrs: { type: 'text', 'aria-label': 'New title', maxlength: '120' }, value: title });
    const error = el('div');
    openDialog({
      id: 'chat-rename-dialog',
      title: 'Rename the chat',
      returnFocus: () => this.search,
      build: (dialog, close) => {
        const save = async () => {
          const text = input.value.trim();
          try {
            await invoke('rename_thread', { ...this.key(), id: r.id, title: text });
          } catch (e) {
            clear(error).appendChild(errorLine(errorText(e)));
            return;
          }
          if (this.view.chat.id === r.id) this.view.chat.title = text;
          close();
          this.refresh();
        };
        input.addEventListener('keydown', (ev) => {
          if (ev.key === 'Enter') {
            ev.preventDefault();
            save();
          }
        });
        dialog.append(input, error,
          el('div', { className: 'dialog-buttons' },
            el('button', { text: 'Cancel', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } }),
            el('button', { className: 'primary', text: 'Rename', attrs: { type: 'button', 'data-answer': 'confirm' }, on: { click: save } })));
      },
    });
    input.select();
  }

  fork(r) {
    return this.run(() => invoke('fork_thread', { ...this.key(), id: r.id }));
  }

  flag(r, change) {
    return this.run(() => invoke('set_thread_flags', { ...this.key(), id: r.id, ...change }));
  }

  async remove(r, title) {
    if (this.view.chat.id === r.id && this.view.chat.running) {
      notify('Stop the running turn first, or wait for it to end.', 'info');
      return;
    }
    const yes = await askToConfirm({
      id: 'chat-delete-dialog',
      title: 'Delete the chat?',
      text: `“${title}” and its messages are deleted for good.`,
      confirmLabel: 'Delete',
      returnFocus: () => this.search,
    });
    if (!yes) return;
    await this.run(async () => {
      await invoke('delete_thread', { ...this.key(), id: r.id });
      if (this.view.chat.id === r.id) this.view.newChat();
    });
  }

  async removeAll() {
    const n = this.rows.length;
    if (!n) return;
    if (this.view.chat.running) {
      notify('Stop the running turn first, or wait for it to end.', 'info');
      return;
    }
    const yes = await askToConfirm({
      id: 'chat-delete-all-dialog',
      title: `Delete all ${chatCount(n)}?`,
      text: `All ${chatCount(n)} of this list, archived ones included, are deleted for good.`,
      confirmLabel: `Delete ${chatCount(n)}`,
      returnFocus: () => this.search,
    });
    if (!yes) return;
    await this.run(async () => {
      const removed = await invoke('delete_all_threads', this.key());
      if (this.view.chat.stored) this.view.newChat();
      notify(`Deleted ${chatCount(Number(removed) || 0)}.`, 'info');
    });
  }
}
