// The chat view of the Chat side and of the code side: a conversation, its streamed turns
// (reply, reasoning, tool cards, subagents, notices), the composer with Stop and steering,
// and on the code side the project it works in. Turns run in the back end; this view
// starts them, steers and stops them, and draws what their `agent-event`s say.
import { invoke, listen } from './bridge.js';
import { el, clear, errorText, errorLine, newId, notify } from './dom.js';
import { queueConfirm, dropConfirmsOf, setConfirmReporter, pendingConfirms, onConfirmsChange } from './confirm.js';
import { buildAskPanel } from './ask.js';
import { store, onSettingsChange, fillProviderSelect, fillModelList } from './settings.js';
import { pageView, pageViewChanged } from './view_state.js';
import { describe, rebuild, storeChat, loadChat, storeSides, loadSides, storeConfirms, loadConfirms } from './recovery.js';
import { Turn, turnTimings, partText, markDirty, askEvents, onRendered } from './turn.js';

export { turnTimings };

const chats = new Map();  // session id -> Chat
const sides = new Map();  // 'chat' | 'code' -> SideView
let shownSide = null;

const MAX_CONSOLE_LINES = 500;
const KEPT_CONSOLE_LINES = 100;  // of a snapshot
const SNAPSHOT_DELAY_MS = 1000;

const RELOADED_TEXT = 'The page was reloaded before this turn ended.';

function anyRunning() {
  for (const c of chats.values()) if (c.running) return true;
  return false;
}

function syncPageView() {
  const side = sides.get(shownSide);
  const chat = side ? side.chat.id : null;
  const code = sides.get('code');
  const project = code && code.project ? code.project : null;
  const moved = chat !== pageView.chat || project !== pageView.project;
  pageView.chat = chat;
  pageView.project = project;
  pageView.running = anyRunning();
  if (moved) pageViewChanged();
}

class Chat {
  constructor(side, id = newId('chat')) {
    this.id = id;
    this.side = side;
    this.history = [];
    this.running = false;
    this.turn = null;
    this.readLocal = false;
    this.pendingSteers = new Map();  // steering id -> {prompt, element, turn, answer: Promise<boolean>}
    this.returned = [];  // prompts handed back, to send when the turn is over
    this.settling = null;  // while the answers to steering of an ended turn are awaited
    this.lastEnd = 'completed';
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
    this.changed();
  }

  errorInLog(text) {
    const target = this.turn && !this.turn.ended ? this.turn.body : this.log;
    target.appendChild(errorLine(text));
    this.stickToBottom();
    this.changed();
  }

  // Something visible changed: the snapshot is written a little later.
  changed() {
    scheduleSnapshot(this);
  }

  askPanel(p) {
    const panel = buildAskPanel(p, {
      waitMinutes: store.settings && Number(store.settings.askWaitMinutes),
      onDone: () => {
        askEvents.delete(panel);
        this.stickToBottom();
        this.changed();
      },
    });
    askEvents.set(panel, p);
    return panel;
  }

  handle(p) {
    const turn = this.turn;
    if (turn && !turn.ended) turn.heard();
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
      case 'ask':
        (turn && !turn.ended ? turn.body : this.log).appendChild(this.askPanel(p));
        break;
      // A model call ended: the next step's text is a paragraph of its own.
      case 'context_tokens':
        if (turn) turn.closeParts();
        this.contextText = `Context: ${p.tokens} tokens (${p.model})`;
        this.showStatus();
        break;
      case 'call_usage':
        if (turn) turn.closeParts();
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
          // Handed back after its turn was over: nothing else will send it.
          if (!this.running && !this.settling) this.sendOn(this.lastEnd, this.takeReturned());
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
    this.changed();
  }

  showStatus() {
    this.status.textContent = [this.contextText, this.usageText].filter(Boolean).join(' · ');
  }

  // The turn took a steering message in at the start of a step: the bubble moves from the
  // waiting place below the turn to this point of the turn, between two steps.
  steerTaken(id, text) {
    const s = this.pendingSteers.get(id);
    const turn = s ? s.turn || this.turn : this.turn;
    const prompt = s ? s.prompt : text;
    if (turn) turn.closeParts();
    if (s) {
      this.pendingSteers.delete(id);
      s.element.classList.remove('pending');
      const label = s.element.querySelector('.queued');
      if (label) label.remove();
      if (turn) turn.body.appendChild(s.element);
    } else if (turn) {
      turn.body.appendChild(el('div', { className: 'msg user steer', text: prompt, dataset: { segment: '' } }));
    }
    if (turn) turn.steered.push(prompt);
  }

  finishTurn(kind, p) {
    const turn = this.turn;
    this.running = false;
    this.lastEnd = kind;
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
    this.view && this.view.runningChanged();
    syncPageView();
    this.changed();
    if (!this.settling) this.settling = this.settleSteers(kind);
  }

