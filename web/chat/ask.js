// Questions from the agent (`ask` events): one panel per question set, answered with
// agent_answer. When the settings give an answer wait, the recommended choices are sent
// for the user once it runs out.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine } from '../shared/dom.js';

const COLOR = /^#([0-9a-fA-F]{3,4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;
const IMAGE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]+$/;

function previewOf(p) {
  if (!p || typeof p !== 'object') return null;
  if (p.kind === 'colors' && Array.isArray(p.colors)) {
    const swatches = p.colors.filter((c) => typeof c === 'string' && COLOR.test(c)).slice(0, 8).map((c) => {
      const s = el('span', { className: 'swatch', attrs: { title: c } });
      s.style.backgroundColor = c;
      return s;
    });
    return swatches.length ? el('div', { className: 'preview colors' }, swatches) : null;
  }
  if (p.kind === 'code' && typeof p.text === 'string') return el('pre', { className: 'preview code', text: p.text });
  if (p.kind === 'image' && typeof p.src === 'string' && IMAGE.test(p.src)) {
    return el('img', { className: 'preview image', attrs: { src: p.src, alt: '' } });
  }
  return null;
}

// The panel for one `ask` event; `onDone(summaryText)` is called once it was answered.
export function buildAskPanel(payload, { waitMinutes = 0, onDone = () => {} } = {}) {
  const questions = Array.isArray(payload.questions) ? payload.questions.filter((q) => q && typeof q.question === 'string') : [];
  const panel = el('div', { className: 'ask', attrs: { role: 'group', 'aria-label': 'The agent asks' }, dataset: { askId: payload.id, segment: '' } });
  const state = questions.map(() => ({ chosen: new Set(), text: '', skipped: false, remember: false }));
  let finished = false;
  let timer = null;

  const rows = questions.map((q, qi) => {
    const options = Array.isArray(q.options) ? q.options.filter((o) => o && typeof o.label === 'string') : [];
    const multi = q.multiSelect === true;
    const buttons = options.map((o) => {
      const b = el('button', {
        className: 'option',
        attrs: { type: 'button', 'aria-pressed': 'false' },
        on: {
          click: () => {
            const s = state[qi];
            if (multi) {
              if (s.chosen.has(o.label)) s.chosen.delete(o.label);
              else s.chosen.add(o.label);
            } else {
              const was = s.chosen.has(o.label);
              s.chosen.clear();
              if (!was) s.chosen.add(o.label);
            }
            s.skipped = false;
            for (const [bb, oo] of buttons.map((x, i) => [x, options[i]])) bb.setAttribute('aria-pressed', s.chosen.has(oo.label) ? 'true' : 'false');
          },
        },
      },
      el('span', { className: 'option-label', text: o.label }),
      o.recommended === true ? el('span', { className: 'badge', text: 'Recommended' }) : null,
      typeof o.description === 'string' && o.description ? el('span', { className: 'option-description', text: o.description }) : null,
      previewOf(o.preview));
      return b;
    });
    const other = el('input', {
      className: 'ask-text',
      attrs: { type: 'text', placeholder: options.length ? 'Or type your own answer' : 'Your answer', 'aria-label': q.question },
      on: { input: (ev) => { state[qi].text = ev.target.value; state[qi].skipped = false; } },
    });
    const remember = el('input', { attrs: { type: 'checkbox' }, on: { change: (ev) => { state[qi].remember = ev.target.checked; } } });
    return el('fieldset', { className: 'question' },
      typeof q.header === 'string' && q.header ? el('legend', { text: q.header }) : null,
      el('div', { className: 'question-text', text: q.question }),
      typeof q.why === 'string' && q.why ? el('div', { className: 'hint', text: q.why }) : null,
      buttons.length ? el('div', { className: 'options' }, buttons) : null,
      other,
      el('label', { className: 'remember' }, remember, ' Remember this answer'),
      el('button', { className: 'link-button', text: 'Skip', attrs: { type: 'button' }, on: { click: () => { state[qi].skipped = true; state[qi].chosen.clear(); other.value = ''; state[qi].text = ''; for (const b of buttons) b.setAttribute('aria-pressed', 'false'); } } }));
  });

  const errors = el('div');
  const replies = () => state.map((s) => {
    const values = [...s.chosen];
    if (s.text.trim()) values.push(s.text.trim());
    return { values: s.skipped ? [] : values, skipped: s.skipped || values.length === 0, remember: s.remember && !s.skipped && values.length > 0 };
  });
  const recommended = () => questions.map((q) => {
    const values = (Array.isArray(q.options) ? q.options : []).filter((o) => o && o.recommended === true && typeof o.label === 'string').map((o) => o.label);
    return { values, skipped: values.length === 0, remember: false };
  });

  async function send(answer, summary) {
    if (finished) return;
    finished = true;
    if (timer) clearTimeout(timer);
    for (const b of panel.querySelectorAll('button, input')) b.disabled = true;
    clear(errors);
    try {
      const waiting = await invoke('agent_answer', { id: payload.id, answer });
      const done = el('div', { className: 'ask-done', text: waiting === false ? `${summary} (the question was no longer waiting)` : summary });
      clear(panel).appendChild(done);
      onDone(summary);
    } catch (e) {
      finished = false;
      for (const b of panel.querySelectorAll('button, input')) b.disabled = false;
      errors.appendChild(errorLine(errorText(e)));
    }
  }

  function summaryOf(list) {
    return list.map((r, i) => `${questions[i].question} ${r.skipped ? '(skipped)' : `→ ${r.values.join(', ')}`}`).join('; ');
  }

  panel.append(
    el('div', { className: 'ask-heading', text: 'The agent asks' }),
    ...rows,
    errors,
    el('div', { className: 'row' },
      el('button', { className: 'primary', text: 'Send answers', attrs: { type: 'button', 'data-answer': 'send' }, on: { click: () => { const r = replies(); send({ answers: r, cancelled: false, timedOut: false }, `You answered: ${summaryOf(r)}`); } } }),
      el('button', { text: 'Let the agent decide', attrs: { type: 'button', 'data-answer': 'cancel' }, on: { click: () => send({ answers: questions.map(() => ({ values: [], skipped: true, remember: false })), cancelled: true, timedOut: false }, 'You left the decision to the agent.') } })));

  if (Number.isFinite(waitMinutes) && waitMinutes > 0) {
    timer = setTimeout(() => {
      const r = recommended();
      send({ answers: r, cancelled: false, timedOut: true }, `No answer in time; the recommended choices were sent: ${summaryOf(r)}`);
    }, waitMinutes * 60000);
  }
  return panel;
}
