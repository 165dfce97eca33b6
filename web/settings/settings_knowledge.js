// The settings screens of what the agent keeps and knows: personal memory, skills (built-in,
// personal and the open project's: switch, view, write, delete, import) and the user's own
// modes and "/" commands.
import { invoke } from '../shared/bridge.js';
import { el, append, clear, errorText } from '../shared/dom.js';
import { screen } from './settings_field.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';
import { buildMemoryEditor } from '../knowledge/memory_editor.js';
import { mods, reloadMods, onModsChange } from '../knowledge/knowledge_store.js';

async function openProject() {
  try {
    const p = await invoke('current_project');
    return typeof p === 'string' && p ? p : null;
  } catch (_) {
    return null;
  }
}

function field(label, control) {
  return el('label', { className: 'field' }, el('span', { text: label }), control);
}

export function buildMemoryScreen() {
  const editor = buildMemoryEditor({ id: 'personal-memory', scope: 'personal', project: () => null });
  const node = screen('memory', 'Memory', 'Personal notes the agent keeps about how you like to work, for every project. Each project has its own notes too, under Project memory on the code side.', editor.node);
  new MutationObserver(() => { if (!node.hidden) editor.load(); }).observe(node, { attributes: true, attributeFilter: ['hidden'] });
  return node;
}

// A user skill is addressed by its folder, the last part of its path.
function folderName(skill) {
  const parts = String(skill.path || '').split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : skill.name;
}

