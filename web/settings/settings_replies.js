// The replies-and-approvals screen: how freely the agent acts, how long its answers are,
// whether it may draw diagrams, and how many steps a turn may take.
import { el } from '../shared/dom.js';
import { store, onSettingsChange, saveSettings, setApproval, setSettingsValue, APPROVAL_LEVELS } from '../shared/settings.js';
import { SettingField, showValue, trackEditing, selectOf, screen } from './settings_field.js';

const REPLY_LENGTHS = [
  ['short', 'Short'],
  ['medium', 'Medium'],
  ['long', 'Long'],
];
const MAX_STEPS = 1000;

function stored(key) {
  return store.settings ? store.settings[key] : undefined;
}

export function buildRepliesScreen() {
  const approval = new SettingField({
    id: 'settings-approval',
    label: 'Approval level',
    control: selectOf(APPROVAL_LEVELS, { name: 'approval' }),
  });
  const length = new SettingField({
    id: 'settings-reply-length',
    label: 'Reply length',
    control: selectOf(REPLY_LENGTHS, { name: 'replyLength' }),
  });
  const diagrams = new SettingField({
    id: 'settings-diagrams',
    label: 'Draw plans, systems and processes as diagrams',
    control: el('input', { attrs: { type: 'checkbox', name: 'diagrams' } }),
    hint: 'Takes effect from the next answer.',
    inline: true,
  });
  const stepsInput = el('input', { attrs: { type: 'number', min: '1', max: String(MAX_STEPS), step: '1', name: 'maxIterations' } });
  trackEditing(stepsInput);
  const steps = new SettingField({ id: 'settings-max-steps', label: 'Most steps in one turn', control: stepsInput });

  const restore = (field, key) => () => showValue(field.control, stored(key));

  approval.control.addEventListener('change', () =>
    approval.save(() => setApproval(approval.control.value), restore(approval, 'approval')));
  length.control.addEventListener('change', () => {
    const value = length.control.value;
    length.save(() => setSettingsValue('set_reply_length', { length: value }, 'replyLength', value), restore(length, 'replyLength'));
  });
  diagrams.control.addEventListener('change', () => {
    const on = diagrams.control.checked;
    diagrams.save(() => setSettingsValue('set_diagrams', { on }, 'diagrams', on), restore(diagrams, 'diagrams'));
  });
  stepsInput.addEventListener('change', () => {
    const n = Number(stepsInput.value);
    steps.save(() => {
      if (!Number.isInteger(n) || n < 1 || n > MAX_STEPS) return Promise.reject(`Give a whole number from 1 to ${MAX_STEPS}.`);
      return saveSettings({ maxIterations: n });
    }, restore(steps, 'maxIterations'));
  });

  function fromStore() {
    showValue(approval.control, stored('approval'));
    showValue(length.control, stored('replyLength'));
    showValue(diagrams.control, stored('diagrams'));
    showValue(stepsInput, stored('maxIterations'));
  }
  onSettingsChange(fromStore);
  fromStore();
  return screen('replies', 'Replies and approvals', null, approval.row, length.row, diagrams.row, steps.row);
}
