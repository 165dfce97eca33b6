// The model-alias screen: how each house model is labelled, weighed, paced and routed. The
// back end keeps these tables in memory only, so they hold for this run; the route keys are
// secrets and stay in the back end's memory, never in the page's storage.
import { invoke } from '../shared/bridge.js';
import { el } from '../shared/dom.js';
import { screen } from './settings_field.js';
import { TableEditor } from './settings_table.js';

const ALIAS = { key: 'aliasId', label: 'Alias id', kind: 'text' };

const TABLES = [
  {
    id: 'alias-labels',
    caption: 'Labels',
    columns: [ALIAS, { key: 'label', label: 'Label', kind: 'text' }, { key: 'company', label: 'Company', kind: 'text' }],
    send: (entries) => invoke('set_alias_labels', { entries: entries.map((e) => ({ ...e, company: e.company || null })) }),
  },
  {
    id: 'alias-multiples',
    caption: 'Usage multiples (0.5 to 50)',
    columns: [ALIAS, { key: 'multiple', label: 'Multiple', kind: 'number', required: true }],
    send: (entries) => invoke('set_alias_multiples', { entries }),
  },
  {
    id: 'alias-paces',
    caption: 'Paces in tokens per second (above 170: no pacing)',
    columns: [ALIAS, { key: 'tps', label: 'Tokens per second', kind: 'number', required: true }],
    send: (entries) => invoke('set_alias_paces', { entries }),
  },
  {
    id: 'alias-routes',
    caption: 'Routes',
    columns: [ALIAS, { key: 'provider', label: 'Provider', kind: 'text' }, { key: 'model', label: 'Model', kind: 'text' },
      { key: 'key', label: 'Key', kind: 'secret' }],
    send: (entries) => invoke('set_alias_routes', {
      routes: entries.map((e) => ({ aliasId: e.aliasId, provider: e.provider || '', model: e.model || '', key: e.key || '' })),
    }),
  },
];

export function buildAliasesScreen() {
  const tables = TABLES.map((t) => new TableEditor({ ...t, idKey: 'aliasId' }));
  return screen('aliases', 'Model aliases', 'Held for this run. A row is used once its alias id is filled in; a route needs all four fields.',
    ...tables.map((t) => t.node));
}