export function buildSkillsScreen() {
  const list = el('ul', { className: 'skills-list', attrs: { id: 'skills-list' } });
  const status = el('p', { className: 'hint', attrs: { id: 'skills-status', role: 'status' } });
  let project = null;

  const scope = el('select', { attrs: { id: 'skill-scope' } }, el('option', { text: 'Personal', attrs: { value: 'personal' } }), el('option', { text: 'This project', attrs: { value: 'project' } }));
  const name = el('input', { attrs: { id: 'skill-name', placeholder: 'landing-page' } });
  const description = el('input', { attrs: { id: 'skill-description', placeholder: 'When to use it, in one line' } });
  const instructions = el('textarea', { attrs: { id: 'skill-instructions', rows: '8' } });
  const formError = el('p', { className: 'error', attrs: { id: 'skill-error', role: 'alert' } });
  const importScope = el('select', { attrs: { id: 'skill-import-scope' } }, el('option', { text: 'Personal', attrs: { value: 'personal' } }), el('option', { text: 'This project', attrs: { value: 'project' } }));
  const importSource = el('input', { attrs: { id: 'skill-import-source', placeholder: 'A SKILL.md file or folder, or a link' } });
  const importError = el('p', { className: 'error', attrs: { id: 'skill-import-error', role: 'alert' } });

  async function refresh() {
    project = await openProject();
    try {
      const skills = await invoke('skills_list', { project });
      clear(list);
      for (const s of skills) list.appendChild(row(s));
      status.textContent = `${skills.length} skills`;
    } catch (e) {
      status.textContent = errorText(e);
    }
  }

  function row(s) {
    const on = el('input', { attrs: { type: 'checkbox', 'aria-label': `Use ${s.name}` } });
    on.checked = !!s.enabled;
    on.addEventListener('change', async () => {
      try {
        await invoke('skills_set_enabled', { project, scope: s.scope, name: s.scope === 'builtin' ? s.name : folderName(s), on: on.checked });
      } catch (e) {
        status.textContent = errorText(e);
      }
      refresh();
    });
    const view = el('button', { text: 'View', attrs: { type: 'button' }, on: { click: () => showSkill(s) } });
    const user = s.scope !== 'builtin';
    const edit = user ? el('button', { text: 'Edit', attrs: { type: 'button' }, on: { click: () => editSkill(s) } }) : null;
    const remove = user ? el('button', { text: 'Delete', attrs: { type: 'button' }, on: { click: () => deleteSkill(s) } }) : null;
    return el('li', { className: 'skill-row', dataset: { skill: s.name, scope: s.scope } },
      el('label', { className: 'skill-switch' }, on, el('strong', { text: s.name })),
      el('span', { className: 'skill-scope', text: s.scope }),
      el('span', { className: 'hint skill-description', text: s.description }),
      el('span', { className: 'skill-actions' }, view, edit, remove));
  }

  async function showSkill(s) {
    let full;
    try {
      full = await invoke('skills_get', { project, name: s.name });
    } catch (e) {
      status.textContent = errorText(e);
      return;
    }
    openDialog({
      id: 'skill-view',
      title: full.name,
      build(dialog, close) {
        append(dialog, [el('p', { className: 'hint', text: full.description }),
          el('pre', { className: 'skill-text', text: full.instructions }),
          full.files.length ? el('p', { className: 'hint', text: `Files: ${full.files.join(', ')}` }) : null,
          el('button', { text: 'Close', attrs: { type: 'button' }, on: { click: close } })]);
      },
    });
  }

  async function editSkill(s) {
    try {
      const full = await invoke('skills_get', { project, name: s.name });
      scope.value = s.scope;
      name.value = folderName(s);
      description.value = full.description;
      instructions.value = full.instructions;
      name.focus();
    } catch (e) {
      status.textContent = errorText(e);
    }
  }

  async function deleteSkill(s) {
    const yes = await askToConfirm({ id: 'skill-delete', title: 'Delete skill', text: `Delete the skill ${s.name} and its files?`, confirmLabel: 'Delete' });
    if (!yes) return;
    try {
      await invoke('skills_delete', { project, scope: s.scope, name: folderName(s) });
    } catch (e) {
      status.textContent = errorText(e);
    }
    refresh();
  }

  async function saveSkill() {
    formError.textContent = '';
    try {
      await invoke('skills_save', { project, scope: scope.value, name: name.value, description: description.value, instructions: instructions.value });
      name.value = description.value = instructions.value = '';
      refresh();
    } catch (e) {
      formError.textContent = errorText(e);
    }
  }

  async function importSkill() {
    importError.textContent = 'Importing…';
    try {
      const got = await invoke('skills_import', { project, scope: importScope.value, source: importSource.value });
      importError.textContent = `Imported ${got.name}.`;
      importSource.value = '';
      refresh();
    } catch (e) {
      importError.textContent = errorText(e);
    }
  }

  const node = screen('skills', 'Skills', 'Instruction packs the agent opens for a kind of task. Switch one off to keep it out of the agent\'s list and the "/" menu.',
    status, list,
    el('h3', { text: 'New or edited skill' }),
    field('Keep it', scope), field('Name', name), field('When to use it', description), field('Instructions', instructions),
    el('button', { className: 'primary', text: 'Save skill', attrs: { type: 'button', id: 'skill-save' }, on: { click: saveSkill } }), formError,
    el('h3', { text: 'Import a skill' }),
    field('Keep it', importScope), field('From', importSource),
    el('button', { text: 'Import', attrs: { type: 'button', id: 'skill-import' }, on: { click: importSkill } }), importError);
  new MutationObserver(() => { if (!node.hidden) refresh(); }).observe(node, { attributes: true, attributeFilter: ['hidden'] });
  return node;
}

const BASES = [['build', 'Build'], ['ask', 'Ask'], ['plan', 'Plan'], ['none', 'No mode rules']];

