// One conversation as the page draws it: its streamed turns (reply, reasoning, tool cards,
// subagents, notices), the steering sent while a turn runs, and what it keeps across a
// reload. Turns run in the back end; a chat starts them, steers and stops them, and draws
// what their `agent-event`s say.
import { invoke } from '../shared/bridge.js';
import { el, errorText, errorLine, newId, countText } from '../shared/dom.js';
import { dropConfirmsOf } from './confirm.js';
import { buildAskPanel } from './ask.js';
import { store } from '../shared/settings.js';
import { rebuild } from '../shared/recovery.js';
import { Turn, partText, markDirty, askEvents } from './turn.js';
import { addReplyActions } from './reply_export.js';
import { failureLine } from './turn_errors.js';
import { chats, syncPageView, startTicking, showSide } from './sessions.js';
import { entryText, scheduleSnapshot } from './snapshots.js';
import { saveChat, storedHistory, storedEntries, storedBridge } from './stored_chats.js';
import { UndoBar } from './undo.js';
import { PlanList, planItems } from './plan_list.js';
import { fullPowerCall, stoppedLine } from './full_power.js';
import { runBridgedTurn, stopBridged, bridgeOf, noteAgentStart, agentWindows } from './bridged_chat.js';

const MAX_CONSOLE_LINES = 500;
const KEPT_CONSOLE_LINES = 100;  // of a snapshot
// How long after a bridged turn's command has answered its last event may still arrive.
const BRIDGED_LAST_EVENT_WAIT_MS = 2000;

const RELOADED_TEXT = 'The page was reloaded before this turn ended.';
// A running turn is saved at once when its first reply text arrives, then this long after a
// change, however fast the changes come, so that a crash loses at most the last moments of it.
// A chat whose save takes long (a reply of megabytes) waits four times its last save instead,
// so saving takes at most a fifth of the page's time.
export const chatSaving = { delayMs: 500, slowSaveFactor: 4 };

// How near its end the log must be for it to follow new text.
const STICK_PX = 120;
const sticking = new Set();  // chats whose log may follow at the next frame
let stickFrame = 0;
function stickNow() {
  if (!stickFrame) return;
  cancelAnimationFrame(stickFrame);
  stickFrame = 0;
  for (const chat of sticking) chat.scrollToEnd();
  sticking.clear();
}

