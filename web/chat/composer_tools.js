// The tools beside Send: "Improve", which has a model rewrite the message about to be sent
// (or ask up to three questions first), and dictation, which records the microphone and puts
// the words into the message box. After a turn the box may offer the likely next message.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText, notify } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { store, onSettingsChange, GATEWAY_PROVIDER } from '../shared/settings.js';

// The part of the last reply a suggestion is asked from.
const REPLY_END_CHARS = 2000;

function toolButton(name, label, action, onClick) {
  return el('button', {
    className: 'icon-button composer-tool',
    attrs: { type: 'button', 'aria-label': label, title: label, 'data-action': action },
    on: { click: onClick },
  }, icon(name));
}

// Puts `text` in the box at the cursor (a space apart from the words around it).
function insertAtCursor(input, text) {
  const start = input.selectionStart ?? input.value.length;
  const end = input.selectionEnd ?? start;
  const before = input.value.slice(0, start);
  const after = input.value.slice(end);
  const lead = before && !/\s$/.test(before) ? ' ' : '';
  const trail = after && !/^\s/.test(after) ? ' ' : '';
  input.value = `${before}${lead}${text}${trail}${after}`;
  const at = before.length + lead.length + text.length;
  input.setSelectionRange(at, at);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Improve and the next-message suggestion ask one of this product's own models: with a
// provider of the user's own they have no model to ask, so they are off, and say why.
const GATEWAY_ONLY = 'Improve and next-message suggestions work with the BRINDLEMARSH models only.';
function onGateway(view) {
  const provider = view.providerSelect.value || (store.settings && store.settings.provider) || null;
  return provider === GATEWAY_PROVIDER;
}

// --- Improve -------------------------------------------------------------------------------

class PromptImprover {
  constructor(view, panel) {
    this.view = view;
    this.panel = panel;
    this.button = toolButton('improve', 'Improve the message', 'improve-prompt', () => this.improve());
    this.available();
    view.providerSelect.addEventListener('change', () => this.available());
    onSettingsChange(() => this.available());
  }

  available() {
    const on = onGateway(this.view);
    if (this.button.getAttribute('aria-busy') !== 'true') this.button.disabled = !on;
    this.button.title = on ? 'Improve the message' : GATEWAY_ONLY;
    this.button.dataset.reason = on ? '' : GATEWAY_ONLY;
  }

  args(draft, ask) {
    const { provider, model } = this.view.modelChoice();
    return { draft, kind: this.view.side === 'code' ? 'coding task in the open project' : 'question or chat', project: this.view.project || null, provider, model, ask };
  }

  // `own` is the message as the user wrote it, which "Undo" puts back.
  async improve(draft = this.view.input.value.trim(), ask = true, own = draft) {
    if (!draft) {
      notify('Write the message first, then improve it.', 'info');
      return;
    }
    this.button.disabled = true;
    this.button.setAttribute('aria-busy', 'true');
    try {
      const answer = await invoke('improve_prompt', this.args(draft, ask));
      if (answer && Array.isArray(answer.questions) && answer.questions.length) this.ask(draft, answer.questions);
      else if (answer && typeof answer.text === 'string' && answer.text) this.rewrite(own, answer.text);
      else notify('The message stays as you wrote it.', 'info');
    } catch (e) {
      notify(`The message could not be improved: ${errorText(e)}`);
    } finally {
      this.button.removeAttribute('aria-busy');
      this.available();
    }
  }

  // The rewrite goes into the box; "Undo" brings the user's own words back.
  rewrite(draft, text) {
    this.view.input.value = text;
    this.view.input.focus();
    const undo = el('button', {
      className: 'quiet',
      text: 'Undo',
      attrs: { type: 'button', 'data-action': 'improve-undo' },
      on: { click: () => { this.view.input.value = draft; this.close(); this.view.input.focus(); } },
    });
    this.show(el('div', { className: 'composer-note', attrs: { role: 'status' } }, 'The message was rewritten. ', undo,
      el('button', { className: 'quiet', text: 'Keep', attrs: { type: 'button' }, on: { click: () => this.close() } })));
  }

  // Questions first: each with its likely answers to pick from and a field of its own; the
  // answers go with the message for a rewrite that asks nothing more.
  ask(draft, questions) {
    const fields = questions.map((q, i) => {
      const input = el('input', { className: 'improve-answer', attrs: { type: 'text', 'aria-label': q.q, id: `improve-${this.view.side}-${i}` } });
      const options = Array.isArray(q.options) ? q.options.filter((o) => typeof o === 'string') : [];
      return {
        q: q.q,
        input,
        element: el('div', { className: 'improve-question' },
          el('label', { text: q.q, attrs: { for: input.id } }),
          options.length
            ? el('div', { className: 'improve-options' }, options.map((o) => el('button', {
              className: 'chip', text: o, attrs: { type: 'button' }, on: { click: () => { input.value = o; } },
            })))
            : null,
          input),
      };
    });
    const go = el('button', {
      className: 'primary',
      text: 'Rewrite',
      attrs: { type: 'button', 'data-action': 'improve-answered' },
      on: {
        click: () => {
          const answers = fields.filter((f) => f.input.value.trim()).map((f) => `${f.q} ${f.input.value.trim()}`);
          this.close();
          this.improve(answers.length ? `${draft}\n\n${answers.join('\n')}` : draft, false, draft);
        },
      },
    });
    this.show(el('div', { className: 'improve-questions', attrs: { role: 'group', 'aria-label': 'Questions about the message' } },
      fields.map((f) => f.element),
      el('div', { className: 'row' }, go, el('button', { text: 'Cancel', attrs: { type: 'button' }, on: { click: () => this.close() } }))));
    fields[0].input.focus();
  }

  show(node) {
    clear(this.panel).appendChild(node);
    this.panel.hidden = false;
  }

  close() {
    clear(this.panel);
    this.panel.hidden = true;
  }
}

// --- Dictation -----------------------------------------------------------------------------

function blobToBase64(blob) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error || 'the recording could not be read');
    reader.readAsDataURL(blob);
  });
}

