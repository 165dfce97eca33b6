// The Code side's project menu: a new project (empty or from a template), and for the open
// project renaming it or its folder, moving it, pinning it in the recent list, taking it off
// that list, its checks and protected paths, its files, and closing it.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine, notify } from '../shared/dom.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';
import { menuButton } from '../shared/menu.js';

function field(id, label, props = {}) {
  const input = el('input', { attrs: { id, type: 'text', autocomplete: 'off', spellcheck: 'false', ...props } });
  return { input, label: el('label', { text: label, attrs: { for: id } }) };
}

function buttons(close, confirmLabel, confirm) {
  return el('div', { className: 'dialog-buttons' },
    el('button', { text: 'Cancel', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } }),
    el('button', { className: 'primary', text: confirmLabel, attrs: { type: 'button', 'data-answer': 'confirm' }, on: { click: confirm } }));
}

// One text field and a button: `act(value)` runs on Enter or the button; its failure is
// shown in the dialog, which stays open.
function askText({ id, title, label, value, confirmLabel, check, act }) {
  const f = field(`${id}-input`, label);
  f.input.value = value || '';
  const error = el('div', { attrs: { id: `${id}-error` } });
  openDialog({
    id,
    title,
    build: (dialog, close) => {
      const go = async () => {
        try {
          await act(f.input.value.trim());
          close();
        } catch (e) {
          clear(error).appendChild(errorLine(errorText(e)));
        }
      };
      f.input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); go(); } });
      if (check) f.input.addEventListener('input', () => check(f.input.value, error));
      dialog.append(f.label, f.input, error, buttons(close, confirmLabel, go));
    },
  });
  f.input.select();
}

// The folder browser of the new-project dialog: the place the project goes, its sub-folders,
// the folder above, and a new folder made there.
function folderBrowser(start) {
  const place = field('new-project-parent', 'Location');
  const list = el('ul', { className: 'folder-list', attrs: { 'aria-label': 'Folders here' } });
  const error = el('div');
  const newName = field('new-folder-name', 'New folder');
  const state = { path: start };
  const show = async (path) => {
    clear(error);
    try {
      const listing = await invoke('browse_dirs', { path });
      state.path = listing.path;
      place.input.value = listing.path;
      clear(list);
      if (listing.parent) {
        list.appendChild(el('li', {}, el('button', { className: 'link-button', text: '.. (the folder above)', attrs: { type: 'button', 'data-action': 'folder-up' }, on: { click: () => show(listing.parent) } })));
      }
      for (const e of listing.entries || []) {
        list.appendChild(el('li', {}, el('button', { className: 'link-button', text: e.name, attrs: { type: 'button', 'data-path': e.path }, on: { click: () => show(e.path) } })));
      }
    } catch (e) {
      clear(error).appendChild(errorLine(errorText(e)));
    }
  };
  // A typed or pasted place is taken when it names a folder that exists.
  place.input.addEventListener('change', async () => {
    const found = await invoke('folder_path', { path: place.input.value }).catch(() => null);
    if (typeof found === 'string') show(found);
    else clear(error).appendChild(errorLine('There is no folder at that place.'));
  });
  const makeFolder = async () => {
    try {
      const made = await invoke('create_folder', { parent: state.path, name: newName.input.value });
      newName.input.value = '';
      await show(made);
    } catch (e) {
      clear(error).appendChild(errorLine(errorText(e)));
    }
  };
  const node = el('div', { className: 'folder-browser' },
    place.label, place.input, list,
    el('div', { className: 'row' }, newName.label, newName.input,
      el('button', { text: 'Make folder', attrs: { type: 'button', 'data-action': 'make-folder' }, on: { click: makeFolder } })),
    error);
  show(start);
  return { node, path: () => state.path };
}

async function newProject(view) {
  const home = await invoke('projects_home').catch(() => null);
  const name = field('new-project-name', 'Name');
  const nameError = el('div', { attrs: { id: 'new-project-name-error', role: 'status' } });
  const error = el('div');
  const browser = folderBrowser(typeof home === 'string' ? home : null);
  let checking = 0;
  name.input.addEventListener('input', async () => {
    const ticket = ++checking;
    const refused = await invoke('check_project_name', { parent: browser.path(), name: name.input.value }).catch((e) => errorText(e));
    if (ticket !== checking) return;
    clear(nameError);
    if (typeof refused === 'string' && refused) nameError.appendChild(errorLine(refused));
  });
  openDialog({
    id: 'new-project-dialog',
    title: 'New project',
    build: (dialog, close) => {
      const create = async () => {
        try {
          const path = await invoke('create_project', { parent: browser.path(), name: name.input.value });
          close();
          await view.open(path);
        } catch (e) {
          clear(error).appendChild(errorLine(errorText(e)));
        }
      };
      dialog.append(name.label, name.input, nameError, browser.node, error, buttons(close, 'Create', create));
    },
  });
  name.input.focus();
}

