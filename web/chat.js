// The chat view of the Chat side and of the code side: a conversation, its streamed turns
// (reply, reasoning, tool cards, subagents, notices), the composer with Stop and steering,
// and on the code side the project it works in. Turns run in the back end; this view
// starts them, steers and stops them, and draws what their `agent-event`s say.
import { invoke, listen } from './bridge.js';
import { el, clear, errorText, errorLine, newId, notify } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { queueConfirm, dropConfirmsOf, setConfirmReporter } from './confirm.js';
import { buildAskPanel } from './ask.js';
import { store, onSettingsChange, fillProviderSelect, fillModelList } from './settings.js';
import { pageView } from './view_state.js';

const chats = new Map();  // session id -> Chat
const sides = new Map();  // 'chat' | 'code' -> SideView
let shownSide = null;

const MAX_ARGS_TEXT = 4000;
const MAX_CONSOLE_LINES = 500;

function anyRunning() {
  for (const c of chats.values()) if (c.running) return true;
  return false;
}

function syncPageView() {
  const side = sides.get(shownSide);
  pageView.chat = side ? side.chat.id : null;
  const code = sides.get('code');
  pageView.project = code && code.project ? code.project : null;
  pageView.running = anyRunning();
}

// Text parts are re-rendered at most once per frame while chunks stream in.
const partText = new WeakMap();
const dirty = new Set();
let frame = 0;
// Frames do not come while the window is hidden; a timer stands in so that text is never
// left unrendered.
function markDirty(part) {
  dirty.add(part);
  if (frame) return;
  frame = requestAnimationFrame(flushDirty);
  setTimeout(flushDirty, 150);
}
function flushDirty() {
  if (!frame) return;
  cancelAnimationFrame(frame);
  frame = 0;
  for (const part of dirty) {
    clear(part);
    const t = partText.get(part) || '';
    if (part.classList.contains('reasoning-text')) part.textContent = t;
    else part.appendChild(renderMarkdown(t));
  }
  dirty.clear();
  for (const side of sides.values()) side.chat.stickToBottom();
}

function prettyArgs(args) {
  let t;
  try {
    t = typeof args === 'string' ? args : JSON.stringify(args, null, 2);
  } catch (_) {
    t = String(args);
  }
  if (t === undefined) t = '';
  return t.length > MAX_ARGS_TEXT ? `${t.slice(0, MAX_ARGS_TEXT)}…` : t;
}

class Turn {
  constructor(chat, prompt) {
    this.chat = chat;
    this.prompt = prompt;
    this.steered = [];  // prompts taken into this turn, in order
    this.element = el('div', { className: 'msg assistant', dataset: { segment: '' } });
    this.body = el('div', { className: 'parts' });
    this.state = el('div', { className: 'turn-state', text: 'Working…' });
    this.element.append(this.body, this.state);
    this.tools = new Map();
    this.subagents = new Map();
    this.ended = false;
  }

  // Where the parts of the main agent or of a subagent go.
  containerFor(parentId) {
    if (parentId && this.subagents.has(parentId)) return this.subagents.get(parentId).body;
    return this.body;
  }

  lastPart(container, className) {
    const last = container.lastElementChild;
    return last && last.classList.contains(className) ? last : null;
  }

  appendText(container, className, text) {
    let part = this.lastPart(container, className);
    if (!part) {
      part = el('div', { className, dataset: { segment: '' } });
      partText.set(part, '');
      container.appendChild(part);
    }
    partText.set(part, (partText.get(part) || '') + text);
    markDirty(part);
  }

  startReasoning(container) {
    const text = el('div', { className: 'reasoning-text', dataset: { segment: '' } });
    partText.set(text, '');
    const block = el('details', { className: 'reasoning' }, el('summary', { text: 'Thinking' }), text);
    container.appendChild(block);
    return text;
  }

  reasoningChunk(container, text) {
    const last = container.lastElementChild;
    let part = last && last.classList.contains('reasoning') ? last.querySelector('.reasoning-text') : null;
    if (!part) part = this.startReasoning(container);
    partText.set(part, (partText.get(part) || '') + text);
    markDirty(part);
  }

