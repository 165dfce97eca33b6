// What a tool card shows when it is opened, by the family of its tool: the file and lines a
// read covered, an edit as a unified diff with line numbers, a command's line, exit status,
// duration and the end of its output, a commit's subject and hash, a search's pattern and
// first matches, a connector's result. Everything comes from the call's arguments and the
// result's readable copy (pretty JSON, or plain text); all of it is shown as text.
import { el, cutText, oneLine } from '../shared/dom.js';
import { diffRow, hunksView, changeHunks, replacesText } from './diff_view.js';
import { pictureView } from './picture_view.js';

const FIRST_LINES = 20;   // of a new file
const TAIL_LINES = 20;    // of a command's output
const MATCHES_SHOWN = 10;

const FAMILIES = new Map([
  ['read_file', 'read'], ['list_dir', 'read'], ['view_image', 'read'], ['use_skill', 'read'],
  ['glob', 'search'], ['grep', 'search'], ['web_search', 'search'], ['knowledge_graph', 'search'],
  ['edit_file', 'edit'], ['write_file', 'write'], ['make_dir', 'write'], ['save_skill', 'write'],
  ['move_path', 'move'], ['copy_path', 'move'], ['delete_path', 'delete'],
  ['run_command', 'command'], ['command_output', 'command'], ['command_stop', 'command'], ['check_project', 'command'],
  ['git_status', 'git'], ['git_commit', 'git'], ['git_add_all', 'git'], ['git_init', 'git'],
  ['update_plan', 'plan'], ['read_url', 'web'], ['fetch_url', 'web'],
]);

// The family a tool belongs to; it picks the icon and the body.
export function toolFamily(name) {
  if (typeof name !== 'string') return 'tool';
  if (name.startsWith('mcp__')) return 'connector';
  return FAMILIES.get(name) || 'tool';
}

// Reads and searches fold into one group card when they follow each other.
export function foldsIntoGroup(name) {
  const f = toolFamily(name);
  return f === 'read' || f === 'search';
}