  // Steering messages the turn never took in: sent on after a normal end, handed back to the
  // composer after a stop or a failure so that the user decides. A message whose
  // `steer_agent` answer is still on its way may yet be queued for this session, so each
  // answer is awaited first, and only those the back end refused are sent again; a queued
  // one comes back as `steered` or `steer_returned`.
  async settleSteers(kind) {
    const waiting = [...this.pendingSteers.entries()];
    const answers = await Promise.all(waiting.map(([, s]) => s.answer));
    waiting.forEach(([id, s], i) => {
      if (answers[i] === true || this.pendingSteers.get(id) !== s) return;
      this.pendingSteers.delete(id);
      s.element.remove();
      this.returned.push(s.prompt);
    });
    this.settling = null;
    this.sendOn(kind, this.takeReturned());
  }

  takeReturned() {
    const left = this.returned;
    this.returned = [];
    return left;
  }

  sendOn(kind, prompts) {
    if (!prompts.length) return;
    const text = prompts.join('\n\n');
    if (kind === 'completed' && !this.running) this.startTurn(text);
    else if (this.running) this.steer(text);
    else if (this.view) this.view.giveBack(text);
  }

  // What the user sends: a steering message while a turn runs, else a new turn (after the
  // ended turn's steering is settled, so that nothing reaches the back end twice).
  async submit(text) {
    if (this.settling) await this.settling;
    if (this.running) this.steer(text);
    else this.startTurn(text);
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
    startTicking();
    this.stickToBottom();
    this.changed();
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
        this.changed();
      }
    }
  }

  steerBubble(id, prompt) {
    return el('div', { className: 'msg user steer pending', dataset: { segment: '', steerId: id } },
      el('span', { text: prompt }), el('span', { className: 'queued', text: ' (waiting for the next step)' }));
  }

  // The bubble waits below the turn's parts, so that it never cuts into the text the model
  // is streaming; it moves into the turn when the turn takes the message in.
  steer(prompt) {
    const id = newId('steer');
    const element = this.steerBubble(id, prompt);
    const turn = this.turn;
    (turn ? turn.queue : this.log).appendChild(element);
    const later = () => {
      const label = element.querySelector('.queued');
      if (label && this.pendingSteers.has(id)) label.textContent = ' (sent when this turn ends)';
    };
    const answer = invoke('steer_agent', { sessionId: this.id, id, prompt }).then(
      (queued) => {
        if (queued !== true) later();
        return queued === true;
      },
      (e) => {
        later();
        this.errorInLog(errorText(e));
        return false;
      });
    this.pendingSteers.set(id, { prompt, element, turn, answer });
    this.stickToBottom();
    this.changed();
    return answer;
  }

  async stop() {
    try {
      await invoke('stop_agent', { sessionId: this.id });
    } catch (e) {
      this.errorInLog(errorText(e));
    }
  }

  // --- kept across a reload of the page ---

  snapshot() {
    const live = this.turn && !this.turn.ended ? this.turn : null;
    const meta = {
      v: 1,
      id: this.id,
      side: this.side,
      project: this.side === 'code' && this.view ? this.view.project : null,
      readLocal: this.readLocal,
      contextText: this.contextText || '',
      usageText: this.usageText || '',
      console: this.console.hidden ? [] : this.consoleLines.textContent.split('\n').filter(Boolean).slice(-KEPT_CONSOLE_LINES),
      live: live ? { prompt: live.prompt, steered: live.steered, startedAt: live.startedAt } : null,
    };
    const history = this.history.filter((m) => m && typeof m.content === 'string');
    const entries = [...this.log.children].map((child) => entryText(child, child === (live && live.element)));
    return { meta, history, entries };
  }

  restore(snap) {
    this.history = snap.history.filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string');
    this.readLocal = snap.readLocal === true;
    this.contextText = typeof snap.contextText === 'string' ? snap.contextText : '';
    this.usageText = typeof snap.usageText === 'string' ? snap.usageText : '';
    this.showStatus();
    if (Array.isArray(snap.console) && snap.console.length) {
      this.console.hidden = false;
      this.consoleLines.textContent = `${snap.console.filter((l) => typeof l === 'string').join('\n')}\n`;
    }
    if (snap.cut) this.log.appendChild(el('div', { className: 'line notice', text: 'Older messages of this chat are not shown.' }));
    const hooks = {
      text: (part, source) => {
        partText.set(part, source);
        markDirty(part);
      },
      ask: (p) => this.askPanel(p),
    };
    for (const entry of snap.entries) {
      const node = rebuild(entry, hooks);
      if (node) this.log.appendChild(node);
    }
  }

  // After a restore: the turn that was running goes on when the back end still runs it,
  // and is marked as cut short when it does not. Steering it had not taken in goes back to
  // the composer, or waits for the end of the turn that still runs.
  resume(running, live) {
    const last = this.log.lastElementChild;
    const element = last && last.matches('.msg.assistant[data-live]') ? last : null;
    if (!running && !element) return [];
    const info = live && typeof live === 'object' ? live : {};
    const turn = new Turn(this, typeof info.prompt === 'string' ? info.prompt : '', element,
      Number.isFinite(info.startedAt) ? info.startedAt : Date.now());
    if (!element) this.log.appendChild(turn.element);
    if (Array.isArray(info.steered)) turn.steered = info.steered.filter((t) => typeof t === 'string');
    this.turn = turn;
    const waiting = [...turn.queue.querySelectorAll('[data-steer-id]')];
    if (!running) {
      turn.end('partial', RELOADED_TEXT);
      for (const b of waiting) b.remove();
      return waiting.map((b) => b.firstChild ? b.firstChild.textContent : '').filter(Boolean);
    }
    this.running = true;
    startTicking();
    // Their answers came before the reload; any still queued comes back by its event.
    for (const b of waiting) {
      const prompt = b.firstChild ? b.firstChild.textContent : '';
      this.pendingSteers.set(b.dataset.steerId, { prompt, element: b, turn, answer: Promise.resolve(false) });
    }
    return [];
  }
}