export function buildModesScreen() {
  const modeList = el('ul', { className: 'mods-list', attrs: { id: 'modes-list' } });
  const commandList = el('ul', { className: 'mods-list', attrs: { id: 'commands-list' } });
  const modeId = { value: '' };
  const modeName = el('input', { attrs: { id: 'mode-name' } });
  const modeDescription = el('input', { attrs: { id: 'mode-description' } });
  const modeInstructions = el('textarea', { attrs: { id: 'mode-instructions', rows: '6' } });
  const modeBase = el('select', { attrs: { id: 'mode-base' } }, BASES.map(([v, l]) => el('option', { text: l, attrs: { value: v } })));
  const modeError = el('p', { className: 'error', attrs: { id: 'mode-error', role: 'alert' } });
  const commandPrevious = { value: null };
  const commandName = el('input', { attrs: { id: 'command-name', placeholder: 'fb-post' } });
  const commandDescription = el('input', { attrs: { id: 'command-description' } });
  const commandPrompt = el('textarea', { attrs: { id: 'command-prompt', rows: '5' } });
  const commandError = el('p', { className: 'error', attrs: { id: 'command-error', role: 'alert' } });

  function show() {
    clear(modeList);
    for (const m of mods.modes)
      modeList.appendChild(el('li', { dataset: { mode: m.id } }, el('strong', { text: m.name }), ` (runs as ${m.base}) `, el('span', { className: 'hint', text: m.description }),
        el('button', { text: 'Edit', attrs: { type: 'button' }, on: { click: () => { modeId.value = m.id; modeName.value = m.name; modeDescription.value = m.description; modeInstructions.value = m.instructions; modeBase.value = m.base; } } }),
        el('button', { text: 'Delete', attrs: { type: 'button' }, on: { click: () => invoke('mods_delete_mode', { id: m.id }).then(reloadMods, (e) => { modeError.textContent = errorText(e); }) } })));
    clear(commandList);
    for (const c of mods.commands)
      commandList.appendChild(el('li', { dataset: { command: c.name } }, el('strong', { text: `/${c.name}` }), ' ', el('span', { className: 'hint', text: c.description }),
        el('button', { text: 'Edit', attrs: { type: 'button' }, on: { click: () => { commandPrevious.value = c.name; commandName.value = c.name; commandDescription.value = c.description; commandPrompt.value = c.prompt; } } }),
        el('button', { text: 'Delete', attrs: { type: 'button' }, on: { click: () => invoke('mods_delete_command', { name: c.name }).then(reloadMods, (e) => { commandError.textContent = errorText(e); }) } })));
  }

  async function saveMode() {
    modeError.textContent = '';
    try {
      await invoke('mods_save_mode', { mode: { id: modeId.value, name: modeName.value, description: modeDescription.value, instructions: modeInstructions.value, base: modeBase.value } });
      modeId.value = '';
      modeName.value = modeDescription.value = modeInstructions.value = '';
      await reloadMods();
    } catch (e) {
      modeError.textContent = errorText(e);
    }
  }

  async function saveCommand() {
    commandError.textContent = '';
    try {
      await invoke('mods_save_command', { previous: commandPrevious.value, command: { name: commandName.value, description: commandDescription.value, prompt: commandPrompt.value } });
      commandPrevious.value = null;
      commandName.value = commandDescription.value = commandPrompt.value = '';
      await reloadMods();
    } catch (e) {
      commandError.textContent = errorText(e);
    }
  }

  onModsChange(show);
  const node = screen('modes', 'Modes and commands', 'Your own modes add instructions to every message while picked in the mode menu; your own commands are prompts you send by typing "/" and their name.',
    el('h3', { text: 'Modes' }), modeList,
    field('Name', modeName), field('About', modeDescription), field('Instructions', modeInstructions), field('Runs as', modeBase),
    el('button', { className: 'primary', text: 'Save mode', attrs: { type: 'button', id: 'mode-save' }, on: { click: saveMode } }), modeError,
    el('h3', { text: 'Commands' }), commandList,
    field('Name', commandName), field('About', commandDescription), field('Prompt', commandPrompt),
    el('button', { className: 'primary', text: 'Save command', attrs: { type: 'button', id: 'command-save' }, on: { click: saveCommand } }), commandError);
  new MutationObserver(() => { if (!node.hidden) reloadMods(); }).observe(node, { attributes: true, attributeFilter: ['hidden'] });
  return node;
}