  // Cuts `units` UTF-16 code units from the end of the parts of one class (JavaScript
  // strings count in the same units).
  cut(container, selector, units) {
    const parts = [...container.querySelectorAll(`:scope > ${selector}, :scope > details > ${selector}`)];
    for (let i = parts.length - 1; i >= 0 && units > 0; i--) {
      const part = parts[i];
      const t = partText.get(part) || '';
      if (t.length <= units) {
        units -= t.length;
        partText.set(part, '');
        const holder = part.parentElement && part.parentElement.classList.contains('reasoning') ? part.parentElement : part;
        holder.remove();
        dirty.delete(part);
      } else {
        partText.set(part, t.slice(0, t.length - units));
        units = 0;
        markDirty(part);
      }
    }
  }

  replyText() {
    return [...this.body.querySelectorAll(':scope > .reply-text')].map((p) => partText.get(p) || '').join('\n\n');
  }

  note(container, text, kind = 'notice') {
    container.appendChild(el('div', { className: `line ${kind}`, text, dataset: { segment: '' } }));
  }

  toolCall(p) {
    const container = this.containerFor(p.parent_id);
    const status = el('span', { className: 'tool-status', text: 'running…' });
    const summary = el('span', { className: 'tool-summary' });
    const detail = el('div', { className: 'tool-detail' });
    const card = el('details', { className: 'tool running', dataset: { segment: '', toolId: p.id } },
      el('summary', {}, el('span', { className: 'tool-name', text: p.name }), ' ', status, ' ', summary),
      el('pre', { className: 'tool-args', text: prettyArgs(p.arguments) }),
      detail);
    this.tools.set(p.id, { card, status, summary, detail });
    container.appendChild(card);
  }

  toolResult(p) {
    const t = this.tools.get(p.id);
    if (!t) {
      this.note(this.containerFor(p.parent_id), `${p.ok ? 'Done' : 'Failed'}: ${p.summary || ''}`);
      return;
    }
    t.card.classList.remove('running');
    t.card.classList.add(p.ok ? 'ok' : 'failed');
    t.status.textContent = p.ok ? 'done' : 'failed';
    t.summary.textContent = typeof p.summary === 'string' ? p.summary : '';
    clear(t.detail);
    if (typeof p.detail === 'string' && p.detail) t.detail.appendChild(el('pre', { text: p.detail }));
    if (p.read_local === true) this.chat.readLocal = true;
  }

  subagentStart(p) {
    const container = this.containerFor(p.parent_id);
    const status = el('span', { className: 'tool-status', text: 'working…' });
    const body = el('div', { className: 'parts' });
    const card = el('details', { className: 'subagent running', attrs: { open: true }, dataset: { segment: '', subagentId: p.id } },
      el('summary', {}, el('span', { className: 'tool-name', text: p.name || 'Helper' }), ' ', status),
      typeof p.description === 'string' && p.description ? el('div', { className: 'hint', text: p.description }) : null,
      body);
    this.subagents.set(p.id, { card, status, body });
    container.appendChild(card);
  }

  subagentEnd(p) {
    const s = this.subagents.get(p.id);
    if (!s) return;
    s.card.classList.remove('running');
    s.card.classList.add(p.ok ? 'ok' : 'failed');
    s.card.open = false;
    const calls = Number.isInteger(p.tool_calls) ? `, ${p.tool_calls} tool call${p.tool_calls === 1 ? '' : 's'}` : '';
    s.status.textContent = `${p.ok ? 'done' : 'failed'}${calls}`;
    if (typeof p.summary === 'string' && p.summary) s.body.appendChild(el('div', { className: 'line', text: p.summary }));
  }

  end(kind, text, extraClass) {
    this.ended = true;
    this.state.textContent = text;
    this.state.className = `turn-state ${extraClass || kind}`;
    for (const t of this.tools.values()) {
      if (t.card.classList.contains('running')) {
        t.card.classList.remove('running');
        t.status.textContent = kind === 'cancelled' ? 'stopped' : 'ended';
      }
    }
  }
}

class Chat {
  constructor(side) {
    this.id = newId('chat');
    this.side = side;
    this.history = [];
    this.running = false;
    this.turn = null;
    this.readLocal = false;
    this.pendingSteers = new Map();  // steering id -> {prompt, element}
    this.returned = [];  // prompts handed back, to send when the turn is over
    this.log = el('div', { className: 'log', attrs: { role: 'log', 'aria-live': 'polite' } });
    this.consoleLines = el('pre', { className: 'console-lines' });
    this.console = el('details', { className: 'console', attrs: { hidden: true } }, el('summary', { text: 'Command output' }), this.consoleLines);
    this.status = el('div', { className: 'chat-status' });
    chats.set(this.id, this);
  }