// Ended turns and plain lines no longer change: their descriptions are kept.
const entryCache = new WeakMap();
function entryText(element, live) {
  if (!live && entryCache.has(element)) return entryCache.get(element);
  const text = JSON.stringify(describe(element, {
    textOf: (node) => (partText.has(node) ? partText.get(node) : undefined),
    askOf: (node) => askEvents.get(node),
  }));
  const settled = !live && !element.matches('.ask') && !element.querySelector('.ask, .pending');
  if (settled) entryCache.set(element, text);
  return text;
}

let snapshotTimer = 0;
const snapshotDue = new Set();
function scheduleSnapshot(chat) {
  snapshotDue.add(chat);
  if (!snapshotTimer) snapshotTimer = setTimeout(writeSnapshots, SNAPSHOT_DELAY_MS);
}
function writeSnapshots() {
  snapshotTimer = 0;
  const shown = {};
  for (const [name, side] of sides) shown[name] = side.chat.id;
  const keep = Object.values(shown);
  for (const chat of snapshotDue) {
    if (!keep.includes(chat.id) || !chat.log.firstChild) continue;
    const { meta, history, entries } = chat.snapshot();
    storeChat(meta, history, entries, keep);
  }
  snapshotDue.clear();
  storeSides(shown);
}

// One clock for every running turn.
let ticker = 0;
function startTicking() {
  if (ticker) return;
  ticker = setInterval(() => {
    let any = false;
    for (const c of chats.values()) {
      if (c.turn && !c.turn.ended) {
        c.turn.tick();
        any = true;
      }
    }
    if (!any) {
      clearInterval(ticker);
      ticker = 0;
    }
  }, turnTimings.tickMs);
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
    this.chat.submit(text);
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
  view.ready = side === 'code' ? view.loadProjects() : Promise.resolve();
  return view;
}

function restoreOnSide(sideName, id, running, snap) {
  const view = sides.get(sideName);
  const chat = new Chat(sideName, id);
  if (snap) chat.restore(snap);
  const handBack = chat.resume(running, snap && snap.live);
  view.setChat(chat);
  if (handBack.length) view.giveBack(handBack.join('\n\n'));
  if (running) for (const c of loadConfirms()) if (c.session_id === id) queueConfirm(c);
  return chat;
}

// After a reload: `note` is the back end's answer to `ui_recovered` ({chat, project,
// running, restarted} or null). The chat it names comes back on its side as this window
// last showed it, and so does the other side's chat; a turn the back end still runs goes on
// drawing its events there.
export async function reopenChat(note) {
  if (!note || typeof note !== 'object' || typeof note.chat !== 'string' || !note.chat) return false;
  const snap = loadChat(note.chat);
  const named = snap && sides.has(snap.side) ? snap.side : typeof note.project === 'string' && note.project ? 'code' : 'chat';
  const code = sides.get('code');
  if (code) await code.ready;
  const project = snap && typeof snap.project === 'string' ? snap.project : typeof note.project === 'string' ? note.project : null;
  if (named === 'code' && project && code) code.setProject(project);
  restoreOnSide(named, note.chat, note.running === true, snap);

  const other = named === 'code' ? 'chat' : 'code';
  const otherId = loadSides()[other];
  const otherSnap = typeof otherId === 'string' && otherId !== note.chat ? loadChat(otherId) : null;
  if (otherSnap && otherSnap.side === other) {
    let running = false;
    try {
      running = (await invoke('run_active', { sessionId: otherId })) === true;
    } catch (_) {
      running = false;
    }
    if (other === 'code' && typeof otherSnap.project === 'string' && otherSnap.project && code) code.setProject(otherSnap.project);
    restoreOnSide(other, otherId, running, otherSnap);
  }
  showSide(named);
  return true;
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

onConfirmsChange(() => storeConfirms(pendingConfirms()));
onRendered(() => {
  for (const side of sides.values()) side.chat.stickToBottom();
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
