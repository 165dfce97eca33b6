// The terminal pane: one tab per outside command-line program, each on a pseudo-terminal of
// the back end. Keys and pastes go to term_write, the widget's size to term_resize; the
// back end's "term-data" fills a tab and "term-exit" marks it ended. Output that arrives
// before its tab knows its id waits in a buffer. Also the two ways between a chat and the
// product's CLI: hand the open code chat over to a program, and bring the CLI's newest
// chat into a new code chat.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText, notify } from '../shared/dom.js';
import { sides, showSide } from '../chat/sessions.js';

const KINDS = [
  ['brind', 'BRINDLEMARSH CLI'],
  ['devin', 'Devin'],
];

const tabs = new Map();     // session id -> TerminalTab
const early = new Map();    // session id -> texts that came before the tab knew its id
const ended = new Set();    // session ids whose term-exit came before their tab
let resetDone = null;       // the page's one term_reset, awaited before the first open
let widgetLoad = null;      // the terminal widget's modules, fetched when the pane is first built

// The back end's output comes in reads of a few kilobytes, many of them to a batch of events.
// The widget stops to draw after any write that took it a while, so a flood written read by
// read spends most of its time drawing: output is joined into writes of about this many
// characters, once per batch, and drawn a few times a megabyte instead.
const WRITE_PIECE = 256 * 1024;

// A short text that comes while nothing waits (a key's echo, a prompt) is written and drawn
// at once. The widget draws its changes in the page's next animation frame, up to a frame
// (16.7 ms) away; drawn at once, an echo is on the screen a few milliseconds after it came.
// The widget reads the output that follows the user's own input at once; what it asks to
// draw while it does is run right after the write instead of in the next frame. Other output
// (a program printing on its own, a flood) keeps the widget's own pace of one drawing a frame.
const DRAW_AT_ONCE = 1024;

// The widget is most of the page's script by size and only this pane uses it, so it is
// loaded when the pane is first shown rather than with the page. The agents' sign-in
// terminal loads it the same way.
export function loadWidget() {
  if (!widgetLoad) {
    widgetLoad = Promise.all([import('../vendor/xterm/xterm.mjs'), import('../vendor/xterm/addon-fit.mjs')])
      .then(([xterm, fit]) => ({ Terminal: xterm.Terminal, FitAddon: fit.FitAddon }));
    widgetLoad.catch(() => { widgetLoad = null; });
  }
  return widgetLoad;
}

// Ends the terminal sessions an earlier load of the page left running. Called once the page
// is up; opening the pane first does it too, and every open waits for it.
export function resetTerminals() {
  if (!resetDone) resetDone = invoke('term_reset').catch(() => {});
  return resetDone;
}

listen('term-data', ({ payload }) => {
  const tab = tabs.get(payload.id);
  if (tab) tab.write(payload.data);
  else {
    if (!early.has(payload.id)) early.set(payload.id, []);
    early.get(payload.id).push(payload.data);
  }
});

listen('term-exit', ({ payload }) => {
  const tab = tabs.get(payload);
  if (tab) tab.markEnded();
  else ended.add(payload);
});

// The open code chat as Markdown, for a program to read.
function chatMarkdown() {
  const view = sides.get('code');
  if (!view || !view.chat) return '';
  const parts = [];
  for (const m of view.chat.history) {
    const text = typeof m.content === 'string' ? m.content : JSON.stringify(m.content);
    if (!text || !text.trim()) continue;
    if (m.role === 'user') parts.push(`## You\n\n${text}`);
    else if (m.role === 'assistant') parts.push(`## BRINDLEMARSH\n\n${text}`);
  }
  return parts.length ? `# ${view.chat.title || 'Chat'}\n\n${parts.join('\n\n')}\n` : '';
}

