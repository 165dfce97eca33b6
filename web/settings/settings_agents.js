// The outside coding agents' screen: every configured instance with its status, version,
// sign-in state and usage limits, with Refresh, Update (its last lines shown), its models and
// an editor that saves the whole list; and a usage view of the programs' own logs by day or
// by hour.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText, errorLine, countText } from '../shared/dom.js';
import { screen } from './settings_field.js';
import { signInControls } from './agent_sign_in.js';
import { askToConfirm } from '../shared/dialog.js';

function limitsText(limits) {
  if (!limits || !Array.isArray(limits.windows)) return '';
  if (limits.unavailable) return limits.unavailable.message || 'Limits unavailable.';
  return limits.windows.map((w) => `${w.label}: ${typeof w.usedPercent === 'number' ? Math.round(w.usedPercent) : '–'}%`).join(' · ');
}

function envRow(entry) {
  const name = el('input', { className: 'agent-env-name', attrs: { type: 'text', value: entry.name || '', 'aria-label': 'Variable name' } });
  const value = el('input', { className: 'agent-env-value', attrs: { type: entry.sensitive ? 'password' : 'text', value: entry.value || '', 'aria-label': 'Value' } });
  const sensitive = el('input', { className: 'agent-env-sensitive', attrs: { type: 'checkbox' } });
  sensitive.checked = entry.sensitive === true;
  // A value marked secret is hidden at once, not only once it is saved.
  sensitive.addEventListener('change', () => { value.type = sensitive.checked ? 'password' : 'text'; });
  const row = el('div', { className: 'agent-env row' }, name, value,
    el('label', { className: 'setting inline' }, sensitive, ' Secret'),
    el('button', { text: 'Remove', attrs: { type: 'button' }, on: { click: () => row.remove() } }));
  return row;
}

// The editor of one instance; `name` is what its row is called (the program's own name while
// the instance has none of its own).
function editorFor(instance, name, onSave) {
  const shown = { ...instance, displayName: instance.displayName || name || '' };
  const field = (key, label) => el('label', { className: 'setting' }, label,
    el('input', { className: `agent-edit-${key}`, attrs: { type: 'text', value: shown[key] || '' } }));
  const enabled = el('input', { className: 'agent-edit-enabled', attrs: { type: 'checkbox' } });
  enabled.checked = instance.enabled !== false;
  const envs = el('div', { className: 'agent-envs' }, (instance.environment || []).map(envRow));
  const status = el('div', { className: 'agent-edit-status', attrs: { role: 'status' } });
  const form = el('form', { className: 'agent-editor' },
    field('displayName', 'Name'), field('binaryPath', 'Program path'), field('homePath', 'Home folder'),
    field('launchArgs', 'Arguments'),
    el('label', { className: 'setting inline' }, enabled, ' Enabled'),
    envs,
    el('button', { text: 'Add variable', attrs: { type: 'button' }, on: { click: () => envs.appendChild(envRow({})) } }),
    el('button', { className: 'agent-edit-save', text: 'Save', attrs: { type: 'submit' } }),
    status);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const edited = { ...instance, enabled: enabled.checked };
    for (const key of ['displayName', 'binaryPath', 'homePath', 'launchArgs']) edited[key] = form.querySelector(`.agent-edit-${key}`).value;
    edited.environment = [...envs.querySelectorAll('.agent-env')].map((r) => ({
      name: r.querySelector('.agent-env-name').value,
      value: r.querySelector('.agent-env-value').value,
      sensitive: r.querySelector('.agent-env-sensitive').checked,
    }));
    clear(status).textContent = 'Saving…';
    try {
      await onSave(edited);
    } catch (e) {
      clear(status).appendChild(errorLine(errorText(e)));
    }
  });
  return form;
}

