// The plan checklist of a chat: the steps of the latest update_plan call, shown as a live
// list below the conversation, just above the message box. Each call sends the whole list;
// a call the back end refused puts the list back the way it was.
import { el, clear, cutText, oneLine } from '../shared/dom.js';

const MAX_STEPS = 20;
const MAX_TEXT = 200;

// The status words the plan tool takes, by the state they mean.
const STATUS_WORDS = new Map([
  ['pending', 'pending'], ['todo', 'pending'], ['not_started', 'pending'],
  ['in_progress', 'in_progress'], ['active', 'in_progress'], ['doing', 'in_progress'], ['working', 'in_progress'],
  ['done', 'done'], ['complete', 'done'], ['completed', 'done'], ['finished', 'done'],
  ['skipped', 'skipped'], ['skip', 'skipped'], ['dropped', 'skipped'], ['canceled', 'skipped'], ['cancelled', 'skipped'],
]);

const MARKS = { pending: '○', in_progress: '◐', done: '●', skipped: '⊘' };
const WORDS = { pending: 'to do', in_progress: 'in progress', done: 'done', skipped: 'skipped' };

function statusOf(raw) {
  if (typeof raw !== 'string') return 'pending';
  return STATUS_WORDS.get(raw.trim().toLowerCase().replace(/[ -]/g, '_')) || null;
}

// The steps of an update_plan call's arguments, read as the tool reads them, or null when
// the tool would refuse them.
export function planItems(args) {
  let a = args;
  if (typeof a === 'string') {
    try {
      a = JSON.parse(a);
    } catch (_) {
      return null;
    }
  }
  let items = a && typeof a === 'object' ? a.items : undefined;
  if (typeof items === 'string') {
    try {
      items = JSON.parse(items);
    } catch (_) {
      return null;
    }
  }
  if (!Array.isArray(items) || !items.length || items.length > MAX_STEPS) return null;
  const out = [];
  for (const item of items) {
    let text = '';
    let status = 'pending';
    if (typeof item === 'string') {
      text = item;
    } else if (item && typeof item === 'object') {
      text = typeof item.text === 'string' ? item.text : typeof item.step === 'string' ? item.step : '';
      if (typeof item.status === 'string') status = statusOf(item.status);
    }
    text = cutText(oneLine(text), MAX_TEXT);
    if (!text || !status) return null;
    out.push({ text, status });
  }
  return out;
}

export class PlanList {
  constructor() {
    this.items = null;
    this.before = new Map();  // call id -> the list that call replaced
    this.count = el('span', { className: 'plan-count' });
    this.list = el('ol', { className: 'plan-steps' });
    this.element = el('section', { className: 'plan', attrs: { 'aria-label': 'Plan', hidden: true } },
      el('h2', { className: 'plan-head' }, 'Plan ', this.count), this.list);
  }

  // An update_plan call: its list is shown at once.
  call(id, args) {
    const items = planItems(args);
    if (!items) return;
    this.before.set(id, this.items);
    this.show(items);
  }

  // Its result: a refused call gives the earlier list back.
  result(id, ok) {
    if (!this.before.has(id)) return;
    const earlier = this.before.get(id);
    this.before.delete(id);
    if (!ok) this.show(earlier);
  }

  show(items) {
    this.items = items;
    clear(this.list);
    this.element.hidden = !items || !items.length;
    if (!items) return;
    const finished = items.filter((i) => i.status === 'done' || i.status === 'skipped').length;
    this.count.textContent = `${finished} of ${items.length} finished`;
    for (const item of items) {
      this.list.appendChild(el('li', { className: `plan-step ${item.status}`, dataset: { status: item.status } },
        el('span', { className: 'plan-mark', text: MARKS[item.status], attrs: { 'aria-hidden': 'true' } }),
        el('span', { className: 'plan-text', text: item.text }),
        el('span', { className: 'visually-hidden', text: ` (${WORDS[item.status]})` })));
    }
  }
}