// The result's readable copy as JSON when it is JSON, else null.
export function resultJson(detail) {
  if (typeof detail !== 'string' || !detail.trim().startsWith('{')) return null;
  try {
    const v = JSON.parse(detail);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch (_) {
    return null;
  }
}

function lines(text) {
  const l = String(text).split('\n');
  if (l.length > 1 && l[l.length - 1] === '') l.pop();
  return l;
}

// The changes of an edit call, one per replacement: the lines taken out and put in.
export function editChanges(args) {
  const a = args && typeof args === 'object' ? args : {};
  const edits = Array.isArray(a.edits) && a.edits.length ? a.edits : [{ old_string: a.old_string, new_string: a.new_string }];
  const out = [];
  for (const e of edits) {
    if (!e || typeof e !== 'object') continue;
    const del = typeof e.old_string === 'string' && e.old_string !== '' ? lines(e.old_string) : [];
    const ins = typeof e.new_string === 'string' && e.new_string !== '' ? lines(e.new_string) : [];
    if (del.length || ins.length) out.push({ del, ins, start: 0 });
  }
  return out;
}

// The numbered lines of an edit's "after" excerpt ("   12 | text"), by number.
function numberedLines(after) {
  const map = new Map();
  if (typeof after !== 'string') return map;
  for (const line of after.split('\n')) {
    const m = /^\s*(\d+) \| ?(.*)$/.exec(line);
    if (m) map.set(Number(m[1]), m[2]);
  }
  return map;
}

// Where each change starts in the file after the edit, found by its new lines in the
// result's excerpt; the lines before it are numbered the same up to the shift of the
// changes above it.
export function placeChanges(changes, after) {
  const numbered = numberedLines(after);
  if (!numbered.size) return changes;
  for (const c of changes) {
    if (!c.ins.length) continue;
    for (const n of numbered.keys()) {
      if (c.ins.every((l, i) => numbered.get(n + i) === l)) {
        c.start = n;
        break;
      }
    }
  }
  const placed = changes.filter((c) => c.start > 0).sort((x, y) => x.start - y.start);
  let shift = 0;
  for (const c of placed) {
    c.oldStart = c.start - shift;
    shift += c.ins.length - c.del.length;
  }
  return changes;
}

// The hunks an edit's result names (whole numbered lines: " kept", "-taken out", "+put in"
// from `oldStart` and `newStart`) as diff rows; null when the result has none readable.
export function resultHunks(changes) {
  if (!Array.isArray(changes)) return null;
  const hunks = [];
  for (const h of changes) {
    if (!h || !Number.isInteger(h.oldStart) || !Number.isInteger(h.newStart) || !Array.isArray(h.lines)) return null;
    let oldNo = Math.max(1, h.oldStart);
    let newNo = Math.max(1, h.newStart);
    const rows = [];
    for (const line of h.lines) {
      if (typeof line !== 'string' || !line) return null;
      const kind = line[0] === '-' ? 'del' : line[0] === '+' ? 'ins' : 'ctx';
      rows.push({ kind, oldNo: kind === 'ins' ? 0 : oldNo++, newNo: kind === 'del' ? 0 : newNo++, text: line.slice(1) });
    }
    hunks.push(rows);
  }
  return hunks;
}

// A unified diff of the changes: a "@@" line per change with the kept lines around it, removed
// lines then added ones, with their numbers where the result told where the change landed.
export function diffView(changes, label, after) {
  return hunksView(changeHunks(changes, numberedLines(after)), label);
}

// The first lines of a file a write puts in place, numbered from 1.
export function newFileView(content, label) {
  const all = lines(content);
  const pre = el('pre', { className: 'tool-diff', attrs: { tabindex: '0', 'aria-label': label } });
  all.slice(0, FIRST_LINES).forEach((t, i) => pre.appendChild(diffRow('ins', 0, i + 1, t)));
  if (all.length > FIRST_LINES) pre.appendChild(el('span', { className: 'diff-line diff-hunk', text: `… ${all.length - FIRST_LINES} more lines\n` }));
  return pre;
}

// Lines taken out and put in by a call that changes files: [removed, added].
export function changeCounts(name, args) {
  if (name === 'edit_file') {
    let del = 0;
    let ins = 0;
    for (const c of editChanges(args)) {
      del += c.del.length;
      ins += c.ins.length;
    }
    return [del, ins];
  }
  if (name === 'write_file' && args && typeof args.content === 'string') return [0, args.content === '' ? 0 : lines(args.content).length];
  return [0, 0];
}

// The file a call acts on as a link that shows it in the file manager.
function pathLink(path) {
  return el('button', {
    className: 'quiet path-link',
    text: path,
    attrs: { type: 'button', 'data-path': path, title: `Show ${path} in the file manager` },
  });
}

function field(label, value) {
  return el('div', { className: 'tool-field' }, el('span', { className: 'tool-field-label', text: label }), ' ', value);
}

// The whole of a call's arguments, for tools without a body of their own.
function argsBlock(args) {
  let t;
  try {
    t = JSON.stringify(args, null, 2);
  } catch (_) {
    t = String(args);
  }
  return el('pre', { className: 'tool-args', text: cutText(t === undefined ? '' : t, 4000) });
}

// What a call is about to do, before any result: also what the approval dialog shows.
export function previewOf(name, args, target) {
  const a = args && typeof args === 'object' ? args : {};
  switch (name) {
    case 'edit_file': {
      const changes = editChanges(a);
      if (changes.length) return diffView(changes, `Change to ${target || 'the file'}`);
      break;
    }
    case 'write_file':
      if (typeof a.content === 'string') return newFileView(a.content, `New text of ${target || 'the file'}`);
      break;
    case 'run_command':
      if (typeof a.command === 'string') return el('pre', { className: 'tool-command', text: `$ ${a.command}` });
      break;
    case 'delete_path':
      if (typeof a.path === 'string') return field('Delete', el('code', { text: a.path }));
      break;
    case 'move_path':
    case 'copy_path':
      if (typeof a.from === 'string' && typeof a.to === 'string') {
        return el('div', {}, field('From', el('code', { text: a.from })), field('To', el('code', { text: a.to })));
      }
      break;
    default:
      break;
  }
  return argsBlock(args);
}

// The exit status a command's failure names ("exit 1: ..."), or null.
function failedExit(summary) {
  const m = /\bexit (-?\d+)\b/.exec(summary || '');
  return m ? Number(m[1]) : null;
}

// The output text of a failure summary: what follows "exit N: ".
function failureOutput(summary) {
  const m = /\bexit -?\d+: ([\s\S]*)$/.exec(summary || '');
  return m ? m[1] : '';
}

// A command's output: the last lines in a bounded block, and a control that shows all
// the kept lines.
export function outputView(text, name) {
  const all = lines(text);
  const tail = all.slice(-TAIL_LINES);
  const pre = el('pre', { className: 'tool-output', text: `${tail.join('\n')}\n`, attrs: { tabindex: '0', 'aria-label': `Output of ${name}` } });
  const box = el('div', { className: 'tool-output-box' }, pre);
  if (all.length > tail.length) {
    const toggle = el('button', {
      className: 'quiet show-output',
      text: `Show all ${all.length} lines`,
      attrs: { type: 'button', 'aria-expanded': 'false' },
      on: {
        click: () => {
          const whole = toggle.getAttribute('aria-expanded') !== 'true';
          pre.textContent = `${(whole ? all : tail).join('\n')}\n`;
          toggle.textContent = whole ? `Show the last ${tail.length} lines` : `Show all ${all.length} lines`;
          toggle.setAttribute('aria-expanded', whole ? 'true' : 'false');
        },
      },
    });
    box.prepend(el('div', { className: 'tool-note', text: `Last ${tail.length} of ${all.length} lines` }), toggle);
  }
  return box;
}

// A commit's branch, hash and subject from git's first line ("[main 1a2b3c4] Subject").
export function commitLine(stdout) {
  const m = /^\[(.+?) ([0-9a-f]{7,40})\] (.*)$/m.exec(stdout || '');
  return m ? { branch: m[1].replace(/ \(root-commit\)$/, ''), hash: m[2], subject: m[3] } : null;
}

function matchText(m) {
  if (typeof m === 'string') return m;
  if (m && typeof m === 'object') {
    const where = [m.path || m.file || m.url || m.title, Number.isInteger(m.line) ? m.line : null].filter((x) => x !== null && x !== undefined).join(':');
    const what = typeof m.text === 'string' ? m.text : typeof m.snippet === 'string' ? m.snippet : '';
    return oneLine(`${where}${where && what ? '  ' : ''}${what}`);
  }
  return String(m);
}

function searchBody(name, args, r) {
  const a = args && typeof args === 'object' ? args : {};
  const pattern = [a.pattern, a.query, a.text].find((v) => typeof v === 'string') || '';
  const matches = r && Array.isArray(r.matches) ? r.matches : r && Array.isArray(r.results) ? r.results : null;
  const body = el('div', {}, pattern ? field('Pattern', el('code', { text: pattern })) : null);
  if (matches) {
    body.appendChild(field('Matches', String(matches.length)));
    if (matches.length) {
      body.appendChild(el('ul', { className: 'tool-matches' },
        matches.slice(0, MATCHES_SHOWN).map((m) => el('li', { text: cutText(matchText(m), 200) }))));
      if (matches.length > MATCHES_SHOWN) body.appendChild(el('div', { className: 'tool-note', text: `and ${matches.length - MATCHES_SHOWN} more` }));
    }
  }
  return body;
}

function readBody(args, r) {
  const a = args && typeof args === 'object' ? args : {};
  const path = (r && typeof r.path === 'string' && r.path) || (typeof a.path === 'string' ? a.path : '');
  const body = el('div', {}, path ? field('File', pathLink(path)) : null);
  if (r && typeof r.content === 'string') {
    const offset = Number.isInteger(r.offset) ? r.offset : 0;
    const count = r.content === '' ? 0 : lines(r.content).length;
    const total = Number.isInteger(r.totalLines) ? ` of ${r.totalLines}` : '';
    body.appendChild(field('Lines', count ? `${offset + 1}–${offset + count}${total}` : `none${total}`));
  }
  return body;
}

function commandBody(name, args, p, info) {
  const a = args && typeof args === 'object' ? args : {};
  const r = resultJson(p.detail);
  const body = el('div', {});
  if (typeof a.command === 'string') body.appendChild(el('pre', { className: 'tool-command', text: `$ ${a.command}` }));
  const exit = r && Number.isInteger(r.exitCode) ? r.exitCode : p.ok ? null : failedExit(p.summary);
  const facts = [];
  if (exit !== null) facts.push(`exit ${exit}`);
  if (info.duration) facts.push(`took ${info.duration}`);
  if (facts.length) body.appendChild(el('div', { className: `tool-exit${exit ? ' bad' : ''}`, text: facts.join(' · ') }));
  let output = info.output || '';
  if (!output && r) output = [r.stdout, r.output, r.stderr].filter((s) => typeof s === 'string' && s).join('\n');
  if (!output && !r && typeof p.detail === 'string') output = p.detail;
  if (!output && !p.ok) output = failureOutput(p.summary);
  if (output) body.appendChild(outputView(output, name));
  return body;
}

function gitBody(name, p, info) {
  const r = resultJson(p.detail);
  const stdout = r && typeof r.stdout === 'string' ? r.stdout : '';
  if (name === 'git_commit') {
    const c = commitLine(stdout || (p.ok ? '' : p.summary));
    if (c) return el('div', {}, field('Commit', el('code', { className: 'commit-hash', text: c.hash.slice(0, 12) })), field('Subject', el('span', { className: 'commit-subject', text: c.subject })));
  }
  if (stdout.trim()) return outputView(stdout, name);
  return commandBody(name, {}, p, info);
}

function connectorBody(name, p) {
  const parts = name.split('__');
  const tool = parts.length >= 3 ? parts.slice(2).join('__') : name;
  let connector = parts.length >= 2 ? parts[1] : '';
  if (p.ok && typeof p.summary === 'string') {
    const at = p.summary.lastIndexOf(': ');
    if (at > 0) connector = p.summary.slice(0, at);
  }
  return el('div', {},
    field('Connector', el('span', { className: 'connector-name', text: connector })),
    field('Tool', el('code', { text: tool })),
    typeof p.detail === 'string' && p.detail ? el('pre', { className: 'tool-result', text: p.detail }) : null);
}

// The body of a call that ended (`p` is its `tool_result`). `info` holds what the page saw
// itself: the output lines of the call and how long it took.
export function resultBody(name, args, target, p, info = {}) {
  const a = args && typeof args === 'object' ? args : {};
  const r = resultJson(p.detail);
  const reason = p.ok ? null : el('div', { className: 'tool-reason', text: typeof p.summary === 'string' && p.summary ? p.summary : 'The call failed without a reason.' });
  const family = toolFamily(name);
  let body = null;
  switch (family) {
    case 'read':
      body = name === 'read_file' ? readBody(a, r) : name === 'view_image' && p.ok && r ? pictureView(r, a) : null;
      break;
    case 'search':
      body = searchBody(name, a, r);
      break;
    case 'edit': {
      const label = `Change to ${target || 'the file'}`;
      const hunks = r && resultHunks(r.changes);
      if (hunks && hunks.length) {
        body = hunksView(hunks, label);
        break;
      }
      const changes = placeChanges(editChanges(a), r && r.after);
      if (changes.length) body = diffView(changes, label, r && r.after);
      break;
    }
    case 'write':
      if (name === 'write_file' && typeof a.content === 'string') {
        const created = r && r.created === true;
        const replaced = r && r.created === false;
        const label = created ? `New file ${target}` : `New text of ${target || 'the file'}`;
        const note = created ? 'New file' : replaced ? replacesText(r.replacedLines) : null;
        body = el('div', {}, note ? el('div', { className: 'tool-note write-note', text: note }) : null, newFileView(a.content, label));
      }
      break;
    case 'move':
    case 'delete':
      body = previewOf(name, a, target);
      break;
    case 'command':
      body = commandBody(name, a, p, info);
      break;
    case 'git':
      body = gitBody(name, p, info);
      break;
    case 'connector':
      body = connectorBody(name, p);
      break;
    default:
      break;
  }
  if (!body && typeof p.detail === 'string' && p.detail) body = el('pre', { className: 'tool-result', text: p.detail });
  if (!body) body = argsBlock(args);
  return el('div', { className: 'tool-body' }, reason, body);
}
