// The Settings side: a list of screens, one per group of settings, and the screen shown.
import { el } from './dom.js';
import { buildProvidersScreen } from './settings_providers.js';
import { buildKeysScreen } from './settings_keys.js';
import { buildRepliesScreen } from './settings_replies.js';
import { buildAliasesScreen } from './settings_aliases.js';
import { buildHouseScreen } from './settings_house.js';
import { buildLookScreen } from './settings_look.js';
import { buildConnectorsScreen } from './settings_connectors.js';
import { buildMemoryScreen, buildSkillsScreen, buildModesScreen } from './settings_knowledge.js';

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
];

export function buildSettingsView(root) {
  const nav = el('nav', { className: 'settings-nav', attrs: { 'aria-label': 'Settings screens' } });
  const host = el('div', { className: 'settings-screens' });
  const buttons = new Map();
  const screens = new Map();
  function show(id) {
    for (const [k, node] of screens) node.hidden = k !== id;
    for (const [k, b] of buttons) {
      if (k === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    root.dataset.screen = id;
  }
  for (const [id, label, build] of SCREENS) {
    const button = el('button', { className: 'settings-nav-item', text: label, attrs: { type: 'button', id: `settings-nav-${id}` }, on: { click: () => show(id) } });
    buttons.set(id, button);
    nav.appendChild(button);
    const node = build();
    screens.set(id, node);
    host.appendChild(node);
  }
  root.appendChild(el('div', { className: 'settings' }, nav, host));
  show(SCREENS[0][0]);
}
