// The house-settings screen: per house model its pace ranges, prices and reasoning efforts,
// and the backup route that carries a turn on when its model is at its limit. Both are
// held for this run only.
import { invoke } from '../shared/bridge.js';
import { el } from '../shared/dom.js';
import { SettingField, screen } from './settings_field.js';
import { TableEditor } from './settings_table.js';

const HOUSE_COLUMNS = [
  { key: 'aliasId', label: 'Alias id', kind: 'text' },
  { key: 'efforts', label: 'Efforts', kind: 'list' },
  { key: 'paceMin', label: 'Pace from', kind: 'number' },
  { key: 'paceMax', label: 'Pace to', kind: 'number' },
  { key: 'fastMin', label: 'Fast from', kind: 'number' },
  { key: 'fastMax', label: 'Fast to', kind: 'number' },
  { key: 'priceInput', label: 'Input price', kind: 'number' },
  { key: 'priceOutput', label: 'Output price', kind: 'number' },
  { key: 'priceCache', label: 'Cache price', kind: 'number' },
];

function backupRoute() {
  const text = (type) => el('input', { attrs: { type, autocomplete: 'off', spellcheck: 'false' } });
  const provider = new SettingField({ id: 'backup-provider', label: 'Provider', control: text('text') });
  const model = new SettingField({ id: 'backup-model', label: 'Model', control: text('text') });
  const key = new SettingField({ id: 'backup-key', label: 'Key', control: text('password') });
  const full = new SettingField({
    id: 'backup-primary-full',
    label: 'The main model is at its limit now',
    control: el('input', { attrs: { type: 'checkbox' } }),
    inline: true,
  });
  const status = el('p', { className: 'hint', text: 'No backup route.', attrs: { id: 'backup-route-state', role: 'status' } });
  // The three texts form the route together: a route missing one of them is no route.
  const send = (field) => field.save(() => invoke('set_backup_route', {
    provider: provider.control.value,
    model: model.control.value,
    key: key.control.value,
    primaryFull: full.control.checked,
  }).then(() => {
    const complete = [provider, model, key].every((f) => f.control.value.trim());
    status.textContent = complete ? 'A backup route is set.' : 'No backup route.';
  }));
  for (const f of [provider, model, key, full]) f.control.addEventListener('change', () => send(f));
  return el('div', { className: 'settings-group' },
    el('h3', { text: 'Backup route' }),
    el('p', { className: 'hint', text: 'Carries a turn on, once, when its model is at its limit. Needs provider, model and key.' }),
    provider.row, model.row, key.row, full.row, status);
}

export function buildHouseScreen() {
  const house = new TableEditor({
    id: 'house-settings',
    caption: 'House models (paces in tokens per second, 20 to 170; efforts separated by commas)',
    columns: HOUSE_COLUMNS,
    idKey: 'aliasId',
    send: (entries) => invoke('set_house_settings', { entries }),
  });
  return screen('house', 'House settings', 'Held for this run.', house.node, backupRoute());
}
