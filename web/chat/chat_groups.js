// Chat groups in the chat side's list: named sets of chats with standing instructions and a
// folder of files. Groups are made, edited and deleted here (the whole list is sent back each
// time, as the back end keeps it); a chat moves into or out of a group from its row; the
// files of a group are listed, added through the file chooser and removed.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine, newId } from '../shared/dom.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';

const NAME_CHARS = 40;
const INSTRUCTIONS_CHARS = 4000;

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

function cleanGroups(value) {
  if (!Array.isArray(value)) return [];
  return value
    .filter((g) => g && typeof g.id === 'string' && typeof g.name === 'string')
    .map((g) => ({ id: g.id, name: g.name, instructions: typeof g.instructions === 'string' ? g.instructions : '' }));
}

export class ChatGroups {
  // `list` is the side's ChatList: its rows, its error line and its refresh.
  constructor(list) {
    this.list = list;
    this.groups = [];
    this.body = el('div', { className: 'chat-group-list' });
    this.element = el('div', { className: 'chat-groups', attrs: { role: 'group', 'aria-label': 'Chat groups' } },
      el('div', { className: 'chat-list-head' },
        el('h3', { className: 'chat-groups-head', text: 'Groups' }),
        el('button', {
          className: 'link-button',
          text: 'New group',
          attrs: { type: 'button', 'data-action': 'new-group' },
          on: { click: () => this.edit(null) },
        })),
      this.body);
  }

  async load() {
    this.groups = cleanGroups(await invoke('chat_groups'));
  }

  // The group a stored chat is in, when that group still exists.
  groupOf(row) {
    return row && typeof row.group === 'string' && this.groups.some((g) => g.id === row.group) ? row.group : null;
  }

  // Draws each group with its chats (`rows` already without the archived ones).
  draw(rows) {
    clear(this.body);
    for (const g of this.groups) {
      const members = rows.filter((r) => r.group === g.id);
      const action = (name, label, f) => el('button', {
        className: 'chat-action',
        text: label,
        attrs: { type: 'button', 'data-action': name, 'aria-label': `${label}: ${g.name}` },
        on: { click: f },
      });
      const chats = el('ul', { className: 'chat-rows', attrs: { 'aria-label': `Chats in ${g.name}` } },
        members.length ? members.map((r) => this.list.row(r, null)) : el('li', { className: 'hint', text: 'No chats in this group' }));
      this.body.appendChild(el('details', { className: 'chat-group', attrs: { open: true }, dataset: { groupId: g.id } },
        el('summary', {}, el('span', { className: 'chat-group-name', text: g.name }), ` (${members.length})`),
        el('div', { className: 'chat-actions' },
          action('edit-group', 'Edit', () => this.edit(g)),
          action('group-files', 'Files', () => this.files(g)),
          action('delete-group', 'Delete', () => this.remove(g))),
        chats));
    }
  }

  // The control on a chat's row that moves it into a group or out of one.
  moveControl(row, title) {
    const select = el('select', {
      className: 'chat-move',
      attrs: { 'aria-label': `Group of ${title}`, 'data-action': 'move-to-group' },
      on: { change: () => this.move(row, select.value) },
    },
    el('option', { text: 'No group', attrs: { value: '' } }),
    this.groups.map((g) => el('option', { text: g.name, attrs: { value: g.id } })));
    select.value = this.groupOf(row) || '';
    return select;
  }

  move(row, group) {
    return this.list.run(() => invoke('set_thread_flags', { side: 'chat', project: null, id: row.id, group }));
  }

  // Sends the whole list; the list the back end kept is shown.
  async send(groups) {
    this.groups = cleanGroups(await invoke('set_chat_groups', { groups }));
  }

