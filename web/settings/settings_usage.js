// The usage screen: for every model used in the last seven days its weighted tokens and the
// raw token counts, with a totals row; the usage multiple of each model; the account the
// ledger counts for; and the usage report that waits to be sent. What the use cost shows only
// in the economics view, which this page's own setting switches on.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine, countText as groupedCount } from '../shared/dom.js';
import { SettingField, screen } from './settings_field.js';

export function moneyText(value, currency) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '–';
  return `${value.toFixed(value !== 0 && Math.abs(value) < 0.01 ? 4 : 2)} ${currency}`;
}

function countText(value) {
  return typeof value === 'number' && Number.isFinite(value) ? groupedCount(value) : '–';
}

const COLUMNS = [
  ['model', 'Model'],
  ['tokens', 'Weighted tokens'],
  ['input', 'Input'],
  ['output', 'Output'],
  ['cache', 'Cache'],
  ['multiple', 'Multiple'],
  ['cost', 'Cost'],
];

const ECONOMICS = 'brind.usageEconomics';
function economicsView() {
  try {
    return localStorage.getItem(ECONOMICS) === 'on';
  } catch (_) {
    return false;
  }
}

function row(r, currency, rates, header) {
  const cell = (tag, text, key) => el(tag, { text, dataset: { key } });
  const multiple = rates && typeof rates[r.model] === 'number' ? `×${rates[r.model]}` : '';
  return el('tr', { dataset: { model: r.model } },
    header ? cell('th', 'Total', 'model') : el('th', { text: r.model, attrs: { scope: 'row' }, dataset: { key: 'model' } }),
    cell('td', countText(r.tokens), 'tokens'),
    cell('td', countText(r.input), 'input'),
    cell('td', countText(r.output), 'output'),
    cell('td', countText(r.cache), 'cache'),
    cell('td', multiple, 'multiple'),
    economicsView() ? cell('td', moneyText(r.cost, currency), 'cost') : null);
}

function summaryTable() {
  const body = el('tbody');
  const foot = el('tfoot');
  const status = el('p', { className: 'hint', attrs: { id: 'usage-status', role: 'status' } });
  const head = el('tr');
  const table = el('table', { className: 'usage-table', attrs: { id: 'usage-table' } },
    el('caption', { text: 'Cap-weighted tokens in the last 7 days, by model' }),
    el('thead', {}, head),
    body, foot);
  const heads = () => clear(head).append(...COLUMNS.filter(([key]) => key !== 'cost' || economicsView())
    .map(([, label]) => el('th', { text: label, attrs: { scope: 'col' } })));
  heads();
  const refresh = async () => {
    clear(status);
    heads();
    try {
      const summary = await invoke('usage_summary');
      const models = Array.isArray(summary.models) ? summary.models : [];
      const rates = models.length ? await invoke('usage_rates', { models: models.map((m) => m.model) }).catch(() => null) : null;
      clear(body);
      for (const m of models) body.appendChild(row(m, summary.currency, rates, false));
      clear(foot).appendChild(row(summary.totals || {}, summary.currency, null, true));
      if (!models.length) status.textContent = 'Nothing used in the last 7 days.';
    } catch (e) {
      status.appendChild(errorLine(errorText(e)));
    }
  };
  const button = el('button', { text: 'Refresh', attrs: { type: 'button', 'data-action': 'refresh-usage' }, on: { click: refresh } });
  return { node: el('div', { className: 'settings-group usage-summary' }, el('div', { className: 'table-scroll' }, table), button, status), refresh };
}

// The account the ledger counts for; blank is signed out.
function accountField(refresh) {
  const control = el('input', { attrs: { type: 'text', autocomplete: 'off', spellcheck: 'false', placeholder: 'Signed out' } });
  const f = new SettingField({ id: 'usage-account', label: 'Account', control, hint: 'Each account keeps its own usage. Leave blank when signed out.' });
  control.addEventListener('change', () => f.save(async () => {
    await invoke('usage_set_account', { account: control.value.trim() || null });
    await refresh();
  }));
  return f.row;
}

// A report that is due for the account server: what it holds, and marking it sent.
function reportGroup() {
  const text = el('p', { className: 'hint', attrs: { id: 'usage-report-state', role: 'status' } });
  const send = el('button', { text: 'Mark as reported', attrs: { type: 'button', 'data-action': 'usage-mark-reported', hidden: true } });
  let due = null;
  const check = async () => {
    try {
      due = await invoke('usage_report_due');
      // Nothing used is nothing to report.
      if (due && !(Number(due.used) > 0)) due = null;
      send.hidden = !due;
      text.textContent = due ? `A report of ${countText(due.used)} tokens is due.` : 'No usage report is due.';
    } catch (e) {
      clear(text).appendChild(errorLine(errorText(e)));
    }
  };
  send.addEventListener('click', async () => {
    if (!due) return;
    try {
      await invoke('usage_mark_reported', { used: due.used, at: due.at });
      await check();
    } catch (e) {
      clear(text).appendChild(errorLine(errorText(e)));
    }
  });
  return { node: el('div', { className: 'settings-group' }, el('h3', { text: 'Usage report' }), text, send), check };
}

// The page's own switch for the economics view: what the use cost, beside the tokens.
function economicsField(refresh) {
  const control = el('input', { attrs: { type: 'checkbox' } });
  control.checked = economicsView();
  const f = new SettingField({ id: 'usage-economics', label: 'Show what it cost (the economics view)', control, inline: true });
  control.addEventListener('change', () => {
    try {
      localStorage.setItem(ECONOMICS, control.checked ? 'on' : 'off');
    } catch (_) {
      // Without the page's storage the view stays as it is for this page only.
    }
    refresh();
  });
  return f.row;
}

export function buildUsageScreen() {
  const summary = summaryTable();
  const report = reportGroup();
  const node = screen('usage', 'Usage', 'What the models used in the last seven days.',
    summary.node, economicsField(summary.refresh), accountField(summary.refresh), report.node);
  node.addEventListener('screen-shown', () => { summary.refresh(); report.check(); });
  return node;
}