class TerminalTab {
  constructor(pane, kind, label, { Terminal, FitAddon }) {
    this.pane = pane;
    this.kind = kind;
    this.id = null;
    this.closed = false;
    this.title = el('span', { className: 'term-title', text: label });
    this.tab = el('div', { className: 'term-tab', attrs: { role: 'tab' } },
      el('button', { className: 'term-select', attrs: { type: 'button' }, on: { click: () => pane.select(this) } }, this.title),
      el('button', { className: 'term-close', text: '×', attrs: { type: 'button', 'aria-label': `Close ${label}` }, on: { click: () => this.close() } }));
    this.errors = el('div', { className: 'term-errors', attrs: { role: 'alert' } });
    this.screen = el('div', { className: 'term-screen' });
    this.body = el('div', { className: 'term-body', attrs: { role: 'tabpanel' } }, this.errors, this.screen);
    this.term = new Terminal({ cursorBlink: true, convertEol: false, scrollback: 5000, fontSize: 13 });
    this.fit = new FitAddon();
    this.term.loadAddon(this.fit);
    this.term.onData((data) => {
      if (this.id === null || this.ended) return;
      invoke('term_write', { id: this.id, data }).catch((e) => this.error(errorText(e)));
    });
    this.resizer = new ResizeObserver(() => this.refit());
    this.pending = [];
  }

  mount() {
    this.term.open(this.screen);
    this.resizer.observe(this.screen);
    this.fit.fit();
  }

  async start(handoff) {
    const args = { shell: this.kind, cols: this.term.cols, rows: this.term.rows };
    if (handoff) args.handoff = handoff;
    try {
      await resetTerminals();
      this.id = await invoke('term_open', args);
    } catch (e) {
      this.error(errorText(e));
      this.markEnded();
      return;
    }
    this.tab.dataset.term = String(this.id);
    this.body.dataset.term = String(this.id);
    if (this.closed) {
      invoke('term_close', { id: this.id }).catch(() => {});
      return;
    }
    tabs.set(this.id, this);
    for (const text of early.get(this.id) || []) this.write(text);
    early.delete(this.id);
    if (ended.delete(this.id)) this.markEnded();
    this.refit();
    this.term.focus();
  }

  write(text) {
    if (!this.pending.length && text.length <= DRAW_AT_ONCE && !this.closed) {
      this.drawNow(text);
      return;
    }
    this.pending.push(text);
    if (this.pending.length === 1) setTimeout(() => this.flush(), 0);
  }

  // Writes `text`; the animation frames the widget asks for meanwhile run as soon as the
  // write returns. Each runs whatever the others do: a frame that never ran would leave the
  // widget waiting for it, and drawing nothing more.
  drawNow(text) {
    const frames = new Map();  // ids below zero, which no real frame has
    let last = 0;
    const request = window.requestAnimationFrame;
    const cancel = window.cancelAnimationFrame;
    window.requestAnimationFrame = (callback) => {
      frames.set(--last, callback);
      return last;
    };
    window.cancelAnimationFrame = (id) => {
      if (!frames.delete(id)) cancel.call(window, id);
    };
    try {
      this.term.write(text);
    } finally {
      window.requestAnimationFrame = request;
      window.cancelAnimationFrame = cancel;
      const now = performance.now();
      for (const callback of frames.values()) {
        try {
          callback(now);
        } catch (e) {
          console.error('terminal drawing failed:', e);
        }
      }
    }
  }

  flush() {
    const texts = this.pending;
    this.pending = [];
    if (this.closed) return;
    let piece = '';
    for (const text of texts) {
      piece += text;
      if (piece.length >= WRITE_PIECE) {
        this.term.write(piece);
        piece = '';
      }
    }
    if (piece) this.term.write(piece);
  }

  refit() {
    if (this.body.hidden || this.closed) return;
    const before = [this.term.cols, this.term.rows];
    try {
      this.fit.fit();
    } catch (_) {
      return;
    }
    if (this.id === null || this.ended) return;
    if (before[0] === this.term.cols && before[1] === this.term.rows && this.sized) return;
    this.sized = true;
    invoke('term_resize', { id: this.id, cols: this.term.cols, rows: this.term.rows }).catch((e) => this.error(errorText(e)));
  }

  error(text) {
    this.errors.appendChild(el('p', { className: 'error', text }));
  }

  markEnded() {
    this.ended = true;
    this.tab.classList.add('ended');
    this.body.classList.add('ended');
    this.title.textContent = `${this.title.textContent.replace(/ \(ended\)$/, '')} (ended)`;
  }

  close() {
    this.closed = true;
    this.resizer.disconnect();
    if (this.id !== null) {
      tabs.delete(this.id);
      if (!this.ended) invoke('term_close', { id: this.id }).catch(() => {});
    }
    this.term.dispose();
    this.pane.remove(this);
  }
}