async function fromTemplate(view) {
  let templates = [];
  try {
    templates = await invoke('template_list');
  } catch (e) {
    notify(errorText(e));
    return;
  }
  const error = el('div');
  openDialog({
    id: 'template-dialog',
    title: 'New project from a template',
    build: (dialog, close) => {
      const list = el('ul', { className: 'template-list' });
      for (const t of Array.isArray(templates) ? templates : []) {
        list.appendChild(el('li', {},
          el('button', {
            className: 'template-choice',
            attrs: { type: 'button', 'data-template': t.id },
            on: {
              click: async () => {
                try {
                  const path = await invoke('create_project_from_template', { id: t.id });
                  close();
                  await view.open(path);
                } catch (e) {
                  clear(error).appendChild(errorLine(errorText(e)));
                }
              },
            },
          }, el('strong', { text: t.name }), el('span', { className: 'hint', text: ` ${t.note || ''}` }))));
      }
      dialog.append(list, error, el('div', { className: 'dialog-buttons' },
        el('button', { text: 'Cancel', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } })));
    },
  });
}

function entryOf(view) {
  return (view.projects || []).find((p) => p.path === view.project) || null;
}

// The open project's checks (run the tests before a turn ends, the test command, paths the
// agent may not change) and what the back end notices about the folder.
async function projectSettings(view) {
  const path = view.project;
  const prefs = (entryOf(view) || {}).prefs || {};
  const hints = await invoke('project_safety_hints', { path }).catch(() => null);
  const verify = el('input', { attrs: { id: 'project-verify', type: 'checkbox' } });
  verify.checked = prefs.verify === true;
  const test = field('project-test-command', 'Test command');
  test.input.value = prefs.testCommand || '';
  const guarded = el('textarea', { attrs: { id: 'project-protected', rows: '3', spellcheck: 'false' } });
  guarded.value = (prefs.protected || []).join('\n');
  const error = el('div');
  // What the folder suggests: the test command its build files name, and paths worth
  // guarding (secrets, lock files).
  if (!test.input.value && hints && typeof hints.testCommand === 'string') test.input.placeholder = hints.testCommand;
  const suggested = hints && Array.isArray(hints.suggestedProtected)
    ? hints.suggestedProtected.filter((s) => !guarded.value.split('\n').includes(s)) : [];
  const suggestion = suggested.length
    ? el('p', { className: 'hint' }, `Suggested: ${suggested.join(', ')} `,
      el('button', { className: 'link-button', text: 'Add these', attrs: { type: 'button', 'data-action': 'add-suggested' },
        on: { click: (ev) => { guarded.value = [guarded.value.trim(), ...suggested].filter(Boolean).join('\n'); ev.target.parentNode.remove(); } } }))
    : null;
  openDialog({
    id: 'project-settings-dialog',
    title: 'Project checks',
    build: (dialog, close) => {
      const save = async () => {
        try {
          await invoke('set_project_prefs', {
            path,
            prefs: {
              verify: verify.checked,
              testCommand: test.input.value.trim() || null,
              protected: guarded.value.split('\n').map((s) => s.trim()).filter(Boolean),
            },
          });
          close();
          view.refreshRecent();
        } catch (e) {
          clear(error).appendChild(errorLine(errorText(e)));
        }
      };
      // Each label above its field; a missing suggestion is left out, not written as text.
      dialog.appendChild(el('div', { className: 'field-stack' },
        el('div', { className: 'row' }, verify, el('label', { text: 'Run the tests before a turn ends', attrs: { for: 'project-verify' } })),
        test.label, test.input,
        el('label', { text: 'Paths the agent may not change (one a line)', attrs: { for: 'project-protected' } }), guarded,
        el('div', { className: 'row' }, el('button', { text: 'Add a file…', attrs: { type: 'button', 'data-action': 'add-protected-file' }, on: { click: async () => {
          const chosen = await invoke('pick_file_path').catch((e) => { clear(error).appendChild(errorLine(errorText(e))); return null; });
          if (typeof chosen === 'string' && chosen) guarded.value = [guarded.value.trim(), chosen].filter(Boolean).join('\n');
        } } })),
        suggestion, error));
      dialog.appendChild(buttons(close, 'Save', save));
    },
  });
}

