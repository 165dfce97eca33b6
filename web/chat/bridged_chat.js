// Bridged chats: a chat whose turns run on an outside coding-agent program. The back end
// keeps the program's session alive between turns; its events reach the chat like an agent
// turn's do. A chat is bridged from its first turn on, with the agent its menu named then.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { store } from '../shared/settings.js';
import { openPreview } from './browser_panel.js';
import { chats } from './sessions.js';

// How often a running bridged chat asks for the servers its agent started.
const SERVERS_POLL_MS = 3000;

// The context-window sizes the outside programs reported, by model. The report names no
// chat: it goes to the running bridged chats on that model, or not yet on any.
export const agentWindows = new Map();
listen('bridge-window', ({ payload }) => {
  if (!payload || typeof payload.model !== 'string' || !payload.model || !(payload.window > 0)) return;
  agentWindows.set(payload.model, payload.window);
  for (const chat of chats.values()) {
    if (!chat.bridge || !chat.running || (chat.contextModel && chat.contextModel !== payload.model)) continue;
    chat.contextModel = payload.model;
    chat.showContext();
  }
});

// The outside agents whose last turn here could not start their program, by instance id.
const failedStarts = new Set();
const FAILED_START = ' (could not start)';

function markOption(option) {
  const failed = failedStarts.has(option.value);
  const name = option.dataset.name || option.textContent;
  option.dataset.name = name;
  option.textContent = failed ? `${name}${FAILED_START}` : name;
  if (failed) option.dataset.failed = 'true';
  else delete option.dataset.failed;
}

// A bridged turn ended: whether its program started, for the agent menus to say.
export function noteAgentStart(agent, started) {
  if (!agent || failedStarts.has(agent) === !started) return;
  if (started) failedStarts.delete(agent);
  else failedStarts.add(agent);
  for (const option of document.querySelectorAll(`select.bridge-agent option[value="${CSS.escape(agent)}"]`)) markOption(option);
}

// The agent menu: this program's own agent first, then the outside agents installed here.
export async function fillAgentMenu(select) {
  let rows = [];
  try {
    const answer = await invoke('bridge_agents');
    rows = Array.isArray(answer) ? answer : [];
  } catch {
    rows = [];
  }
  const value = select.value;
  clear(select).appendChild(el('option', { text: 'Brindlemarsh agent', attrs: { value: '' } }));
  for (const row of rows) {
    if (!row || typeof row.id !== 'string' || typeof row.name !== 'string') continue;
    markOption(select.appendChild(el('option', { text: row.name, attrs: { value: row.id } })));
  }
  select.value = value;
}

// The chat's mode word for the agent program: plan when the code side plans, else the
// approval level of the settings.
function bridgeMode(view) {
  if (view && view.modeChoice && view.modeChoice() === 'plan') return 'plan';
  const level = store.settings && typeof store.settings.approval === 'string' ? store.settings.approval : 'ask';
  return level;
}

// Sends one turn; the agent's session id comes back and goes with the next turn.
export async function runBridgedTurn(chat, prompt) {
  const view = chat.view;
  // The agent's own model, effort and fast mode from its list; never the built-in provider's.
  const choice = view && view.bridgeModels ? view.bridgeModels.choice() : { model: null, effort: null, fast: null };
  // A chat asked to work in a separate copy gets it before its first turn.
  if (view && view.copy) await view.copy.startFor(chat);
  const folder = chat.side === 'code' && view && view.project ? view.project : '';
  const cwd = chat.bridge.copy || folder;
  chat.bridge.folder = cwd || null;
  const resume = await invoke('bridge_run', {
    sessionId: chat.id,
    agent: chat.bridge.agent,
    prompt,
    cwd,
    resume: chat.bridge.resume || null,
    mode: bridgeMode(view),
    model: choice.model,
    effort: choice.effort,
    fast: choice.fast,
  });
  if (typeof resume === 'string') chat.bridge.resume = resume;
}

export function stopBridged(chat) {
  return invoke('bridge_stop', { sessionId: chat.id });
}

// The chat leaves the window: its agent program ends.
export function closeBridged(chat) {
  if (!chat || !chat.bridge) return Promise.resolve();
  return invoke('bridge_close', { sessionId: chat.id }).catch(() => {});
}

// After a reload: whether the chat's turn still runs.
export async function bridgedTurnRunning(chat) {
  try {
    return (await invoke('bridge_active', { sessionId: chat.id })) === true;
  } catch {
    return false;
  }
}

// A stored form of the chat's bridge, or null.
export function bridgeOf(value) {
  if (!value || typeof value !== 'object' || typeof value.agent !== 'string' || !value.agent) return null;
  const bridge = { agent: value.agent, resume: typeof value.resume === 'string' ? value.resume : null };
  // The folder of the chat's separate copy, while it has one; a stored chat is past its
  // first turn, so it never starts one.
  bridge.copy = typeof value.copy === 'string' && value.copy ? value.copy : null;
  // The folder its agent works in, as its last turn was sent.
  bridge.folder = typeof value.folder === 'string' && value.folder ? value.folder : null;
  return bridge;
}