  stickToBottom() {
    const log = this.log;
    if (log.scrollHeight - log.scrollTop - log.clientHeight < 120) log.scrollTop = log.scrollHeight;
  }

  line(text, kind = 'notice') {
    const target = this.turn && !this.turn.ended ? this.turn.body : this.log;
    target.appendChild(el('div', { className: `line ${kind}`, text, dataset: { segment: '' } }));
    this.stickToBottom();
  }

  errorInLog(text) {
    const target = this.turn && !this.turn.ended ? this.turn.body : this.log;
    target.appendChild(errorLine(text));
    this.stickToBottom();
  }

  handle(p) {
    const turn = this.turn;
    switch (p.kind) {
      case 'assistant_chunk':
      case 'reasoning_chunk':
      case 'reasoning_start':
      case 'tool_call':
      case 'tool_result':
      case 'subagent_start':
      case 'subagent_end':
      case 'stream_discarded':
        if (!turn || turn.ended) return;
        break;
      default:
        break;
    }
    switch (p.kind) {
      case 'assistant_chunk':
        if (typeof p.text === 'string') turn.appendText(turn.containerFor(p.parent_id), 'reply-text', p.text);
        break;
      case 'reasoning_start':
        turn.startReasoning(turn.containerFor(p.parent_id));
        break;
      case 'reasoning_chunk':
        if (typeof p.text === 'string') turn.reasoningChunk(turn.containerFor(p.parent_id), p.text);
        break;
      case 'tool_call':
        turn.toolCall(p);
        break;
      case 'tool_result':
        turn.toolResult(p);
        break;
      case 'subagent_start':
        turn.subagentStart(p);
        break;
      case 'subagent_end':
        turn.subagentEnd(p);
        break;
      case 'stream_discarded': {
        const container = turn.containerFor(p.parent_id);
        if (Number.isFinite(p.text_units)) turn.cut(container, '.reply-text', p.text_units);
        if (Number.isFinite(p.reasoning_units)) turn.cut(container, '.reasoning-text', p.reasoning_units);
        if (p.retrying) this.line('The answer is being fetched again.');
        break;
      }
      case 'swarm':
        this.line(`Started ${p.total} helpers, ${p.limit} at a time.`);
        break;
      case 'console_line':
        this.console.hidden = false;
        this.consoleLines.appendChild(document.createTextNode(`${p.line}\n`));
        while (this.consoleLines.childNodes.length > MAX_CONSOLE_LINES) this.consoleLines.removeChild(this.consoleLines.firstChild);
        break;
      case 'notice':
        if (typeof p.text === 'string') this.line(p.text);
        break;
      case 'key_rejected':
        this.line(`${p.provider} refused the key ending in ${p.key_tail}: ${p.detail}`, 'warning');
        break;
      case 'ask': {
        const panel = buildAskPanel(p, {
          waitMinutes: store.settings && Number(store.settings.askWaitMinutes),
          onDone: () => this.stickToBottom(),
        });
        (turn && !turn.ended ? turn.body : this.log).appendChild(panel);
        this.stickToBottom();
        break;
      }
      case 'context_tokens':
        this.contextText = `Context: ${p.tokens} tokens (${p.model})`;
        this.showStatus();
        break;
      case 'call_usage':
        this.usageText = `Last call: ${p.input} in, ${p.cache} cached, ${p.output} out` +
          (Number.isFinite(p.tps) ? `, ${Math.round(p.tps)} tokens/s` : '');
        this.showStatus();
        break;
      case 'compacted':
        this.line(`The conversation was compacted: ${p.dropped} older messages were summarised.`);
        break;
      case 'reconnecting':
        this.line(`Reconnecting (attempt ${p.attempt}, in ${Math.round((p.wait_ms || 0) / 1000)} s): ${p.reason}`);
        break;
      case 'steered':
        this.steerTaken(p.id, p.text);
        break;
      case 'steer_returned': {
        const s = this.pendingSteers.get(p.id);
        if (s) {
          this.pendingSteers.delete(p.id);
          s.element.remove();
          this.returned.push(s.prompt);
        }
        break;
      }
      case 'completed':
        this.finishTurn('completed', p);
        break;
      case 'cancelled':
        this.finishTurn('cancelled', p);
        break;
      case 'error':
        this.finishTurn('error', p);
        break;
      default:
        break;
    }
    this.stickToBottom();
  }

