// One turn of a chat as the page draws it: the streamed reply and reasoning (rendered at
// most once per frame), tool and subagent cards, steering that waits for the next step, and
// the line that says how long the turn has run, whether it waits to reconnect and whether
// the model has gone quiet.
import { el, clear, elapsedText } from '../shared/dom.js';
import { MarkdownStream } from '../shared/markdown.js';
import { diagramFence, onDiagramsSwitched } from '../shared/diagrams.js';
import { codeFence } from '../shared/code_blocks.js';
import { confirmWaits } from './confirm.js';
import { buildToolCard, adoptToolCard, settleToolCard, abandonToolCard, buildSwarmGroup, placeToolCard, refreshToolGroup,
  tickToolCard, noteOutputLine, markWaiting, isCommandTool, activityTarget, cardArguments, updateToolCard } from './tool_cards.js';
import { activityText, turnSummaryText, changedPathsOf } from './turn_progress.js';
import { captionChromeCall, chromeCallEnded } from './chrome_card.js';

// How a running turn reports the time: the clock ticks every `tickMs`, and once nothing of
// the turn has arrived for `quietMs` while it waits for the model, the line says so.
export const turnTimings = { quietMs: 15000, tickMs: 1000 };

// Streamed text reaches the page's elements once per frame, however many chunks came: a
// chunk only lengthens the part's source, so an event does no layout work. At the frame,
// text that extends the open end of a part goes into the text node it extends; anything
// else draws the part again from its last final block on (see MarkdownStream), from what
// came since rather than from the whole source, which a long reply would copy each frame.
export const partText = new WeakMap();
const grown = new Map();  // part -> the pieces of its text not drawn yet, in order
const dirty = new Set();  // parts to draw again
const streams = new WeakMap();  // reply part -> its MarkdownStream
let frame = 0;

function streamOf(part) {
  let s = streams.get(part);
  if (!s) {
    s = new MarkdownStream(part, { fence: (f) => diagramFence(f) || (f.closed ? codeFence(f) : null) });
    streams.set(part, s);
  }
  return s;
}

// Frames do not come while the window is hidden; a timer stands in so that text is never
// left unrendered.
function requestFrame() {
  if (frame) return;
  frame = requestAnimationFrame(flushDirty);
  setTimeout(flushDirty, 150);
}

// `part` is drawn again from its whole text at the next frame; `anew` when that text no
// longer begins with what was drawn, or the way it is drawn changed.
export function markDirty(part, anew = false) {
  if (anew && streams.has(part)) streams.get(part).reset();
  dirty.add(part);
  requestFrame();
}

function grow(part, text) {
  const pieces = grown.get(part);
  if (pieces) pieces.push(text);
  else grown.set(part, [text]);
  requestFrame();
}

// Reasoning is plain text: what came is added to its one text node.
function appendPlain(part, more) {
  const t = part.firstChild;
  if (!t) part.appendChild(document.createTextNode(more));
  else if (t.nodeType === Node.TEXT_NODE && !t.nextSibling) t.appendData(more);
  else return false;
  return true;
}

// A part's new text is drawn a slice at a time, for as long as a frame's budget lasts: what
// came in a burst (a page that was busy, a reply of megabytes at its end) is drawn over the
// next frames instead of in one task that holds the page, each frame laying out only what
// it drew.
export const SLICE_UNITS = 16 * 1024;
const FRAME_BUDGET_MS = 30;

// Where a slice of `text` ends: after a line break near the limit, else at the limit, never
// between the two halves of a surrogate pair or of a CR LF.
function sliceEnd(text) {
  if (text.length <= SLICE_UNITS) return text.length;
  const br = text.lastIndexOf('\n', SLICE_UNITS);
  if (br > SLICE_UNITS / 2) return br + 1;
  let at = SLICE_UNITS;
  const c = text.charCodeAt(at - 1);
  if ((c >= 0xd800 && c <= 0xdbff) || c === 0x0d) at--;
  return at;
}

function drawMore(part, more) {
  if (part.classList.contains('reasoning-text')) {
    if (!appendPlain(part, more)) dirty.add(part);
    return;
  }
  const stream = streamOf(part);
  if (!stream.append(more)) stream.extend(more);
}

