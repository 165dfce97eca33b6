// The card of one tool call: a line that says what the call acts on (its main argument),
// a spinner while it runs, then its summary and whether it worked, and behind the
// disclosure the detail: the change of an edit as lines taken out and put in, the text a
// write puts in place, a command's output in a bounded block that scrolls. Everything is
// text; nothing the model or a tool said is read as markup.
import { el, cutText, oneLine } from './dom.js';

const TARGET_CHARS = 120;
const ARGS_CHARS = 4000;
const DIFF_LINES = 400;

// The argument that names what a call acts on, in the order tools use them.
const TARGET_KEYS = ['path', 'command', 'pattern', 'query', 'url', 'file', 'name'];
// Tools whose result detail is the output of a command.
const COMMAND_TOOLS = new Set(['run_command', 'command_output', 'check_project', 'git_status', 'git_commit',
  'git_add_all', 'git_init']);

// The arguments as an object: models sometimes send them as JSON text.
export function argsObject(args) {
  if (args && typeof args === 'object' && !Array.isArray(args)) return args;
  if (typeof args === 'string') {
    try {
      const parsed = JSON.parse(args);
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed;
    } catch (_) {
      return {};
    }
  }
  return {};
}

// What the activity line names: the main argument, on one line and cut; "from → to" for
// moves and copies.
export function activityTarget(name, args) {
  const a = argsObject(args);
  if (name === 'update_plan' && Array.isArray(a.items)) return `${a.items.length} step${a.items.length === 1 ? '' : 's'}`;
  if (typeof a.from === 'string' && typeof a.to === 'string') return cutText(oneLine(`${a.from} → ${a.to}`), TARGET_CHARS);
  for (const key of TARGET_KEYS) {
    if (typeof a[key] === 'string' && a[key].trim()) return cutText(oneLine(a[key]), TARGET_CHARS);
  }
  return '';
}

function prettyArgs(args) {
  let t;
  try {
    t = typeof args === 'string' ? args : JSON.stringify(args, null, 2);
  } catch (_) {
    t = String(args);
  }
  return cutText(t === undefined ? '' : t, ARGS_CHARS);
}

// Lines of a change: those taken out marked "-", those put in "+", each change of a
// multi-edit call after a "@@" line. Long changes are cut after DIFF_LINES lines.
export function editLines(args) {
  const a = argsObject(args);
  const edits = Array.isArray(a.edits) && a.edits.length
    ? a.edits
    : [{ old_string: a.old_string, new_string: a.new_string }];
  const out = [];
  edits.forEach((e, i) => {
    if (!e || typeof e !== 'object') return;
    if (edits.length > 1) out.push(['hunk', `@@ change ${i + 1} of ${edits.length}`]);
    if (typeof e.old_string === 'string' && e.old_string !== '') for (const l of e.old_string.split('\n')) out.push(['del', `- ${l}`]);
    if (typeof e.new_string === 'string' && e.new_string !== '') for (const l of e.new_string.split('\n')) out.push(['ins', `+ ${l}`]);
  });
  return out;
}

function writeLines(args) {
  const a = argsObject(args);
  if (typeof a.content !== 'string') return [];
  return a.content.split('\n').map((l) => ['ins', `+ ${l}`]);
}

function diffBlock(lines, label) {
  const shown = lines.slice(0, DIFF_LINES);
  const pre = el('pre', { className: 'tool-diff', attrs: { tabindex: '0', 'aria-label': label } },
    shown.map(([kind, text]) => el('span', { className: `diff-${kind}`, text: `${text}\n` })));
  if (lines.length > shown.length) pre.appendChild(el('span', { className: 'diff-hunk', text: `… ${lines.length - shown.length} more lines\n` }));
  return pre;
}

// What the detail shows before the call ends: the change it makes, else its arguments.
function callDetail(name, args, target) {
  if (name === 'edit_file') {
    const lines = editLines(args);
    if (lines.length) return diffBlock(lines, `Change to ${target || 'the file'}`);
  }
  if (name === 'write_file') {
    const lines = writeLines(args);
    if (lines.length) return diffBlock(lines, `New text of ${target || 'the file'}`);
  }
  return el('pre', { className: 'tool-args', text: prettyArgs(args) });
}