  showStatus() {
    this.status.textContent = [this.contextText, this.usageText].filter(Boolean).join(' · ');
  }

  steerTaken(id, text) {
    const s = this.pendingSteers.get(id);
    const prompt = s ? s.prompt : text;
    if (s) {
      this.pendingSteers.delete(id);
      s.element.classList.remove('pending');
      const label = s.element.querySelector('.queued');
      if (label) label.remove();
    } else if (this.turn) {
      this.turn.body.appendChild(el('div', { className: 'msg user steer', text: prompt, dataset: { segment: '' } }));
    }
    if (this.turn) this.turn.steered.push(prompt);
  }

  finishTurn(kind, p) {
    const turn = this.turn;
    this.running = false;
    dropConfirmsOf(this.id);
    if (turn && !turn.ended) {
      if (kind === 'completed') {
        const summary = typeof p.summary === 'string' ? p.summary : '';
        if (!turn.replyText().trim() && summary.trim()) turn.appendText(turn.body, 'reply-text', summary);
        turn.end('completed', p.partial ? 'Partial answer' : '', p.partial ? 'partial' : 'done');
        this.history.push({ role: 'user', content: turn.prompt });
        for (const s of turn.steered) this.history.push({ role: 'user', content: s });
        this.history.push({ role: 'assistant', content: summary.trim() ? summary : turn.replyText() });
      } else if (kind === 'cancelled') {
        turn.end('cancelled', 'Stopped.');
      } else {
        turn.end('error', '');
        const message = typeof p.message === 'string' && p.message ? p.message : 'The turn failed.';
        turn.element.appendChild(errorLine(message));
        if (['key_refused', 'signed_out', 'no_credit'].includes(p.code)) {
          turn.element.appendChild(el('button', { className: 'link-button', text: 'Open settings', attrs: { type: 'button' }, on: { click: () => showSide('settings') } }));
        }
      }
    }
    // Messages the turn never took in: sent on after a normal end, handed back to the
    // composer after a stop or a failure so that the user decides.
    const left = [...this.returned, ...[...this.pendingSteers.values()].map((s) => s.prompt)];
    for (const s of this.pendingSteers.values()) s.element.remove();
    this.pendingSteers.clear();
    this.returned = [];
    this.view && this.view.runningChanged();
    syncPageView();
    if (left.length) {
      if (kind === 'completed') this.startTurn(left.join('\n\n'));
      else this.view && this.view.giveBack(left.join('\n\n'));
    }
  }

  async startTurn(prompt) {
    const view = this.view;
    this.log.appendChild(el('div', { className: 'msg user', text: prompt, dataset: { segment: '' } }));
    const turn = new Turn(this, prompt);
    this.turn = turn;
    this.log.appendChild(turn.element);
    this.running = true;
    view && view.runningChanged();
    syncPageView();
    this.stickToBottom();
    const choice = view ? view.modelChoice() : { provider: null, model: null };
    const args = {
      sessionId: this.id,
      prompt,
      history: this.history.slice(),
      profile: this.side === 'chat' ? 'chat' : null,
      provider: choice.provider,
      model: choice.model,
      scoped: true,
      project: this.side === 'code' && view ? view.project : null,
      chatReadLocal: this.side === 'chat' ? this.readLocal : false,
    };
    try {
      await invoke('run_agent_cmd', { args });
    } catch (e) {
      if (this.turn === turn && !turn.ended) {
        turn.end('error', '');
        turn.element.appendChild(errorLine(errorText(e)));
        this.running = false;
        view && view.runningChanged();
        syncPageView();
      }
    }
  }

  async steer(prompt) {
    const id = newId('steer');
    const element = el('div', { className: 'msg user steer pending', dataset: { segment: '' } },
      el('span', { text: prompt }), el('span', { className: 'queued', text: ' (waiting for the next step)' }));
    (this.turn ? this.turn.body : this.log).appendChild(element);
    this.pendingSteers.set(id, { prompt, element });
    this.stickToBottom();
    try {
      const queued = await invoke('steer_agent', { sessionId: this.id, id, prompt });
      if (queued !== true && this.pendingSteers.has(id)) {
        const label = element.querySelector('.queued');
        if (label) label.textContent = ' (sent when this turn ends)';
      }
    } catch (e) {
      const label = element.querySelector('.queued');
      if (label) label.textContent = ' (sent when this turn ends)';
      this.errorInLog(errorText(e));
    }
  }