// The model list of an outside agent in the composer: its models from `bridge_models`, each
// with the effort levels it takes and whether it has a fast mode. What the next bridged turn
// sends comes from here; the agent's own default when nothing is picked.
export class BridgeModelPicker {
  constructor(changed) {
    this.changed = changed;
    this.agent = null;
    this.models = [];
    this.asked = 0;  // an answer for an agent no longer followed is dropped
    this.modelSelect = el('select', { className: 'bridge-model', attrs: { 'aria-label': 'Agent model' }, on: { change: () => this.modelChanged() } });
    this.effortSelect = el('select', { className: 'bridge-effort', attrs: { 'aria-label': 'Effort', hidden: true }, on: { change: () => this.changed() } });
    this.fastBox = el('input', { attrs: { type: 'checkbox', 'data-action': 'bridge-fast' }, on: { change: () => this.changed() } });
    this.fastLabel = el('label', { className: 'bridge-fast', attrs: { hidden: true } }, this.fastBox, ' Fast');
    this.error = el('span', { className: 'hint bridge-model-error' });
    this.element = el('span', { className: 'bridge-models', attrs: { hidden: true } },
      this.modelSelect, this.effortSelect, this.fastLabel, this.error);
  }

  // Shows the list of `agent` (null: this program's own agent, and no list).
  async follow(agent) {
    if (agent === this.agent) return;
    this.agent = agent;
    this.models = [];
    const ask = ++this.asked;
    this.error.textContent = '';
    this.modelSelect.value = '';
    this.draw();
    if (!agent) return;
    let rows = [];
    try {
      const answer = await invoke('bridge_models', { agent });
      rows = Array.isArray(answer) ? answer : [];
    } catch (e) {
      if (ask === this.asked) this.error.textContent = `Could not list the agent's models: ${errorText(e)}`;
    }
    if (ask !== this.asked) return;
    this.models = rows.filter((m) => m && typeof m.value === 'string' && m.value)
      .map((m) => ({
        value: m.value,
        label: typeof m.label === 'string' && m.label ? m.label : m.value,
        efforts: Array.isArray(m.efforts) ? m.efforts.filter((x) => typeof x === 'string' && x) : [],
        fast: m.fast === true,
      }));
    this.draw();
  }

  draw() {
    const picked = this.modelSelect.value;
    clear(this.modelSelect).appendChild(el('option', { text: "The agent's default model", attrs: { value: '' } }));
    for (const m of this.models) this.modelSelect.appendChild(el('option', { text: m.label, attrs: { value: m.value } }));
    this.modelSelect.value = this.models.some((m) => m.value === picked) ? picked : '';
    this.element.hidden = !this.agent;
    this.modelChanged();
  }

  current() {
    return this.models.find((m) => m.value === this.modelSelect.value) || null;
  }

  modelChanged() {
    const model = this.current();
    const efforts = model ? model.efforts : [];
    const picked = this.effortSelect.value;
    clear(this.effortSelect).appendChild(el('option', { text: 'Default effort', attrs: { value: '' } }));
    for (const e of efforts) this.effortSelect.appendChild(el('option', { text: e, attrs: { value: e } }));
    this.effortSelect.value = efforts.includes(picked) ? picked : '';
    this.effortSelect.hidden = !efforts.length;
    this.fastLabel.hidden = !(model && model.fast);
    if (this.fastLabel.hidden) this.fastBox.checked = false;
    this.changed();
  }

  // What the next turn sends: each null where the agent decides.
  choice() {
    const model = this.current();
    return {
      model: model ? model.value : null,
      effort: model && this.effortSelect.value ? this.effortSelect.value : null,
      fast: model && model.fast ? this.fastBox.checked : null,
    };
  }

  // The model part of the Next-turn line.
  text() {
    const model = this.current();
    if (!model) return 'its default model';
    const extras = [this.effortSelect.value ? `${this.effortSelect.value} effort` : '', this.fastBox.checked && model.fast ? 'fast' : '']
      .filter(Boolean);
    return extras.length ? `${model.label} (${extras.join(', ')})` : model.label;
  }
}

// The web servers a bridged chat's agent started, each with Open into the browser pane; asked
// for again and again while the chat's turn runs, and once more when it ends.
export class LocalServerList {
  constructor() {
    this.element = el('div', { className: 'bridge-servers', attrs: { role: 'list', 'aria-label': 'Local servers', hidden: true } });
    this.chat = null;
    this.timer = 0;
    this.round = 0; // counts changes, so an answer for an earlier chat is dropped
  }

  follow(chat) {
    const running = Boolean(chat && chat.bridge && chat.running);
    if (chat !== this.chat) {
      this.chat = chat;
      this.round += 1;
      this.show([]);
    }
    clearTimeout(this.timer);
    this.timer = 0;
    if (chat && chat.bridge) this.refresh(running);
  }

  async refresh(again) {
    const round = this.round;
    let rows = [];
    try {
      const answer = await invoke('bridge_local_servers');
      rows = Array.isArray(answer) ? answer : [];
    } catch {
      rows = [];
    }
    if (round !== this.round || !this.chat) return;
    this.show(rows.filter((r) => r && r.sessionId === this.chat.id && typeof r.url === 'string'));
    if (again && this.chat.running) this.timer = setTimeout(() => this.refresh(true), SERVERS_POLL_MS);
  }

  show(rows) {
    clear(this.element);
    for (const row of rows) {
      const label = row.process ? `${row.url} (${row.process})` : row.url;
      this.element.appendChild(el('div', { className: 'bridge-server', attrs: { role: 'listitem', 'data-port': String(row.port) } },
        el('span', { className: 'bridge-server-url', text: label }),
        el('button', { text: 'Open', attrs: { type: 'button', 'data-action': 'open-local-server' }, on: { click: () => openPreview(row.url) } })));
    }
    this.element.hidden = rows.length === 0;
  }
}