// A fresh instance id for `driver` by the save's rule: a letter first, then letters, digits,
// "-" and "_", at most 64 bytes, and no other instance's.
export function freshInstanceId(driver, taken) {
  let base = String(driver || '').replace(/[^A-Za-z0-9_-]/g, '-').slice(0, 56);
  if (!/^[A-Za-z]/.test(base)) base = `agent-${base}`.slice(0, 56);
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n += 1) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

// The name of a program by its registry id, from `bridge_drivers`; the id while unknown.
function driverName(drivers, id) {
  const row = drivers.find((d) => d.id === id);
  return row ? row.name : id;
}

// `drivers()` gives the registry rows known by now, whose names the table shows.
function usageView(drivers) {
  const period = el('select', { className: 'agents-usage-period', attrs: { 'aria-label': 'Period' } },
    el('option', { text: 'Last 24 hours, by hour', attrs: { value: '1' } }),
    el('option', { text: 'Last 7 days, by day', attrs: { value: '7' } }),
    el('option', { text: 'Last 30 days, by day', attrs: { value: '30' } }));
  const out = el('div', { className: 'agents-usage-table' });
  async function show() {
    clear(out).textContent = 'Reading the agents\' logs…';
    let s;
    try {
      s = await invoke('bridge_usage_summary', { days: Number(period.value), offsetMinutes: new Date().getTimezoneOffset() });
    } catch (e) {
      clear(out).appendChild(errorLine(errorText(e)));
      return;
    }
    const cost = (c) => (c ? (c.input + c.cacheRead + c.cacheWrite + c.output).toFixed(2) : '–');
    const head = el('tr', {}, ['Agent', 'Model', 'Input', 'Cache read', 'Cache write', 'Output', 'Cost', 'Busiest bucket']
      .map((t) => el('th', { text: t })));
    const rows = s.models.map((m) => {
      const busiest = m.buckets.reduce((best, b, i) => (b.tokens > m.buckets[best].tokens ? i : best), 0);
      return el('tr', { dataset: { provider: m.provider, model: m.model } },
        el('td', { text: driverName(drivers(), m.provider) }), el('th', { text: m.model, attrs: { scope: 'row' } }),
        ...['input', 'cacheRead', 'cacheWrite', 'output'].map((k) => el('td', { text: countText(m.tokens[k]), dataset: { key: k } })),
        el('td', { text: cost(m.cost), dataset: { key: 'cost' } }),
        el('td', { text: new Date(s.buckets[busiest]).toLocaleString(), dataset: { key: 'bucket' } }));
    });
    clear(out).append(
      el('div', { className: 'hint agents-usage-summary', dataset: { resolution: s.resolution, buckets: String(s.buckets.length) },
        text: `${s.resolution === 'hour' ? 'Hourly' : 'Daily'}, ${s.buckets.length} buckets. Sessions: ${Object.entries(s.sessions).map(([k, v]) => `${k} ${v}`).join(', ') || 'none'}.` }),
      rows.length ? el('table', { className: 'agents-usage-models' }, el('thead', {}, head), el('tbody', {}, rows)) : el('div', { className: 'hint', text: 'No usage in this period.' }));
  }
  return el('div', { className: 'agents-usage' }, el('h3', { text: 'Usage from the agents\' own logs' }), period,
    el('button', { className: 'agents-usage-show', text: 'Show', attrs: { type: 'button' }, on: { click: show } }), out);
}