  async stop() {
    try {
      await invoke('stop_agent', { sessionId: this.id });
    } catch (e) {
      this.errorInLog(errorText(e));
    }
  }
}

// One side of the window: its chat, toolbar (project on the code side, provider and
// model) and composer.
class SideView {
  constructor(side, root) {
    this.side = side;
    this.root = root;
    this.project = null;
    this.touched = false;  // the user picked a provider for this side
    this.projectError = el('div', { className: 'project-errors' });
    this.projectLabel = el('span', { className: 'project-path', text: 'No project open' });
    this.recent = el('select', { className: 'recent-projects', attrs: { 'aria-label': 'Recent projects' }, on: { change: () => this.openRecent() } });
    this.providerSelect = el('select', { className: 'provider', attrs: { 'aria-label': 'Provider' }, on: { change: () => this.providerChanged() } });
    this.modelList = el('datalist', { attrs: { id: `models-${side}` } });
    this.modelInput = el('input', { className: 'model', attrs: { 'aria-label': 'Model', list: `models-${side}`, autocomplete: 'off', spellcheck: 'false' } });
    this.modelError = el('span', { className: 'hint' });
    this.input = el('textarea', { className: 'composer-input', attrs: { rows: '3', placeholder: side === 'chat' ? 'Ask anything' : 'Tell the agent what to do in this project', 'aria-label': 'Message' } });
    this.sendButton = el('button', { className: 'primary send', text: 'Send', attrs: { type: 'submit' } });
    this.stopButton = el('button', { className: 'stop', text: 'Stop', attrs: { type: 'button', hidden: true }, on: { click: () => this.chat.stop() } });
    this.chatHost = el('div', { className: 'chat-host' });

    const toolbar = el('div', { className: 'toolbar' },
      side === 'code'
        ? el('div', { className: 'project-bar' },
          this.projectLabel,
          el('button', { text: 'Open folder…', attrs: { type: 'button', 'data-action': 'pick-project' }, on: { click: () => this.pickProject() } }),
          this.recent)
        : null,
      el('div', { className: 'model-bar' }, this.providerSelect, this.modelInput, this.modelList, this.modelError),
      el('button', { text: 'New chat', attrs: { type: 'button', 'data-action': 'new-chat' }, on: { click: () => this.newChat() } }));
    const form = el('form', { className: 'composer', on: { submit: (ev) => { ev.preventDefault(); this.send(); } } },
      this.input, el('div', { className: 'composer-buttons' }, this.sendButton, this.stopButton));
    this.input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        this.send();
      }
    });
    root.append(toolbar, this.projectError, this.chatHost, form);
    root.addEventListener('click', (ev) => {
      const link = ev.target.closest && ev.target.closest('.md-link');
      if (!link) return;
      ev.preventDefault();
      invoke('open_external', { url: link.dataset.url }).catch((e) => notify(errorText(e)));
    });
    this.setChat(new Chat(side));
    onSettingsChange(() => this.settingsChanged());
    this.settingsChanged();
  }

  setChat(chat) {
    this.chat = chat;
    chat.view = this;
    clear(this.chatHost).append(chat.log, chat.console, chat.status);
    this.chatHost.dataset.session = chat.id;
    this.runningChanged();
    syncPageView();
  }

  newChat() {
    if (this.chat.running) {
      notify('Stop the running turn first, or wait for it to end.', 'info');
      return;
    }
    this.setChat(new Chat(this.side));
    this.input.focus();
  }

  runningChanged() {
    const running = this.chat.running;
    this.stopButton.hidden = !running;
    this.sendButton.textContent = running ? 'Steer' : 'Send';
    this.root.classList.toggle('running', running);
  }

  giveBack(text) {
    this.input.value = this.input.value ? `${text}\n\n${this.input.value}` : text;
  }

  settingsChanged() {
    const s = store.settings;
    const selected = this.touched ? this.providerSelect.value : '';
    fillProviderSelect(this.providerSelect, selected);
    this.providerSelect.insertBefore(
      el('option', { text: s && s.provider ? `Default (${s.provider})` : 'Default from settings', attrs: { value: '' } }),
      this.providerSelect.firstChild);
    this.providerSelect.value = selected;
    this.modelInput.placeholder = s && s.model ? s.model : 'Default model';
    this.modelInput.disabled = !this.providerSelect.value;
  }

  providerChanged() {
    this.touched = this.providerSelect.value !== '';
    this.modelInput.value = '';
    this.modelInput.disabled = !this.providerSelect.value;
    if (!this.providerSelect.value) return;
    fillModelList(this.modelList, this.providerSelect.value, (error) => {
      this.modelError.textContent = error ? `Could not list the models: ${error}` : '';
    });
  }

  // The provider and model of the next turn; none means the settings decide.
  modelChoice() {
    const provider = this.providerSelect.value || null;
    const model = provider ? this.modelInput.value.trim() || null : null;
    return { provider, model };
  }

  send() {
    const text = this.input.value.trim();
    if (!text) return;
    this.input.value = '';
    if (this.chat.running) this.chat.steer(text);
    else this.chat.startTurn(text);
  }

  setProject(path) {
    const changed = path !== this.project;
    this.project = path || null;
    this.projectLabel.textContent = this.project || 'No project open';
    this.projectLabel.title = this.project || '';
    // A chat works in one project: a new project starts a new chat unless this one is busy.
    if (changed && this.chat.history.length && !this.chat.running) this.setChat(new Chat(this.side));
    syncPageView();
  }

  async loadProjects() {
    clear(this.projectError);
    try {
      const current = await invoke('current_project');
      if (typeof current === 'string' && current) this.setProject(current);
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
    await this.refreshRecent();
  }

  async refreshRecent() {
    try {
      const list = await invoke('project_list');
      clear(this.recent).appendChild(el('option', { text: 'Recent projects', attrs: { value: '' } }));
      if (Array.isArray(list)) {
        for (const p of list) {
          if (!p || typeof p.path !== 'string') continue;
          this.recent.appendChild(el('option', { text: typeof p.name === 'string' && p.name ? p.name : p.path, attrs: { value: p.path, title: p.path } }));
        }
      }
      this.recent.value = '';
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  async open(path) {
    clear(this.projectError);
    try {
      const opened = await invoke('open_project', { path });
      this.setProject(typeof opened === 'string' ? opened : path);
      await this.refreshRecent();
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  async pickProject() {
    clear(this.projectError);
    try {
      const path = await invoke('pick_folder', { title: 'Open a project folder', start: this.project });
      if (typeof path === 'string' && path) await this.open(path);
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  openRecent() {
    const path = this.recent.value;
    this.recent.value = '';
    if (path) this.open(path);
  }
}

export function buildSide(side, root) {
  const view = new SideView(side, root);
  sides.set(side, view);
  if (side === 'code') view.loadProjects();
  return view;
}

let sideChanged = () => {};
export function onShowSide(f) {
  sideChanged = f;
}
export function showSide(side) {
  shownSide = side;
  sideChanged(side);
  syncPageView();
}

// Events reach the chat whose session they name. Approvals are shown whichever chat asks:
// a waiting tool call holds its turn until the user answers.
listen('agent-event', ({ payload }) => {
  if (!payload || typeof payload !== 'object' || typeof payload.kind !== 'string') return;
  if (payload.kind === 'confirm') {
    queueConfirm(payload);
    return;
  }
  const chat = chats.get(payload.session_id);
  if (chat) {
    chat.handle(payload);
  } else if (payload.kind === 'ask') {
    const side = sides.get(shownSide) || sides.get('chat');
    if (side) side.chat.handle(payload);
  }
});

setConfirmReporter((request, outcome, error, delivered) => {
  const chat = chats.get(request.sessionId) || (sides.get(shownSide) || sides.get('chat') || {}).chat;
  const what = request.target ? `${request.title || request.tool}: ${request.target}` : request.title || request.tool;
  const text = `${outcome}: ${what}${!delivered && !error ? ' (the step was no longer waiting)' : ''}`;
  if (chat) {
    chat.line(text, 'decision');
    if (error) chat.errorInLog(error);
  } else if (error) {
    notify(error);
  }
});
