// The line under the message box: which provider and model the next turn will use (the
// settings' choice while the picker says default), the code side's mode and the approval
// level, changed in place.
import { el, clear, errorText, errorLine } from '../shared/dom.js';
import { store, onSettingsChange, providerChoices, setApproval, APPROVAL_LEVELS } from '../shared/settings.js';
import { mods, onModsChange, reloadMods } from '../knowledge/knowledge_store.js';

// The name the provider list shows for a provider id.
export function providerLabel(id) {
  const row = providerChoices().find(([p]) => p === id);
  return row ? row[1] : id;
}

// What the back end will run with: the picked provider and typed model, each falling back
// to the settings' own.
export function nextTurnModel(choice) {
  const s = store.settings || {};
  const provider = choice.provider || (typeof s.provider === 'string' ? s.provider : '');
  const model = choice.model || (typeof s.model === 'string' ? s.model : '');
  return { provider, model, fromSettings: !choice.provider };
}

function modelLineText(next, choice) {
  if (!next.provider) return 'Next turn: the provider chosen in Settings (none yet)';
  const provider = providerLabel(next.provider);
  const model = next.model || 'its default model';
  if (next.fromSettings) return `Next turn: ${provider} · ${model} (from Settings)`;
  if (!choice.model && next.model) return `Next turn: ${provider} · ${model} (the model from Settings)`;
  return `Next turn: ${provider} · ${model}`;
}

// The modes a code-side turn can run in, as the back end reads the run's profile word. Auto
// sends no word and lets the back end choose.
export const CODE_MODES = [
  ['', 'Auto'],
  ['build', 'Build'],
  ['plan', 'Plan (reads, changes nothing)'],
  ['ask', 'Ask (answers, changes nothing)'],
  ['fast', 'Fast'],
  ['ultra', 'Ultra'],
  ['focused_edit', 'Focused edit'],
  ['agentic', 'Agentic'],
  ['motion', 'Motion'],
];

// The value of a custom mode in the menu.
export const CUSTOM_MODE_PREFIX = 'custom:';

// The code side's mode menu with the user's own modes after the built-in ones; the view
// reads its choice with modeChoice() and customMode().
function buildModeSelect(view) {
  const select = el('select', { className: 'composer-mode', attrs: { 'aria-label': 'Mode' } },
    CODE_MODES.map(([value, label]) => el('option', { text: label, attrs: { value } })));
  const own = el('optgroup', { attrs: { label: 'Your modes' } });
  function showOwn() {
    const picked = select.value;
    clear(own);
    for (const m of mods.modes) own.appendChild(el('option', { text: m.name, attrs: { value: CUSTOM_MODE_PREFIX + m.id } }));
    if (own.childNodes.length && !own.isConnected) select.appendChild(own);
    if (!own.childNodes.length && own.isConnected) own.remove();
    select.value = picked;
    if (select.value !== picked) select.value = '';
  }
  onModsChange(showOwn);
  reloadMods();
  view.modeSelect = select;
  return el('label', { className: 'mode' }, 'Mode ', select);
}

// `view` gives modelChoice() and its provider and model fields; the bar follows both and
// the settings.
export function buildComposerBar(view) {
  const modelLine = el('span', { className: 'model-line' });
  const approval = el('select', { className: 'composer-approval', attrs: { 'aria-label': 'Approval level' } },
    APPROVAL_LEVELS.map(([value, label]) => el('option', { text: label, attrs: { value } })));
  const approvalError = el('span', { className: 'approval-error' });

  function showModel() {
    // A chat on an outside agent runs on that agent's model, not on the settings' provider.
    const agent = view.agentChoice ? view.agentChoice() : null;
    if (agent) {
      modelLine.textContent = `Next turn: ${view.agentName(agent)} · ${view.bridgeModels.text()}`;
      modelLine.dataset.provider = agent;
      modelLine.dataset.model = view.bridgeModels.choice().model || '';
      return;
    }
    const choice = view.modelChoice();
    const next = nextTurnModel(choice);
    modelLine.textContent = modelLineText(next, choice);
    modelLine.dataset.provider = next.provider;
    modelLine.dataset.model = next.model;
  }

  function showApproval() {
    const level = store.settings && typeof store.settings.approval === 'string' ? store.settings.approval : null;
    approval.disabled = !level;
    if (level) approval.value = level;
  }

  // The select shows the stored level until the save answered; a failed save puts it back.
  async function saveApproval() {
    const level = approval.value;
    clear(approvalError);
    approval.disabled = true;
    try {
      await setApproval(level);
    } catch (e) {
      approvalError.appendChild(errorLine(`Could not save the approval level: ${errorText(e)}`));
    } finally {
      showApproval();
    }
  }

  approval.addEventListener('change', saveApproval);
  view.showModelLine = showModel;
  view.providerSelect.addEventListener('change', showModel);
  view.modelInput.addEventListener('input', showModel);
  onSettingsChange(() => {
    showModel();
    showApproval();
  });
  showModel();
  showApproval();
  return el('div', { className: 'composer-bar' }, modelLine,
    view.side === 'code' ? buildModeSelect(view) : null,
    el('label', { className: 'approval' }, 'Approval ', approval), approvalError);
}