export class Chat {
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
    // {agent, resume}: the outside agent program this chat's turns run on; null for ours.
    this.bridge = null;
    this.title = '';
    this.stored = false;  // a file of it exists
    // Saves run one after another, so that an older state never lands after a newer one.
    this.saveQueue = Promise.resolve();
    this.saveQueued = false;
    this.saveTimer = 0;
    this.saveError = '';
    // Focusable, so that the conversation scrolls from the keyboard too.
    this.log = el('div', { className: 'log', attrs: { role: 'log', 'aria-live': 'polite', 'aria-label': 'Conversation', tabindex: '0' } });
    this.followLog();
    this.consoleLines = el('pre', { className: 'console-lines' });
    this.console = el('details', { className: 'console', attrs: { hidden: true } }, el('summary', { text: 'Command output' }), this.consoleLines);
    this.status = el('div', { className: 'chat-status' });
    this.undo = new UndoBar(this);
    this.plan = new PlanList();
    chats.set(this.id, this);
  }

  // The log follows what comes in while the user is at its end (within STICK_PX of it).
  // Whether they are is noted when they scroll, not measured at each change, and the view
  // moves once per frame, after the frame's text is drawn: measuring the log after every
  // event laid the whole conversation out again each time.
  stickToBottom() {
    sticking.add(this);
    if (stickFrame) return;
    stickFrame = requestAnimationFrame(stickNow);
    // Frames do not come while the window is hidden; the view is at the end when it shows.
    setTimeout(stickNow, 150);
  }

  followLog() {
    const log = this.log;
    this.atEnd = true;
    this.scrolledTo = -1;
    log.addEventListener('scroll', () => {
      // The scroll that following made keeps the log following, whatever came since.
      if (log.scrollTop === this.scrolledTo) return;
      this.atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < STICK_PX;
    }, { passive: true });
  }

  scrollToEnd() {
    if (!this.atEnd || !this.log.isConnected) return;
    const log = this.log;
    log.scrollTop = log.scrollHeight;
    this.scrolledTo = log.scrollTop;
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
    // Whether this event brought the turn's first reply text, which is saved at once.
    let firstText = false;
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
        if (typeof p.text === 'string') {
          turn.appendText(turn.containerFor(p.parentId), 'reply-text', p.text);
          if (p.text && !turn.firstTextSaved) turn.firstTextSaved = firstText = true;
        }
        break;
      case 'reasoning_start':
        turn.startReasoning(turn.containerFor(p.parentId));
        break;
      case 'reasoning_chunk':
        if (typeof p.text === 'string') turn.reasoningChunk(turn.containerFor(p.parentId), p.text);
        break;
      case 'tool_call':
        turn.toolCall(p);
        if (p.name === 'update_plan') this.plan.call(p.id, p.arguments);
        fullPowerCall(this, p);
        break;
      case 'tool_result':
        turn.toolResult(p);
        this.plan.result(p.id, p.ok === true);
        break;
      case 'subagent_start':
        turn.subagentStart(p);
        break;
      case 'subagent_end':
        turn.subagentEnd(p);
        break;
      case 'stream_discarded': {
        const container = turn.containerFor(p.parentId);
        if (Number.isFinite(p.textUnits)) turn.cut(container, '.reply-text', p.textUnits);
        if (Number.isFinite(p.reasoningUnits)) turn.cut(container, '.reasoning-text', p.reasoningUnits);
        if (p.retrying) this.line('The answer is being fetched again.');
        break;
      }
      case 'swarm':
        if (turn && !turn.ended) turn.swarm(p);
        else this.line(`Started ${p.total} helpers, ${p.limit} at a time.`);
        break;
      case 'console_line':
        if (turn && !turn.ended && typeof p.line === 'string') turn.outputLine(p.line);
        this.console.hidden = false;
        this.consoleLines.appendChild(document.createTextNode(`${p.line}\n`));
        while (this.consoleLines.childNodes.length > MAX_CONSOLE_LINES) this.consoleLines.removeChild(this.consoleLines.firstChild);
        break;
      case 'notice':
        if (typeof p.text === 'string') this.line(p.text);
        break;
      case 'key_rejected':
        this.line(`${p.provider} refused the key ending in ${p.keyTail}: ${p.detail}`, 'warning');
        break;
      case 'ask':
        (turn && !turn.ended ? turn.body : this.log).appendChild(this.askPanel(p));
        break;
      // A model call ended: the next step's text is a paragraph of its own.
      case 'context_tokens':
        if (turn) turn.closeParts();
        this.contextTokens = p.tokens;
        this.contextModel = p.model;
        this.showContext();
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
        this.line(`Reconnecting (attempt ${p.attempt}, in ${Math.round((p.waitMs || 0) / 1000)} s): ${p.reason}`);
        if (turn && !turn.ended) turn.reconnecting(p.attempt, p.waitMs, typeof p.reason === 'string' ? p.reason : '');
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
    if (this.turn && !this.turn.ended) {
      if (firstText) this.save();
      else this.saveSoon();
    }
  }

  // The context meter: the tokens of the last call, and the model's whole window when its
  // program has said how large it is.
  showContext() {
    const window = this.bridge ? agentWindows.get(this.contextModel) : undefined;
    const tokens = Number.isFinite(this.contextTokens) ? this.contextTokens : null;
    if (tokens === null && !window) return;
    this.contextText = tokens === null
      ? `Context window: ${countText(window)} tokens (${this.contextModel})`
      : window
        ? `Context: ${countText(tokens)} of ${countText(window)} tokens (${Math.round((100 * tokens) / window)}%, ${this.contextModel})`
        : `Context: ${tokens} tokens (${this.contextModel})`;
    this.showStatus();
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
        turn.end('completed', p.partial ? `Partial answer, after ${turn.elapsed()}` : `Done in ${turn.elapsed()}`,
          p.partial ? 'partial' : 'done');
        if (this.bridge) noteAgentStart(this.bridge.agent, true);
        this.history.push({ role: 'user', content: turn.prompt });
        for (const s of turn.steered) this.history.push({ role: 'user', content: s });
        this.history.push({ role: 'assistant', content: summary.trim() ? summary : turn.replyText() });
        turn.afterEnd(() => addReplyActions(turn.element));
        if (this.view && this.view.turnCompleted) this.view.turnCompleted(this, turn.replyText() || summary);
      } else if (kind === 'cancelled') {
        turn.end('cancelled', stoppedLine(this, turn.elapsed()));
        this.keepCutTurn(turn);
      } else {
        turn.end('error', `Failed after ${turn.elapsed()}.`);
        const message = typeof p.message === 'string' ? p.message : '';
        if (this.bridge && (p.code === 'bridge_missing' || message.startsWith('The coding agent stopped without an answer'))) {
          noteAgentStart(this.bridge.agent, false);
        }
        turn.afterEnd(() => turn.element.appendChild(failureLine(message, typeof p.code === 'string' ? p.code : 'unknown',
          this.waysOut(turn))));
      }
    }
    this.view && this.view.runningChanged();
    syncPageView();
    this.changed();
    this.save();
    if (!this.settling) this.settling = this.settleSteers(kind);
  }

  // An outside agent keeps a stopped turn in its own session, so the chat keeps what was
  // said in it too: the message, its steering and the answer so far, marked partial.
  keepCutTurn(turn) {
    if (!this.bridge) return;
    for (const text of [turn.prompt, ...turn.steered]) if (text) this.history.push({ role: 'user', content: text });
    const reply = turn.replyText();
    if (reply.trim()) this.history.push({ role: 'assistant', content: reply, partial: true });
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

  // The chat is stored when a message is sent, as its turn goes on and when the turn ends,
  // so that neither closing the window nor a crash loses what was said. The list is shown
  // again when the chat first appears in it and when a turn ends.
  save() {
    clearTimeout(this.saveTimer);
    this.saveTimer = 0;
    if (this.saveQueued) return this.saveQueue;
    this.saveQueued = true;
    this.saveQueue = this.saveQueue.then(async () => {
      this.saveQueued = false;
      const first = !this.stored;
      const started = performance.now();
      const error = await saveChat(this);
      this.lastSaveMs = performance.now() - started;
      if (error) {
        // Said once, not at every save of a long turn.
        if (error !== this.saveError) this.errorInLog(`This chat could not be saved: ${error}`);
        this.saveError = error;
        return;
      }
      this.saveError = '';
      if ((first || !this.running) && this.view && this.view.chat === this) this.view.chatList.refresh();
    });
    return this.saveQueue;
  }

  saveSoon() {
    if (this.saveTimer || this.saveQueued) return;
    const delay = Math.max(chatSaving.delayMs, chatSaving.slowSaveFactor * (this.lastSaveMs || 0));
    this.saveTimer = setTimeout(() => this.save(), delay);
  }

  // A chat from the stored list: its messages are shown and are the next turn's history.
  loadStored(thread) {
    this.title = thread && typeof thread.title === 'string' ? thread.title : '';
    this.history = storedHistory(thread);
    // A chat on an outside agent goes on with that agent and resumes its session.
    this.bridge = bridgeOf(storedBridge(thread));
    this.stored = true;
    for (const entry of storedEntries(this.history)) this.log.appendChild(entry);
    this.addReplyActions();
    this.changed();
  }

  // What the user sends: a steering message while a turn runs, else a new turn (after the
  // ended turn's steering is settled, so that nothing reaches the back end twice).
  async submit(text) {
    if (this.settling) await this.settling;
    if (this.running && this.bridge) {
      // An outside agent takes no steering: the text waits in the composer.
      if (this.view) this.view.giveBack(text);
      return;
    }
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
    this.save();
    const agent = view && view.bridgeChoice ? view.bridgeChoice() : null;
    if (!this.bridge && agent && !this.history.length) this.bridge = { agent, resume: null };
    if (this.bridge) {
      view && view.runningChanged();
      return this.runTurn(turn, () => runBridgedTurn(this, prompt));
    }
    const choice = view ? view.modelChoice() : { provider: null, model: null };
    // Views without a mode menu (a battle's sides) have no custom mode.
    const custom = this.side === 'code' && view && view.customMode ? view.customMode() : null;
    const args = {
      sessionId: this.id,
      prompt,
      history: this.history.map(({ role, content }) => ({ role, content })),
      profile: this.side === 'chat' ? 'chat' : view ? view.modeChoice() : null,
      customModeName: custom ? custom.name : null,
      customModeInstructions: custom ? custom.instructions : null,
      provider: choice.provider,
      model: choice.model,
      scoped: true,
      project: this.side === 'code' && view ? view.project : null,
      chatReadLocal: this.side === 'chat' ? this.readLocal : false,
      // The group's instructions and files go into the prompt of every chat in it.
      chatGroup: this.side === 'chat' && view ? view.chatList.groupOfChat(this.id) : null,
      attachments: view && view.attachments ? view.attachments.take() : [],
    };
    return this.runTurn(turn, () => invoke('run_agent_cmd', { args }));
  }

  // The turn's command; a failure it reports itself ends the turn with its text.
  async runTurn(turn, start) {
    const view = this.view;
    try {
      await start();
      if (this.bridge) {
        this.save();
        // An agent program that ended its turn without a last event of its own.
        setTimeout(() => {
          if (this.turn === turn && !turn.ended) this.finishTurn('completed', { summary: '' });
        }, BRIDGED_LAST_EVENT_WAIT_MS);
      }
    } catch (e) {
      if (this.turn === turn && !turn.ended) {
        turn.end('error', '');
        turn.afterEnd(() => turn.element.appendChild(failureLine(errorText(e), null, this.waysOut(turn))));
        this.running = false;
        view && view.runningChanged();
        syncPageView();
        this.changed();
        this.save();
      }
    }
  }

  // What the buttons of a failed turn do: send its messages again, open the settings, or
  // start over in a new chat.
  waysOut(turn) {
    return {
      retry: () => {
        if (!this.running && this.turn === turn) this.startTurn([turn.prompt, ...turn.steered].join('\n\n'));
      },
      settings: () => showSide('settings'),
      newChat: this.view ? () => this.view.newChat() : null,
    };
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
    this.save();
    return answer;
  }

  async stop() {
    try {
      if (this.bridge) await stopBridged(this);
      else await invoke('stop_agent', { sessionId: this.id });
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
      bridge: this.bridge,
      title: this.title,
      stored: this.stored,
      contextText: this.contextText || '',
      usageText: this.usageText || '',
      plan: this.plan.items,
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
    this.bridge = bridgeOf(snap.bridge);
    this.title = typeof snap.title === 'string' ? snap.title : '';
    this.stored = snap.stored === true;
    this.contextText = typeof snap.contextText === 'string' ? snap.contextText : '';
    this.usageText = typeof snap.usageText === 'string' ? snap.usageText : '';
    this.showStatus();
    const plan = Array.isArray(snap.plan) ? planItems({ items: snap.plan }) : null;
    if (plan) this.plan.show(plan);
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
    this.addReplyActions();
  }

  // The Save as menus under the ended replies (a restored one comes back without its
  // handlers, so it is made again).
  addReplyActions() {
    for (const m of this.log.querySelectorAll(':scope > .msg.assistant:not([data-live])')) {
      const old = m.querySelector(':scope > .reply-actions');
      if (old) old.remove();
      addReplyActions(m);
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

