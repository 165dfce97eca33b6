// The "This app" screen: updates, start at login, desktop notifications, how the agent
// waits and works, and what this copy knows about itself (its computer's name, the page's
// recoveries and the main thread's stalls).
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine } from '../shared/dom.js';
import { SettingField, screen, selectOf, showValue } from './settings_field.js';
import { store, onSettingsChange } from '../shared/settings.js';

// The update's steps, in order: the next copy is told it comes from an update, the other
// copies close, the updater replaces the program, and this copy starts again as the new one.
async function installUpdate(status) {
  clear(status).append('Installing the update…');
  await invoke('update_starting');
  await invoke('prepare_update_install');
  await invoke('plugin:updater|install');
  status.textContent = 'Restarting…';
  await invoke('plugin:process|restart');
}

function updatesGroup() {
  const status = el('div', { className: 'hint', attrs: { id: 'update-state', role: 'status' } });
  const check = async () => {
    clear(status).append('Looking for an update…');
    try {
      const found = await invoke('plugin:updater|check');
      clear(status);
      if (!found) {
        status.append('This is the newest version.');
        return;
      }
      status.append(el('p', { text: `Version ${found.version} is out (this is ${found.currentVersion}).` }));
      if (found.notes) status.append(el('p', { className: 'update-notes', text: found.notes }));
      if ((await invoke('update_self_install')) !== true) {
        status.append(el('p', { text: 'This copy cannot replace itself: install the new version the way you installed this one.' }));
        return;
      }
      status.append(el('button', {
        className: 'primary',
        text: 'Install and restart',
        attrs: { type: 'button', 'data-action': 'install-update' },
        on: { click: () => installUpdate(status).catch((e) => clear(status).appendChild(errorLine(errorText(e)))) },
      }));
    } catch (e) {
      clear(status).appendChild(errorLine(errorText(e)));
    }
  };
  return el('div', { className: 'settings-group' },
    el('h3', { text: 'Updates' }),
    el('button', { text: 'Check for updates', attrs: { type: 'button', 'data-action': 'check-update' }, on: { click: check } }),
    status);
}

function startAtLogin() {
  const control = el('input', { attrs: { type: 'checkbox' } });
  const f = new SettingField({ id: 'start-at-login', label: 'Start at login', control, inline: true });
  const read = () => invoke('plugin:autostart|is_enabled').then((on) => { control.checked = on === true; }, (e) => f.showError(errorText(e)));
  control.addEventListener('change', () => f.save(
    () => invoke(control.checked ? 'plugin:autostart|enable' : 'plugin:autostart|disable'),
    () => { control.checked = !control.checked; }));
  return { row: f.row, read };
}

function notifications() {
  const status = el('span', { className: 'hint', attrs: { id: 'notification-state', role: 'status' } });
  const test = async () => {
    try {
      let granted = await invoke('plugin:notification|is_permission_granted');
      if (granted !== true) granted = (await invoke('plugin:notification|request_permission')) === 'granted';
      if (!granted) {
        status.textContent = 'The desktop does not allow notifications.';
        return;
      }
      await invoke('plugin:notification|notify', { title: 'Brindlemarsh', body: 'Notifications reach you here.' });
      status.textContent = 'Sent.';
    } catch (e) {
      // The bus's own words mean nothing to a user; they stay in the line's tooltip.
      const raw = errorText(e);
      const line = errorLine(/ServiceUnknown|not provided by any|NoReply|Timeout|timed out|Cannot autolaunch/i.test(raw)
        ? 'No notification service answers on this desktop, so notifications cannot be shown.'
        : 'The desktop did not show the notification.');
      line.title = raw;
      clear(status).appendChild(line);
    }
  };
  return el('div', { className: 'settings-group' },
    el('h3', { text: 'Notifications' }),
    el('div', { className: 'row' },
      el('button', { text: 'Send a test notification', attrs: { type: 'button', 'data-action': 'test-notification' }, on: { click: test } }),
      status));
}