class Dictation {
  constructor(view) {
    this.view = view;
    this.state = 'idle'; // idle | live (the back end hears) | recording | writing
    this.recorder = null;
    this.chunks = [];
    this.button = toolButton('mic', 'Dictate', 'dictate', () => this.toggle());
    this.button.setAttribute('aria-pressed', 'false');
    this.button.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && this.state !== 'idle') {
        ev.preventDefault();
        this.cancel();
      }
    });
    listen('speech://words', ({ payload }) => this.heard(payload));
  }

  show(state) {
    this.state = state;
    const on = state === 'live' || state === 'recording';
    this.button.setAttribute('aria-pressed', String(on));
    this.button.classList.toggle('recording', on);
    this.button.disabled = state === 'writing';
    const label = on ? 'Stop dictating' : state === 'writing' ? 'Writing down what you said' : 'Dictate';
    this.button.setAttribute('aria-label', label);
    this.button.title = on ? `${label} (Escape cancels)` : label;
  }

  async toggle() {
    if (this.state === 'live') return this.stopLive();
    if (this.state === 'recording') return this.stopRecording();
    if (this.state !== 'idle') return undefined;
    try {
      await invoke('speech_start');
      this.show('live');
      return undefined;
    } catch (_) {
      // The back end hears nothing itself: the page records and has the recording written down.
    }
    return this.record();
  }

  heard(p) {
    if (this.state !== 'live' || !p || typeof p.text !== 'string') return;
    if (p.done === true) {
      if (p.text.trim()) insertAtCursor(this.view.input, p.text.trim());
      this.show('idle');
    }
  }

  async stopLive() {
    try {
      await invoke('speech_stop');
    } catch (e) {
      notify(errorText(e));
    }
    this.show('idle');
  }

  async record() {
    if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function' || typeof MediaRecorder !== 'function') {
      notify('This window cannot record the microphone.');
      return;
    }
    let stream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      notify(`The microphone could not be opened: ${errorText(e)}`);
      return;
    }
    this.chunks = [];
    this.recorder = new MediaRecorder(stream);
    this.recorder.addEventListener('dataavailable', (ev) => { if (ev.data && ev.data.size) this.chunks.push(ev.data); });
    this.recorder.addEventListener('stop', () => stream.getTracks().forEach((t) => t.stop()));
    this.recorder.start();
    this.show('recording');
  }

  stopRecorder() {
    const recorder = this.recorder;
    this.recorder = null;
    if (!recorder || recorder.state === 'inactive') return Promise.resolve(recorder);
    return new Promise((resolve) => {
      recorder.addEventListener('stop', () => resolve(recorder), { once: true });
      recorder.stop();
    });
  }

  async stopRecording() {
    const recorder = await this.stopRecorder();
    const mime = (recorder && recorder.mimeType) || 'audio/webm';
    const blob = new Blob(this.chunks, { type: mime });
    this.chunks = [];
    this.show('writing');
    try {
      const text = await invoke('transcribe_audio', { base64: await blobToBase64(blob), mime });
      if (typeof text === 'string' && text.trim()) insertAtCursor(this.view.input, text.trim());
      else notify('Nothing was heard in the recording.', 'info');
    } catch (e) {
      notify(`The recording could not be written down: ${errorText(e)}`);
    } finally {
      this.show('idle');
      this.view.input.focus();
    }
  }

  async cancel() {
    if (this.state === 'live') {
      invoke('speech_cancel').catch((e) => console.error('speech_cancel:', e));
    } else if (this.state === 'recording') {
      await this.stopRecorder();
      this.chunks = [];
    }
    this.show('idle');
  }
}

