// The memory editor: the notes of one memory file, edited as text. It saves with the text it
// loaded as the base, so notes the agent added while it was open are kept, and says so.
import { invoke } from '../shared/bridge.js';
import { el, errorText } from '../shared/dom.js';
import { openDialog } from '../shared/dialog.js';

function savedText(kept, cleared) {
  if (cleared && !kept) return 'Memory cleared.';
  if (!kept) return 'Saved.';
  return `Saved. ${kept === 1 ? '1 note' : `${kept} notes`} kept that the agent added while you edited.`;
}

// `scope` is "personal" or "project"; `project()` gives the project folder for the latter.
export function buildMemoryEditor({ id, scope, project }) {
  const area = el('textarea', { className: 'memory-text', attrs: { id: `${id}-text`, rows: '12', spellcheck: 'false', 'aria-label': scope === 'project' ? 'Project memory' : 'Personal memory' } });
  const status = el('p', { className: 'memory-status hint', attrs: { id: `${id}-status`, role: 'status' } });
  const info = el('p', { className: 'hint memory-file' });
  const save = el('button', { className: 'primary', text: 'Save memory', attrs: { type: 'button', id: `${id}-save` } });
  const reload = el('button', { text: 'Reload', attrs: { type: 'button', id: `${id}-reload` } });
  let base = null;

  async function load() {
    status.textContent = '';
    try {
      const got = await invoke('get_memory', { scope, path: scope === 'project' ? project() : null });
      base = got.text;
      area.value = got.text;
      area.maxLength = got.limit + 200;
      info.textContent = `Kept in ${got.file}` + (got.instructionsFile ? ` · the project's instructions come from ${got.instructionsFile}` : '');
      save.disabled = false;
    } catch (e) {
      base = null;
      save.disabled = true;
      status.textContent = errorText(e);
    }
  }

  async function store() {
    save.disabled = true;
    status.textContent = 'Saving…';
    try {
      const kept = await invoke('set_memory', { scope, path: scope === 'project' ? project() : null, text: area.value, base });
      const cleared = !area.value.trim();
      await load();
      status.textContent = savedText(kept, cleared);
    } catch (e) {
      status.textContent = errorText(e);
      save.disabled = false;
    }
  }

  save.addEventListener('click', store);
  reload.addEventListener('click', load);
  const node = el('div', { className: 'memory-editor', attrs: { id } }, info, area, el('div', { className: 'row' }, save, reload), status);
  return { node, load };
}

// The project's memory in a dialog, from the code side's project bar.
export function openProjectMemory(project) {
  openDialog({
    id: 'project-memory',
    title: 'Project memory',
    build(dialog, close) {
      const editor = buildMemoryEditor({ id: 'project-memory-editor', scope: 'project', project: () => project });
      dialog.append(
        el('p', { className: 'hint', text: 'Notes the agent keeps about this project, one per line. It reads them at the start of every turn.' }),
        editor.node,
        el('button', { text: 'Close', attrs: { type: 'button' }, on: { click: close } }));
      editor.load();
    },
  });
}