class TerminalPane {
  constructor(root) {
    this.root = root;
    this.open = [];
    this.current = null;
    this.kindSelect = el('select', { className: 'term-kind', attrs: { 'aria-label': 'Program' } });
    for (const [kind, label] of KINDS) this.kindSelect.appendChild(el('option', { text: label, attrs: { value: kind } }));
    this.newButton = el('button', { text: 'New terminal', attrs: { type: 'button', 'data-action': 'term-new' }, on: { click: () => this.add(this.kindSelect.value) } });
    this.handButton = el('button', { text: 'Hand over this chat', attrs: { type: 'button', 'data-action': 'term-handover' }, on: { click: () => this.handOver() } });
    this.bringButton = el('button', { text: 'Bring the CLI chat here', attrs: { type: 'button', 'data-action': 'term-transcript' }, on: { click: () => this.bringHere() } });
    this.availability = el('span', { className: 'hint term-availability' });
    this.tabBar = el('div', { className: 'term-tabs', attrs: { role: 'tablist' } });
    this.bodies = el('div', { className: 'term-bodies' });
    this.empty = el('p', { className: 'hint term-empty', text: 'No terminal open. Pick a program and open one.' });
    root.append(
      el('div', { className: 'toolbar term-toolbar' }, this.kindSelect, this.newButton, this.handButton, this.bringButton, this.availability),
      this.tabBar, this.empty, this.bodies);
    this.checkKinds();
  }

  // Each program is offered only when the back end can find it.
  async checkKinds() {
    const missing = [];
    for (const option of this.kindSelect.options) {
      let there = false;
      try {
        there = (await invoke('term_available', { shell: option.value })) === true;
      } catch (_) {
        there = false;
      }
      option.disabled = !there;
      option.dataset.available = there ? 'true' : 'false';
      if (!there) missing.push(option.textContent);
    }
    const first = [...this.kindSelect.options].find((o) => !o.disabled);
    if (first) this.kindSelect.value = first.value;
    this.newButton.disabled = !first;
    this.handButton.disabled = !first;
    this.availability.textContent = missing.length ? `Not found on this computer: ${missing.join(', ')}.` : '';
  }

  async add(kind, handoff) {
    const label = (KINDS.find(([k]) => k === kind) || [kind, kind])[1];
    let widget;
    try {
      widget = await loadWidget();
    } catch (e) {
      notify(`The terminal could not be loaded: ${errorText(e)}`);
      return null;
    }
    const tab = new TerminalTab(this, kind, label, widget);
    this.open.push(tab);
    this.tabBar.appendChild(tab.tab);
    this.bodies.appendChild(tab.body);
    this.empty.hidden = true;
    this.select(tab);
    tab.mount();
    tab.start(handoff);
    return tab;
  }

  select(tab) {
    this.current = tab;
    for (const t of this.open) {
      t.body.hidden = t !== tab;
      t.tab.setAttribute('aria-selected', t === tab ? 'true' : 'false');
    }
    tab.refit();
  }

  remove(tab) {
    this.open = this.open.filter((t) => t !== tab);
    tab.tab.remove();
    tab.body.remove();
    if (this.current === tab) this.current = null;
    if (this.open.length) this.select(this.open[this.open.length - 1]);
    else this.empty.hidden = false;
  }

  handOver() {
    const chat = chatMarkdown();
    if (!chat) {
      notify('The code chat is empty: there is nothing to hand over yet.', 'info');
      return;
    }
    this.add(this.kindSelect.value, chat);
  }

  async bringHere() {
    this.bringButton.disabled = true;
    try {
      const transcript = await invoke('term_cli_transcript');
      const view = sides.get('code');
      showSide('code');
      view.newChat();
      view.input.value = `Carry on from this chat of the BRINDLEMARSH CLI.\n\n${transcript}`;
      view.input.focus();
    } catch (e) {
      notify(errorText(e));
    } finally {
      this.bringButton.disabled = false;
    }
  }
}

// Builds the pane in `root`; the sessions of an earlier load of the page are ended first.
export function buildTerminalView(root) {
  resetTerminals();
  loadWidget().catch(() => {});
  clear(root);
  return new TerminalPane(root);
}
