// The "Computer use" screen: the switch of full potential (the agent drives the whole
// desktop) and what the back end says of it: on or off, whether this desktop can give it,
// the key that stops the agent, the desktop's own sign on Wayland and what is still missing.
// The switch turns full potential on and off the same way the code side's card does.
import { el, errorText } from '../shared/dom.js';
import { SettingField, screen } from './settings_field.js';
import {
  FULL_CONTROL_SCREEN, fullControl, onFullControlChange, refreshFullControl, enableFullControl, disableFullControl,
  stopKeyText, answerLine,
} from '../chat/full_power.js';

function stateText(s) {
  if (s.enabled !== true) return 'Off: computer use stays in the app\u2019s preview window.';
  return s.ready === true ? 'On: the agent can use your whole desktop.' : 'On, but this desktop cannot give control yet.';
}

function fullControlGroup() {
  const control = el('input', { attrs: { type: 'checkbox' } });
  const field = new SettingField({
    id: 'full-control',
    label: 'Computer use: full potential',
    control,
    inline: true,
    hint: 'The agent may use your screen, mouse and keyboard: your own browser with its logins, your applications and your files.',
  });
  const state = el('p', { className: 'full-control-state', attrs: { id: 'full-control-state', role: 'status' } });
  const stop = el('p', { className: 'full-control-stop', attrs: { id: 'full-control-stop' } });
  const sign = el('p', { className: 'hint', attrs: { id: 'full-control-sign', hidden: true } });
  const missing = el('p', { className: 'full-control-missing', attrs: { id: 'full-control-missing', hidden: true } });
  const notice = el('p', { className: 'full-control-notice', attrs: { id: 'full-control-notice', role: 'status', hidden: true } });
  let busy = false;
  const show = (s) => {
    if (!s) return;
    if (!busy) control.checked = s.enabled === true;
    state.textContent = stateText(s);
    const key = stopKeyText(s);
    stop.textContent = s.enabled === true ? `Press ${key} to stop the AI at once.` : `While it is on, ${key} stops the AI at once.`;
    sign.textContent = typeof s.sign === 'string' ? s.sign : '';
    sign.hidden = !sign.textContent;
    missing.textContent = typeof s.missing === 'string' ? s.missing : '';
    missing.hidden = !missing.textContent;
  };
  const showNotice = (text) => {
    notice.textContent = text;
    notice.hidden = !text;
  };
  control.addEventListener('change', async () => {
    const on = control.checked;
    busy = true;
    control.disabled = true;
    field.clearMessages();
    showNotice('');
    // On Wayland the desktop may ask its questions now; the answer can take a while.
    if (on) state.textContent = 'Turning on\u2026 If the desktop asks about remote control, answer it.';
    try {
      if (on) {
        const answer = await enableFullControl();
        if (!answer || answer.status !== 'on') {
          control.checked = false;
          field.showError(answerLine(answer) || 'Full potential could not be turned on.');
        } else {
          field.showSaved('Turned on.');
          showNotice(answerLine(answer));
        }
      } else {
        await disableFullControl();
        field.showSaved('Turned off.');
      }
    } catch (e) {
      control.checked = !on;
      field.showError(errorText(e));
    } finally {
      busy = false;
      control.disabled = false;
      show(fullControl.status);
    }
  });
  onFullControlChange(show);
  return el('div', { className: 'settings-group full-control' },
    el('h3', { text: 'Full potential' }), field.row, state, stop, sign, missing, notice);
}

export function buildComputerScreen() {
  const node = screen(FULL_CONTROL_SCREEN, 'Computer use', 'Whether the agent may work on your whole desktop.', fullControlGroup());
  node.addEventListener('screen-shown', () => { refreshFullControl(); });
  return node;
}