// How long the agent waits for an answer, next-prompt suggestions, and helpers at once.
function agentGroup() {
  const wait = selectOf([['0', 'Do not wait'], ['2', '2 minutes'], ['5', '5 minutes'], ['10', '10 minutes'], ['30', '30 minutes']]);
  const waitField = new SettingField({ id: 'ask-wait', label: 'When the agent asks a question, wait for the answer', control: wait });
  wait.addEventListener('change', () => waitField.save(() => invoke('set_ask_wait', { minutes: Number(wait.value) }),
    () => showValue(wait, store.settings && store.settings.askWaitMinutes)));
  const suggest = el('input', { attrs: { type: 'checkbox' } });
  const suggestField = new SettingField({ id: 'prompt-suggestions', label: 'Suggest a next prompt after a reply', control: suggest, inline: true });
  suggest.addEventListener('change', () => suggestField.save(() => invoke('set_prompt_suggestions', { on: suggest.checked }),
    () => { suggest.checked = !suggest.checked; }));
  const workers = selectOf([['auto', 'Decide for me'], ['0', 'No helpers'], ...[2, 3, 4, 5, 6, 7, 8].map((n) => [String(n), `${n} helpers`])]);
  const workersField = new SettingField({ id: 'swarm-workers', label: 'Helpers working at once', control: workers });
  const shownWorkers = () => {
    const s = store.settings || {};
    return s.swarmAuto ? 'auto' : String(s.swarmWorkers ?? 'auto');
  };
  workers.addEventListener('change', () => workersField.save(
    () => invoke('set_swarm_workers', workers.value === 'auto' ? { workers: 8, auto: true } : { workers: Number(workers.value), auto: false }),
    () => { workers.value = shownWorkers(); }));
  const show = () => {
    const s = store.settings;
    if (!s) return;
    showValue(wait, String(s.askWaitMinutes ?? 0));
    suggest.checked = s.promptSuggestions !== false;
    workers.value = shownWorkers();
  };
  onSettingsChange(show);
  show();
  return el('div', { className: 'settings-group' }, el('h3', { text: 'The agent' }), waitField.row, suggestField.row, workersField.row);
}

function aboutGroup() {
  const name = el('p', { attrs: { id: 'computer-name' } });
  const stalls = el('p', { className: 'hint', attrs: { id: 'host-stalls', role: 'status' } });
  const log = el('ul', { className: 'recovery-log', attrs: { 'aria-label': 'Recent recoveries of the page' } });
  const read = async () => {
    const computer = await invoke('computer_name').catch(() => '');
    name.textContent = computer ? `This computer: ${computer}` : 'This computer has no name the app can read.';
  };
  const look = async () => {
    try {
      const s = await invoke('host_stalls');
      stalls.textContent = s.count ? `The window stopped answering ${s.count} times since the last look, the longest for ${s.worstMs} ms.`
        : 'The window has answered without stalls since the last look.';
      const lines = await invoke('ui_recovery_log', { count: 10 });
      clear(log);
      for (const l of Array.isArray(lines) ? lines : []) log.appendChild(el('li', { text: typeof l === 'string' ? l : JSON.stringify(l) }));
      if (!log.firstChild) log.appendChild(el('li', { text: 'The page has not needed a recovery.' }));
    } catch (e) {
      clear(stalls).appendChild(errorLine(errorText(e)));
    }
  };
  return {
    node: el('div', { className: 'settings-group' }, el('h3', { text: 'About this copy' }), name,
      el('button', { text: 'Look for stalls and recoveries', attrs: { type: 'button', 'data-action': 'host-health' }, on: { click: look } }),
      stalls, log),
    read,
  };
}

export function buildAppScreen() {
  const login = startAtLogin();
  const about = aboutGroup();
  const node = screen('app', 'This app', 'Updates, start at login, notifications and how the agent works.',
    updatesGroup(),
    el('div', { className: 'settings-group' }, el('h3', { text: 'Start' }), login.row),
    notifications(), agentGroup(), about.node);
  node.addEventListener('screen-shown', () => { login.read(); about.read(); });
  return node;
}