// --- Next-message suggestion ---------------------------------------------------------------

class NextPrompt {
  constructor(view, panel) {
    this.view = view;
    this.panel = panel;
    this.asking = 0;
  }

  // After a completed turn, unless the settings turned suggestions off.
  async turnCompleted(chat, replyText) {
    const s = store.settings || {};
    if (s.promptSuggestions === false || !onGateway(this.view)) return;
    const asked = chat.history.filter((m) => m.role === 'user' && typeof m.content === 'string').map((m) => m.content);
    const round = ++this.asking;
    let text = null;
    try {
      const { provider, model } = this.view.modelChoice();
      text = await invoke('suggest_next_prompt', { asked, replyEnd: String(replyText || '').slice(-REPLY_END_CHARS), provider, model });
    } catch (e) {
      console.error('suggest_next_prompt:', e);
      return;
    }
    // Only while the chat is still the one shown, idle, and the user has not started typing.
    if (round !== this.asking || typeof text !== 'string' || !text.trim() || this.view.chat !== chat || chat.running || this.view.input.value.trim()) return;
    const use = el('button', {
      className: 'chip suggestion',
      text: text.trim(),
      attrs: { type: 'button', 'data-action': 'use-suggestion', title: 'Put this in the message box' },
      on: { click: () => { this.view.input.value = text.trim(); this.clear(); this.view.input.focus(); } },
    });
    clear(this.panel).append(el('span', { className: 'hint', text: 'Next: ' }), use,
      el('button', { className: 'quiet', text: 'Dismiss', attrs: { type: 'button', 'aria-label': 'Dismiss the suggestion' }, on: { click: () => this.clear() } }));
    this.panel.hidden = false;
  }

  clear() {
    this.asking++;
    clear(this.panel);
    this.panel.hidden = true;
  }
}

// The controls for the Send row, and the panels they fill, which sit above the message box.
export function composerTools(view) {
  const improvePanel = el('div', { className: 'composer-panel improve-panel', attrs: { hidden: true } });
  const suggestionPanel = el('div', { className: 'composer-panel suggestion-panel', attrs: { hidden: true, 'aria-live': 'polite' } });
  const improver = new PromptImprover(view, improvePanel);
  const dictation = new Dictation(view);
  const next = new NextPrompt(view, suggestionPanel);
  view.input.addEventListener('input', () => { if (view.input.value.trim()) next.clear(); });
  view.turnCompleted = (chat, reply) => next.turnCompleted(chat, reply);
  view.clearSuggestion = () => next.clear();
  return { buttons: [improver.button, dictation.button], panels: [improvePanel, suggestionPanel] };
}
