// The Settings side: a list of screens, one per group of settings, and the screen shown.
import { el } from '../shared/dom.js';
import { buildProvidersScreen } from './settings_providers.js';
import { buildKeysScreen } from './settings_keys.js';
import { buildRepliesScreen } from './settings_replies.js';
import { buildAliasesScreen } from './settings_aliases.js';
import { buildHouseScreen } from './settings_house.js';
import { buildLookScreen, startLook } from './settings_look.js';
import { buildConnectorsScreen } from './settings_connectors.js';
import { buildEngineScreen } from './settings_engine.js';
import { buildMemoryScreen, buildSkillsScreen, buildModesScreen } from './settings_knowledge.js';
import { buildUsageScreen } from './settings_usage.js';
import { buildAppScreen } from './settings_app.js';
import { buildAgentsScreen } from './settings_agents.js';
import { buildComputerScreen } from './settings_computer.js';

const SCREENS = [
  ['providers', 'Providers and models', buildProvidersScreen],
  ['keys', 'Keys', buildKeysScreen],
  ['replies', 'Replies and approvals', buildRepliesScreen],
  ['aliases', 'Model aliases', buildAliasesScreen],
  ['house', 'House settings', buildHouseScreen],
  ['look', 'Window look', buildLookScreen],
  ['memory', 'Memory', buildMemoryScreen],
  ['skills', 'Skills', buildSkillsScreen],
  ['modes', 'Modes and commands', buildModesScreen],
  ['connectors', 'Connectors', buildConnectorsScreen],
  ['engine', 'Delegation engine', buildEngineScreen],
  ['agents', 'Coding agents', buildAgentsScreen],
  ['usage', 'Usage', buildUsageScreen],
  ['computer', 'Computer use', buildComputerScreen],
  ['app', 'This app', buildAppScreen],
];

// The list of screens is there from the start; the screens themselves are built the first
// time the side or one of its screens is shown, all at once, so that a field of any screen
// can be reached as soon as the side is open. What the look does at start runs at once.
export function buildSettingsView(root) {
  const nav = el('nav', { className: 'settings-nav', attrs: { 'aria-label': 'Settings screens' } });
  const host = el('div', { className: 'settings-screens' });
  const buttons = new Map();
  const screens = new Map();
  let current = SCREENS[0][0];
  function buildScreens() {
    if (screens.size) return;
    for (const [id, , build] of SCREENS) {
      const node = build();
      node.hidden = id !== current;
      screens.set(id, node);
      host.appendChild(node);
    }
  }
  function show(id) {
    current = id;
    buildScreens();
    for (const [k, node] of screens) node.hidden = k !== id;
    for (const [k, b] of buttons) {
      if (k === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    root.dataset.screen = id;
    // A screen that shows what the back end counts reads it afresh each time it is shown.
    screens.get(id).dispatchEvent(new Event('screen-shown'));
  }
  for (const [id, label] of SCREENS) {
    const button = el('button', { className: 'settings-nav-item', text: label, attrs: { type: 'button', id: `settings-nav-${id}` }, on: { click: () => show(id) } });
    buttons.set(id, button);
    nav.appendChild(button);
  }
  root.appendChild(el('div', { className: 'settings' }, nav, host));
  buttons.get(current).setAttribute('aria-current', 'page');
  root.dataset.screen = current;
  startLook();
  return { buildScreens };
}