function flushDirty() {
  if (!frame) return;
  cancelAnimationFrame(frame);
  frame = 0;
  const started = performance.now();
  const now = [...grown];
  grown.clear();
  for (const [part, pieces] of now) {
    if (dirty.has(part)) continue;
    // The pieces stay apart until drawn: joining what waits into one string would copy the
    // whole of a long backlog at every frame.
    let i = 0;
    do {
      let more = pieces[i];
      if (more.length > SLICE_UNITS) {
        const at = sliceEnd(more);
        pieces[i] = more.slice(at);
        more = more.slice(0, at);
      } else {
        let j = i + 1;
        for (let n = more.length; j < pieces.length && n + pieces[j].length <= SLICE_UNITS; j++) n += pieces[j].length;
        if (j > i + 1) more = pieces.slice(i, j).join('');
        i = j;
      }
      drawMore(part, more);
    } while (i < pieces.length && !dirty.has(part) && performance.now() - started < FRAME_BUDGET_MS);
    if (i < pieces.length && !dirty.has(part)) grown.set(part, pieces.slice(i));
  }
  for (const part of dirty) {
    const t = partText.get(part) || '';
    if (part.classList.contains('reasoning-text')) part.textContent = t;
    else streamOf(part).render(t);
    grown.delete(part);
  }
  dirty.clear();
  afterRender();
  for (const turn of ending) if (!turn.waitsToBeDrawn()) turn.showEnd();
  if (grown.size) requestFrame();
}

// Ended turns whose last text is still being drawn.
const ending = new Set();

// Diagrams were switched on or off: every reply that holds one is drawn again.
onDiagramsSwitched(() => {
  for (const part of document.querySelectorAll('.reply-text')) {
    if (part.querySelector('.md-diagram, code[data-lang="mermaid" i]')) markDirty(part, true);
  }
});

let afterRender = () => {};
// `f` runs after streamed text was drawn.
export function onRendered(f) {
  afterRender = f;
}

// A tool card's key: the agent that called, the step it called in and the call's id.
function toolKey(owner, step, id) {
  return `${owner}\n${step}\n${id}`;
}

// Text parts that a step boundary closed: the next piece of text starts a new part, so that
// the text of one step stays whole and the next step begins its own paragraph.
const closedParts = new WeakSet();
// The events of question panels that still wait, to rebuild them after a reload.
export const askEvents = new WeakMap();