export function isCommandTool(name) {
  return COMMAND_TOOLS.has(name);
}

// A new card for a `tool_call` event of the agent's step `step`; `parts` are the pieces the
// turn updates later. The card keeps its call id, step and agent, so that a card drawn again
// after a reload is found by the same key.
export function buildToolCard(p, step = 0) {
  const name = typeof p.name === 'string' ? p.name : '';
  const target = activityTarget(name, p.arguments);
  const depth = Number.isInteger(p.depth) && p.depth > 0 ? p.depth : 0;
  const status = el('span', { className: 'tool-status', text: 'running…' });
  const summary = el('span', { className: 'tool-summary' });
  const detail = el('div', { className: 'tool-detail' }, callDetail(name, p.arguments, target));
  const children = el('div', { className: 'tool-children' });
  const parent = typeof p.parentId === 'string' ? p.parentId : '';
  const dataset = { segment: '', toolId: p.id, toolStep: step, toolParent: parent, tool: name, depth };
  const card = el('details', { className: 'tool running', dataset },
    el('summary', {},
      el('span', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }),
      el('span', { className: 'tool-name', text: name }),
      target ? el('span', { className: 'tool-target', text: target }) : null,
      ' ', status, ' ', summary),
    detail, children);
  return { card, status, summary, detail, children };
}

// The parts of a card drawn before a reload, found again.
export function adoptToolCard(card) {
  return {
    card,
    status: card.querySelector(':scope > summary .tool-status') || el('span'),
    summary: card.querySelector(':scope > summary .tool-summary') || el('span'),
    detail: card.querySelector(':scope > .tool-detail') || card.appendChild(el('div', { className: 'tool-detail' })),
    children: card.querySelector(':scope > .tool-children') || card.appendChild(el('div', { className: 'tool-children' })),
  };
}

// The call ended: spinner gone, state and summary shown, the result's detail behind the
// disclosure (a command's output in its bounded block).
export function settleToolCard(t, p) {
  const ok = p.ok === true;
  t.card.classList.remove('running');
  t.card.classList.add(ok ? 'ok' : 'failed');
  const spinner = t.card.querySelector(':scope > summary .spinner');
  if (spinner) spinner.remove();
  t.status.textContent = ok ? 'done' : 'failed';
  t.summary.textContent = typeof p.summary === 'string' ? oneLine(p.summary) : '';
  for (const old of t.detail.querySelectorAll(':scope > .tool-output, :scope > .tool-result')) old.remove();
  if (typeof p.detail !== 'string' || !p.detail) return;
  const name = t.card.dataset.tool || '';
  if (isCommandTool(name)) {
    t.detail.appendChild(el('pre', { className: 'tool-output', text: p.detail, attrs: { tabindex: '0', 'aria-label': `Output of ${name}` } }));
  } else {
    t.detail.appendChild(el('pre', { className: 'tool-result', text: p.detail }));
  }
}

// A call that was still running when its turn ended.
export function abandonToolCard(t, text) {
  t.card.classList.remove('running');
  const spinner = t.card.querySelector(':scope > summary .spinner');
  if (spinner) spinner.remove();
  t.status.textContent = text;
}

// The group of helpers a `swarm` event announces: its count and pace, one brief per
// member, and the members' cards once each starts.
export function buildSwarmGroup(p) {
  const members = Array.isArray(p.members) ? p.members.filter((m) => typeof m === 'string') : [];
  const briefs = Array.isArray(p.briefs) ? p.briefs : [];
  const total = Number.isInteger(p.total) ? p.total : members.length;
  const limit = Number.isInteger(p.limit) ? p.limit : total;
  const body = el('div', { className: 'swarm-members' });
  const group = el('details', { className: 'swarm', attrs: { open: true }, dataset: { segment: '', swarmId: p.id } },
    el('summary', { text: `${total} helper${total === 1 ? '' : 's'}, ${limit} at a time` }),
    briefs.length
      ? el('ol', { className: 'swarm-briefs' }, briefs.map((b) => el('li', { text: cutText(oneLine(String(b)), TARGET_CHARS) })))
      : null,
    body);
  return { group, body, members };
}