function treeNode(node) {
  if (!node || typeof node !== 'object') return null;
  const kids = Array.isArray(node.children) ? node.children : [];
  return el('li', { text: node.kind === 'folder' || kids.length ? `${node.name}/` : node.name },
    kids.length ? el('ul', {}, kids.map(treeNode)) : null);
}

async function showFiles(view) {
  let tree;
  try {
    tree = await invoke('workspace_tree', { folder: view.project });
  } catch (e) {
    notify(errorText(e));
    return;
  }
  openDialog({
    id: 'project-files-dialog',
    title: 'Project files',
    build: (dialog, close) => dialog.append(
      el('ul', { className: 'file-tree' }, treeNode(tree)),
      el('div', { className: 'dialog-buttons' }, el('button', { text: 'Close', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: close } }))),
  });
}

async function refreshAfter(view, work, openPath) {
  try {
    const out = await work();
    const path = openPath ? openPath(out) : view.project;
    await view.refreshRecent();
    if (path && path !== view.project) view.setProject(path);
  } catch (e) {
    notify(errorText(e));
  }
}

export function buildProjectMenu(view) {
  return menuButton({
    label: 'Project',
    className: 'project-menu-button',
    items: () => {
      const open = !!view.project;
      const entry = entryOf(view);
      const pinned = !!(entry && entry.pinned);
      return [
        { label: 'New project…', action: 'new-project', run: () => newProject(view) },
        { label: 'New from a template…', action: 'project-from-template', run: () => fromTemplate(view) },
        { label: 'Rename…', action: 'rename-project', disabled: !open, run: () => askText({
          id: 'rename-project-dialog', title: 'Rename the project', label: 'Name', confirmLabel: 'Rename',
          value: entry ? entry.name : '',
          act: async (name) => {
            await invoke('rename_project', { path: view.project, name });
            await view.refreshRecent();
            view.setProject(view.project);
          },
        }) },
        { label: 'Rename its folder…', action: 'rename-project-folder', disabled: !open, run: () => askText({
          id: 'rename-folder-dialog', title: 'Rename the project folder', label: 'Folder name', confirmLabel: 'Rename',
          value: entry ? entry.folder : '',
          check: async (name, error) => {
            const refused = await invoke('check_project_name', { parent: null, name }).catch((e) => errorText(e));
            clear(error);
            if (typeof refused === 'string' && refused) error.appendChild(errorLine(refused));
          },
          act: async (name) => {
            const moved = await invoke('rename_project_folder', { path: view.project, name });
            await view.refreshRecent();
            if (typeof moved === 'string' && moved) view.setProject(moved);
          },
        }) },
        { label: 'Moved elsewhere…', action: 'relocate-project', disabled: !open, run: async () => {
          const to = await invoke('pick_folder', { title: 'Where the project is now', start: view.project }).catch((e) => { notify(errorText(e)); return null; });
          if (typeof to === 'string' && to) refreshAfter(view, () => invoke('relocate_project', { from: view.project, to }), () => to);
        } },
        { label: pinned ? 'Unpin' : 'Pin to the top', action: 'pin-project', disabled: !open,
          run: () => refreshAfter(view, () => invoke('pin_project', { path: view.project, pinned: !pinned })) },
        { label: 'Remove from recent', action: 'remove-recent-project', disabled: !open, run: async () => {
          const ok = await askToConfirm({ id: 'remove-recent-dialog', title: 'Remove from recent projects', text: 'The folder and its files stay where they are.', confirmLabel: 'Remove' });
          if (ok) refreshAfter(view, () => invoke('remove_recent_project', { path: view.project }));
        } },
        { label: 'Checks…', action: 'project-settings', disabled: !open, run: () => projectSettings(view) },
        { label: 'Files…', action: 'project-files', disabled: !open, run: () => showFiles(view) },
        { label: 'Close project', action: 'close-project', disabled: !open, run: async () => {
          try {
            await invoke('close_project');
            view.setProject(null);
            await view.refreshRecent();
          } catch (e) {
            notify(errorText(e));
          }
        } },
      ];
    },
  });
}