export function buildAgentsScreen() {
  const list = el('ul', { className: 'agents-list' });
  const note = el('div', { className: 'agents-note', attrs: { 'aria-live': 'polite' } });
  // The instance list as it was loaded or last saved: a save sends it whole, so that an
  // instance whose check failed (and has no status) is not dropped with its secrets.
  let instances = [];
  let drivers = [];
  const addSelect = el('select', { className: 'agents-add-driver', attrs: { 'aria-label': 'Program' } });
  const addNote = el('div', { className: 'agents-add-note', attrs: { role: 'status' } });
  // Each instance's last sign-in view and sign-out answer, kept across refreshes.
  const accounts = { views: new Map(), signOuts: new Map() };

  // Saves and loads run one after another, each save building its list from what the load or
  // save before it left: two quick adds would otherwise both start from the same list, and an
  // add made while the screen still loads would save the list without the instances the load
  // is bringing, and so delete them.
  let queue = Promise.resolve();
  function inTurn(task) {
    const run = queue.then(task);
    queue = run.catch(() => {});
    return run;
  }
  function saveList(change) {
    return inTurn(async () => {
      const saved = await invoke('bridge_save_providers', { list: change(instances) });
      if (Array.isArray(saved)) instances = saved;
      await load(false);
    });
  }

  function save(edited) {
    return saveList((list) => list.map((i) => (i.id === edited.id ? edited : i)));
  }

  async function loadDrivers() {
    try {
      const rows = await invoke('bridge_drivers');
      drivers = Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === 'string' && typeof r.name === 'string') : [];
    } catch (e) {
      clear(addNote).appendChild(errorLine(errorText(e)));
      return;
    }
    const ordered = [...drivers.filter((d) => d.featured), ...drivers.filter((d) => !d.featured)];
    clear(addSelect).append(...ordered.map((d) => el('option', { text: d.name, attrs: { value: d.id } })));
  }

  // A new instance of the picked program: a second account of one already set up gets a
  // name of its own.
  async function addAgent() {
    const driver = drivers.find((d) => d.id === addSelect.value);
    if (!driver) return;
    // The new instance is made from the list its save starts from, so its id is fresh there.
    let instance = null;
    const withNew = (list) => {
      const same = list.filter((i) => i.driver === driver.id).length;
      instance = {
        id: freshInstanceId(driver.id, list.map((i) => i.id)),
        driver: driver.id,
        displayName: same ? `${driver.name} ${same + 1}` : '',
        accentColor: '',
        enabled: true,
        binaryPath: '',
        homePath: '',
        shadowHomePath: '',
        autoCompactWindow: '',
        launchArgs: '',
        environment: [],
      };
      return [...list, instance];
    };
    clear(addNote).textContent = 'Adding…';
    try {
      await saveList(withNew);
      // The save keeps a fresh, valid id unless the program takes a single instance.
      clear(addNote).textContent = instances.some((i) => i.id === instance.id)
        ? `Added ${instance.displayName || driver.name}.`
        : `${driver.name} can be set up only once.`;
    } catch (e) {
      clear(addNote).appendChild(errorLine(errorText(e)));
    }
  }

  async function remove(s) {
    const yes = await askToConfirm({
      id: 'agent-remove-dialog',
      title: `Remove ${s.name}?`,
      text: `${s.name} is taken off this list, with the secrets saved for it.`,
      confirmLabel: 'Remove',
      returnFocus: () => addSelect,
    });
    if (!yes) return;
    try {
      await saveList((list) => list.filter((i) => i.id !== s.instance.id));
    } catch (e) {
      clear(note).appendChild(errorLine(errorText(e)));
    }
  }

  function item(s) {
    const extra = el('div', { className: 'agent-extra' });
    const run = async (work) => {
      clear(extra).textContent = 'Working…';
      try {
        clear(extra).appendChild(await work());
      } catch (e) {
        clear(extra).appendChild(errorLine(errorText(e)));
      }
    };
    const update = () => run(async () => {
      const text = await invoke('bridge_update', { agent: s.instance.id });
      refresh(false);
      return el('pre', { className: 'agent-update-output', text: text || 'Updated.' });
    });
    const models = () => run(async () => {
      const m = await invoke('bridge_models', { agent: s.instance.id });
      return el('ul', { className: 'agent-models' }, m.length ? m.map((x) => el('li', { dataset: { value: x.value },
        text: `${x.label}${x.efforts.length ? ` (${x.efforts.join(', ')})` : ''}${x.fast ? ' · fast' : ''}` })) : el('li', { text: 'No models listed.' }));
    });
    const limits = () => run(async () => {
      const fresh = await invoke('bridge_provider_limits', { agent: s.instance.id });
      return el('div', { className: 'agent-limits-fresh', text: limitsText(fresh.usageLimits) || 'No usage limits reported.' });
    });
    const edit = () => { clear(extra).appendChild(editorFor(s.instance, s.name, save)); };
    return el('li', { className: 'agent', dataset: { instance: s.instance.id, status: s.status } },
      el('div', { className: 'agent-head' },
        el('strong', { className: 'agent-name', text: s.name }),
        el('span', { className: 'agent-status', text: ` ${s.status}` }),
        el('span', { className: 'agent-version hint', text: s.version ? ` ${s.version}${s.latest ? ` (newer: ${s.latest})` : ''}` : '' })),
      el('div', { className: 'agent-auth hint', text: `Sign-in: ${s.auth.status}${s.auth.label ? ` (${s.auth.label})` : ''}${s.email ? ` · ${s.email}` : ''} · ${s.models} models` }),
      s.usageLimits ? el('div', { className: 'agent-limits hint', text: limitsText(s.usageLimits) }) : null,
      s.message ? el('div', { className: 'agent-message', text: s.message }) : null,
      el('div', { className: 'row' },
        s.updateCommand ? el('button', { className: 'agent-update', text: 'Update', attrs: { type: 'button', title: s.updateCommand }, on: { click: update } }) : null,
        el('button', { className: 'agent-models-show', text: 'Models', attrs: { type: 'button' }, on: { click: models } }),
        el('button', { className: 'agent-limits-show', text: 'Limits', attrs: { type: 'button' }, on: { click: limits } }),
        el('button', { className: 'agent-edit', text: 'Edit', attrs: { type: 'button' }, on: { click: edit } }),
        el('button', { className: 'agent-remove', text: 'Remove', attrs: { type: 'button' }, on: { click: () => remove(s) } })),
      signInControls(s, accounts, () => refresh(false)),
      extra);
  }

  function refresh(fresh = true) {
    return inTurn(() => load(fresh));
  }

  async function load(fresh) {
    clear(note).textContent = 'Checking the agents…';
    let statuses;
    try {
      statuses = await invoke('bridge_providers', { refresh: fresh, includeUsage: true });
    } catch (e) {
      clear(note).appendChild(errorLine(errorText(e)));
      return;
    }
    // The statuses give the instances of the file; one known here without a status stays.
    const listed = statuses.map((s) => s.instance);
    const ids = new Set(listed.map((i) => i.id));
    instances = [...listed, ...instances.filter((i) => !ids.has(i.id))];
    clear(note);
    clear(list).append(...statuses.map(item));
  }

  const node = screen('agents', 'Coding agents', 'The outside coding-agent programs this app can drive, how each is set up, and what their own logs say they used.',
    el('button', { className: 'agents-refresh', text: 'Refresh', attrs: { type: 'button' }, on: { click: () => refresh(true) } }),
    note, list,
    el('div', { className: 'agents-add row' }, el('label', { className: 'setting inline' }, 'Add an agent ', addSelect),
      el('button', { className: 'agents-add-button', text: 'Add', attrs: { type: 'button' }, on: { click: addAgent } })),
    addNote, usageView(() => drivers));
  // A running session reports its program's limits as the user works: that instance's line
  // is written again.
  listen('bridge-usage-live', ({ payload }) => {
    if (!payload || typeof payload.agent !== 'string') return;
    const row = [...list.children].find((li) => li.dataset.instance === payload.agent);
    const text = limitsText(payload.limits);
    if (!row || !text) return;
    let line = row.querySelector('.agent-limits');
    if (!line) {
      line = el('div', { className: 'agent-limits hint' });
      row.querySelector('.agent-auth').after(line);
    }
    line.textContent = text;
    line.dataset.live = 'true';
  });
  node.addEventListener('screen-shown', () => {
    if (!drivers.length) loadDrivers();
    refresh(false);
  });
  return node;
}