export class Turn {
  // A new turn, or (with `element`) the running turn of a restored chat.
  constructor(chat, prompt, element = null, startedAt = Date.now()) {
    this.chat = chat;
    this.prompt = prompt;
    this.steered = [];  // prompts taken into this turn, in order
    // Tool cards by owner, step and call id: providers reuse call ids from one step to the
    // next, and two helpers working at once may use the same ones.
    this.tools = new Map();
    this.toolSteps = new Map();  // owner ('' for the main agent) -> { n, resulted }
    this.subagents = new Map();
    this.swarmOf = new Map();  // member subagent id -> the body of its swarm group
    this.openParts = new Set();
    this.ended = false;
    this.startedAt = startedAt;
    this.lastEventAt = Date.now();
    this.retryUntil = 0;
    this.retryText = '';
    this.clock = el('span', { className: 'turn-clock' });
    this.quiet = el('span', { className: 'turn-quiet' });
    this.retry = el('span', { className: 'turn-retry' });
    if (element) {
      this.element = element;
      this.body = element.querySelector(':scope > .parts') || element.appendChild(el('div', { className: 'parts' }));
      this.queue = element.querySelector(':scope > .steer-queue') || element.appendChild(el('div', { className: 'steer-queue' }));
      this.state = element.querySelector(':scope > .turn-state') || element.appendChild(el('div'));
      this.state.className = 'turn-state';
      this.adoptCards();
    } else {
      this.element = el('div', { className: 'msg assistant', dataset: { segment: '', live: '' } });
      this.body = el('div', { className: 'parts' });
      this.queue = el('div', { className: 'steer-queue' });
      this.state = el('div', { className: 'turn-state' });
      this.element.append(this.body, this.queue, this.state);
    }
    this.activity = el('span', { className: 'turn-activity' });
    this.stepLine = el('span', { className: 'turn-step' });
    clear(this.state).append(el('span', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }), 'Working… ',
      this.clock, this.stepLine, this.activity, this.retry, this.quiet);
    this.tick();
  }

  adoptCards() {
    for (const card of this.element.querySelectorAll('[data-tool-id]')) {
      const owner = card.dataset.toolParent || '';
      const n = Number(card.dataset.toolStep) || 0;
      const s = this.stepOf(owner);
      if (n > s.n) s.n = n;
      if (n === s.n && !card.classList.contains('running')) s.resulted = true;
      this.tools.set(toolKey(owner, n, card.dataset.toolId), adoptToolCard(card));
    }
    for (const card of this.element.querySelectorAll('[data-subagent-id]')) {
      this.subagents.set(card.dataset.subagentId, {
        card,
        status: card.querySelector(':scope > summary .tool-status') || el('span'),
        body: card.querySelector(':scope > .parts') || card.appendChild(el('div', { className: 'parts' })),
      });
    }
  }

  // Whether the turn waits for something other than the model: a tool at work, or the user.
  waitsElsewhere() {
    for (const t of this.tools.values()) if (t.card.classList.contains('running')) return true;
    if (confirmWaits(this.chat.id)) return true;
    for (const panel of this.element.querySelectorAll('.ask')) if (askEvents.has(panel)) return true;
    return false;
  }

  // Any event of the turn ends a wait to reconnect: the model call went on.
  heard() {
    this.lastEventAt = Date.now();
    // The line changes only when it told of a wait: the clock goes on with its own tick.
    if (this.retryText || this.quiet.textContent) {
      this.retryText = '';
      this.tick();
    }
  }

  // The model call failed in a way that is retried after `waitMs`: until the next event the
  // line counts down to the attempt, then says it is under way.
  reconnecting(attempt, waitMs, reason) {
    this.retryUntil = Date.now() + Math.max(0, Number(waitMs) || 0);
    this.retryText = `attempt ${attempt}${reason ? `: ${reason}` : ''}`;
    this.tick();
  }

  elapsed() {
    return elapsedText(Date.now() - this.startedAt);
  }

  tick() {
    if (this.ended) return;
    const now = Date.now();
    this.clock.textContent = elapsedText(now - this.startedAt);
    for (const t of this.tools.values()) tickToolCard(t, now);
    this.showActivity();
    if (this.retryText) {
      const left = Math.ceil((this.retryUntil - now) / 1000);
      this.retry.textContent = left > 0 ? `Reconnecting in ${left} s (${this.retryText})` : `Reconnecting (${this.retryText})…`;
      this.quiet.textContent = '';
      return;
    }
    this.retry.textContent = '';
    const silent = now - this.lastEventAt;
    this.quiet.textContent = silent >= turnTimings.quietMs && !this.waitsElsewhere()
      ? `no answer from the provider for ${Math.floor(silent / 1000)} s`
      : '';
  }

  // The step the main agent is at (a result of its calls means the model has the next
  // one), and what its latest running call does.
  showActivity() {
    const s = this.stepOf('');
    const step = this.tools.size ? s.n + 1 + (s.resulted ? 1 : 0) : 1;
    this.stepLine.textContent = `step ${step}`;
    let running = null;
    for (const t of this.tools.values()) if (t.card.classList.contains('running')) running = t;
    this.activity.textContent = running
      ? activityText(running.card.dataset.tool || '', activityTarget(running.card.dataset.tool || '', cardArguments(running.card)))
      : '';
  }

  // A line a command printed goes to the command that runs now (the latest one).
  outputLine(line) {
    let running = null;
    for (const t of this.tools.values()) {
      if (t.card.classList.contains('running') && isCommandTool(t.card.dataset.tool || '')) running = t;
    }
    if (running) noteOutputLine(running, line);
  }

  // The approval dialog asks about a call of `tool` (a `confirm` event names no call id):
  // the running call of that tool that does not wait yet, or, among several, the one whose
  // target the request names. When that leaves no single call, none is marked, so that the
  // dialog never shows another call's change.
  awaitingApproval(request) {
    let candidates = [...this.tools.values()].filter((t) => t.card.dataset.tool === request.tool &&
      t.card.classList.contains('running') && !t.card.classList.contains('waiting'));
    if (candidates.length > 1) {
      candidates = candidates.filter((t) => activityTarget(request.tool, cardArguments(t.card)) === request.target);
    }
    if (candidates.length !== 1) return null;
    markWaiting(candidates[0], true);
    return candidates[0];
  }

  // The dialog of that call was answered: it runs (or its refusal comes as its result).
  approvalAnswered(card) {
    for (const t of this.tools.values()) if (t.card === card) markWaiting(t, false);
  }

  // A step ended (or steering came in): what follows starts new text parts.
  closeParts() {
    for (const part of this.openParts) closedParts.add(part);
    this.openParts.clear();
  }

  newPart(className) {
    const part = el('div', { className, dataset: { segment: '' } });
    partText.set(part, '');
    this.openParts.add(part);
    return part;
  }

  // Where the parts of the main agent or of a subagent go; a helper started by a tool call
  // nests under that call's card (the latest call of that id).
  containerFor(parentId) {
    if (parentId && this.subagents.has(parentId)) return this.subagents.get(parentId).body;
    if (parentId) {
      const t = this.latestCall(parentId);
      if (t) return t.children;
    }
    return this.body;
  }

  lastPart(container, className) {
    const last = container.lastElementChild;
    return last && last.classList.contains(className) && !closedParts.has(last) ? last : null;
  }

  appendText(container, className, text) {
    let part = this.lastPart(container, className);
    if (!part) part = container.appendChild(this.newPart(className));
    partText.set(part, (partText.get(part) || '') + text);
    grow(part, text);
  }

  startReasoning(container) {
    const text = this.newPart('reasoning-text');
    const block = el('details', { className: 'reasoning' }, el('summary', { text: 'Thinking' }), text);
    container.appendChild(block);
    return text;
  }

  reasoningChunk(container, text) {
    const last = container.lastElementChild;
    let part = last && last.classList.contains('reasoning') ? last.querySelector('.reasoning-text') : null;
    if (!part || closedParts.has(part)) part = this.startReasoning(container);
    partText.set(part, (partText.get(part) || '') + text);
    grow(part, text);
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
        grown.delete(part);
      } else {
        partText.set(part, t.slice(0, t.length - units));
        units = 0;
        grown.delete(part);
        markDirty(part, true);
      }
    }
  }

  replyText() {
    return [...this.body.querySelectorAll(':scope > .reply-text')].map((p) => partText.get(p) || '').join('\n\n');
  }

  note(container, text, kind = 'notice') {
    container.appendChild(el('div', { className: `line ${kind}`, text, dataset: { segment: '' } }));
  }

  // Which step of an agent (its own id, '' for the main agent) the tool events are at, and
  // whether a result of that step has come.
  stepOf(owner) {
    if (!this.toolSteps.has(owner)) this.toolSteps.set(owner, { n: 0, resulted: false });
    return this.toolSteps.get(owner);
  }

  // A step announces all its calls before any of their results, so a call that comes after
  // a result of the same agent belongs to its next step.
  toolCall(p) {
    if (typeof p.id !== 'string') return;
    const owner = typeof p.parentId === 'string' ? p.parentId : '';
    const s = this.stepOf(owner);
    if (s.resulted) {
      s.n += 1;
      s.resulted = false;
    }
    const key = toolKey(owner, s.n, p.id);
    // The same call told again: an outside agent may name its call or give its input later.
    if (this.tools.has(key)) {
      updateToolCard(this.tools.get(key), p);
      this.showActivity();
      return;
    }
    const container = this.containerFor(p.parentId);
    const t = buildToolCard(p, s.n);
    this.tools.set(key, t);
    placeToolCard(container, t.card);
    this.showActivity();
    captionChromeCall(this.chat.id, p.name, p.arguments, p.id);
  }

  // The card a result belongs to: the latest call of that agent with the id that still
  // runs, else the latest with the id.
  cardForResult(owner, id) {
    let settled = null;
    for (let n = this.stepOf(owner).n; n >= 0; n--) {
      const t = this.tools.get(toolKey(owner, n, id));
      if (!t) continue;
      if (t.card.classList.contains('running')) return t;
      settled = settled || t;
    }
    return settled;
  }

  latestCall(id) {
    let latest = null;
    for (const t of this.tools.values()) if (t.card.dataset.toolId === id) latest = t;
    return latest;
  }

  toolResult(p) {
    const owner = typeof p.parentId === 'string' ? p.parentId : '';
    const t = typeof p.id === 'string' ? this.cardForResult(owner, p.id) : null;
    this.stepOf(owner).resulted = true;
    if (typeof p.id === 'string') chromeCallEnded(this.chat.id, p.id, p.ok);
    if (!t) {
      this.note(this.containerFor(p.parentId), `${p.ok ? 'Done' : 'Failed'}: ${p.summary || ''}`);
      return;
    }
    settleToolCard(t, p);
    refreshToolGroup(t.card.parentElement && t.card.parentElement.parentElement);
    this.showActivity();
    if (p.readLocal === true) this.chat.readLocal = true;
  }

  // The members of a group of helpers are drawn inside the group.
  swarm(p) {
    const s = buildSwarmGroup(p);
    for (const id of s.members) this.swarmOf.set(id, s.body);
    this.containerFor(null).appendChild(s.group);
  }

  subagentStart(p) {
    const container = this.swarmOf.get(p.id) || this.containerFor(p.parentId);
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
    const calls = Number.isInteger(p.toolCalls) ? `, ${p.toolCalls} tool call${p.toolCalls === 1 ? '' : 's'}` : '';
    s.status.textContent = `${p.ok ? 'done' : 'failed'}${calls}`;
    if (typeof p.summary === 'string' && p.summary) s.body.appendChild(el('div', { className: 'line', text: p.summary }));
  }

  // The turn is over: no more of its events are taken. It reads as ended once its last
  // words are drawn, which for a long burst of text is a few frames later.
  end(kind, text, extraClass) {
    this.ended = true;
    this.closeParts();
    this.endsAs = { kind, text, extraClass, elapsed: this.elapsed() };
    this.afterEnded = this.afterEnded || [];
    flushDirty();
    if (!this.waitsToBeDrawn()) {
      this.showEnd();
      return;
    }
    ending.add(this);
    // Until then its entry is not final: a snapshot taken meanwhile is taken again.
    this.state.classList.add('pending');
    requestFrame();
  }

  // Some text of this turn waits for a frame.
  waitsToBeDrawn() {
    for (const part of grown.keys()) if (this.element.contains(part)) return true;
    for (const part of dirty) if (this.element.contains(part)) return true;
    return false;
  }

  // `f` runs once the turn reads as ended.
  afterEnd(f) {
    if (this.afterEnded) this.afterEnded.push(f);
    else f();
  }

  showEnd() {
    ending.delete(this);
    const { kind, text, extraClass, elapsed } = this.endsAs;
    // Laid out now, so that once the turn reads as ended the page does not go on laying out
    // its last stretch of text.
    if (this.chat.scrollToEnd) this.chat.scrollToEnd();
    delete this.element.dataset.live;
    this.state.textContent = text;
    this.state.className = `turn-state ${extraClass || kind}`;
    for (const t of this.tools.values()) {
      if (t.card.classList.contains('running')) {
        abandonToolCard(t, kind === 'cancelled' ? 'stopped' : 'ended');
        refreshToolGroup(t.card.parentElement && t.card.parentElement.parentElement);
      }
    }
    const summary = turnSummaryText([...this.tools.values()].map((t) => t.card), elapsed, cardArguments);
    let line = this.element.querySelector(':scope > .turn-summary');
    if (summary) {
      if (!line) line = this.element.appendChild(el('div', { className: 'turn-summary' }));
      line.textContent = summary;
    } else if (line) {
      line.remove();
    }
    const after = this.afterEnded;
    this.afterEnded = null;
    for (const f of after) f();
    if (this.chat.changed) this.chat.changed();
  }

  // The files the turn's calls changed, by path, for the undo bar.
  changedPaths() {
    return changedPathsOf([...this.tools.values()].map((t) => t.card), cardArguments);
  }
}