  // A new group (`g` null) or a change to one: its name and its standing instructions.
  edit(g) {
    const name = el('input', {
      className: 'group-name',
      attrs: { type: 'text', id: 'group-name', maxlength: String(NAME_CHARS), autocomplete: 'off' },
      value: g ? g.name : '',
    });
    const instructions = el('textarea', {
      className: 'group-instructions',
      attrs: { id: 'group-instructions', rows: '4', maxlength: String(INSTRUCTIONS_CHARS) },
      value: g ? g.instructions : '',
    });
    const error = el('div');
    openDialog({
      id: 'chat-group-dialog',
      title: g ? 'Edit the group' : 'New chat group',
      returnFocus: () => this.list.search,
      build: (dialog, close) => {
        const save = async () => {
          const text = name.value.trim();
          if (!text) {
            clear(error).appendChild(errorLine('The group needs a name.'));
            return;
          }
          const changed = { id: g ? g.id : newId('group'), name: text, instructions: instructions.value.trim() };
          const groups = g ? this.groups.map((x) => (x.id === g.id ? changed : x)) : [...this.groups, changed];
          try {
            await this.send(groups);
          } catch (e) {
            clear(error).appendChild(errorLine(errorText(e)));
            return;
          }
          close();
          this.list.refresh();
        };
        name.addEventListener('keydown', (ev) => {
          if (ev.key === 'Enter') {
            ev.preventDefault();
            save();
          }
        });
        dialog.append(
          el('label', { text: 'Name', attrs: { for: 'group-name' } }), name,
          el('label', { text: 'Standing instructions for its chats (optional)', attrs: { for: 'group-instructions' } }), instructions,
          error,
          el('div', { className: 'dialog-buttons' },
            el('button', { text: 'Cancel', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } }),
            el('button', { className: 'primary', text: g ? 'Save' : 'Create', attrs: { type: 'button', 'data-answer': 'confirm' }, on: { click: save } })));
      },
    });
    name.select();
  }

  async remove(g) {
    const yes = await askToConfirm({
      id: 'chat-group-delete-dialog',
      title: 'Delete the group?',
      text: `“${g.name}” and its files are deleted for good. Its chats stay, outside any group.`,
      confirmLabel: 'Delete group',
      returnFocus: () => this.list.search,
    });
    if (!yes) return;
    await this.list.run(() => this.send(this.groups.filter((x) => x.id !== g.id)));
  }

  // The group's files: listed with their sizes, each removable; more added from the chooser.
  files(g) {
    const rows = el('ul', { className: 'group-files', attrs: { 'aria-label': `Files of ${g.name}` } });
    const message = el('div', { className: 'group-files-message', attrs: { role: 'status' } });
    const draw = (files) => {
      clear(rows);
      const list = Array.isArray(files) ? files.filter((f) => f && typeof f.name === 'string') : [];
      if (!list.length) rows.appendChild(el('li', { className: 'hint', text: 'No files yet' }));
      for (const f of list) {
        rows.appendChild(el('li', { className: 'group-file', dataset: { name: f.name } },
          el('span', { className: 'group-file-name', text: `${f.name} (${sizeText(f.size)})` }),
          el('button', {
            className: 'chat-action',
            text: 'Remove',
            attrs: { type: 'button', 'data-action': 'remove-group-file', 'aria-label': `Remove ${f.name}` },
            on: { click: () => act(() => invoke('remove_chat_group_file', { group: g.id, name: f.name })) },
          })));
      }
    };
    const act = async (work) => {
      clear(message);
      try {
        draw(await work());
      } catch (e) {
        message.appendChild(errorLine(errorText(e)));
      }
    };
    const add = () => act(async () => {
      const paths = await invoke('pick_file_paths');
      if (!Array.isArray(paths) || !paths.length) return invoke('chat_group_files', { group: g.id });
      const added = await invoke('add_chat_group_files', { group: g.id, paths });
      const refused = added && Array.isArray(added.refused) ? added.refused : [];
      for (const why of refused) message.appendChild(errorLine(`Not added: ${why}`));
      return added ? added.files : [];
    });
    openDialog({
      id: 'chat-group-files-dialog',
      title: `Files of ${g.name}`,
      returnFocus: () => this.list.search,
      build: (dialog, close) => {
        dialog.append(
          el('p', { className: 'hint', text: 'Replies in this group may read these copies.' }),
          rows, message,
          el('div', { className: 'dialog-buttons' },
            el('button', { text: 'Add files…', attrs: { type: 'button', 'data-action': 'add-group-files' }, on: { click: add } }),
            el('button', { className: 'primary', text: 'Close', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } })));
      },
    });
    act(() => invoke('chat_group_files', { group: g.id }));
  }
}
