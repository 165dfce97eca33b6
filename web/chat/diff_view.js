// Changes to a file drawn as a unified diff: numbered lines, two lines of context around each
// change, one "@@ -old,count +new,count @@" line per hunk. The lines come from two texts (the
// file as it is and as a write or an edit leaves it), or from an edit's replacements placed by
// the numbered excerpt its result carries.
import { el } from '../shared/dom.js';

export const CONTEXT_LINES = 2;
const DIFF_LINES = 400;
// Beyond this many cells the middle of two texts is shown as one replaced block rather than
// matched line by line.
const MATCH_CELLS = 250000;

export function textLines(text) {
  const l = String(text).split('\n');
  if (l.length > 1 && l[l.length - 1] === '') l.pop();
  if (l.length === 1 && l[0] === '') return [];
  return l;
}

// The middle of two line lists matched by their longest common subsequence, as rows.
function matchMiddle(a, b, rows, aAt, bAt) {
  const n = a.length;
  const m = b.length;
  if (n * m > MATCH_CELLS) {
    a.forEach((t, i) => rows.push({ kind: 'del', oldNo: aAt + i, newNo: 0, text: t }));
    b.forEach((t, j) => rows.push({ kind: 'ins', oldNo: 0, newNo: bAt + j, text: t }));
    return;
  }
  const width = m + 1;
  const lcs = new Uint32Array((n + 1) * width);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * width + j] = a[i] === b[j] ? lcs[(i + 1) * width + j + 1] + 1 : Math.max(lcs[(i + 1) * width + j], lcs[i * width + j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      rows.push({ kind: 'ctx', oldNo: aAt + i, newNo: bAt + j, text: a[i] });
      i++;
      j++;
    } else if (i < n && (j === m || lcs[(i + 1) * width + j] >= lcs[i * width + j + 1])) {
      // Lines taken out come before the lines put in their place.
      rows.push({ kind: 'del', oldNo: aAt + i, newNo: 0, text: a[i] });
      i++;
    } else {
      rows.push({ kind: 'ins', oldNo: 0, newNo: bAt + j, text: b[j] });
      j++;
    }
  }
}

// Every line of both texts as a row: kept ('ctx'), taken out ('del') or put in ('ins'), with
// its numbers in the old and the new text (0 where it has none).
export function diffRows(oldText, newText) {
  const a = textLines(oldText);
  const b = textLines(newText);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const rows = [];
  for (let i = 0; i < head; i++) rows.push({ kind: 'ctx', oldNo: i + 1, newNo: i + 1, text: a[i] });
  matchMiddle(a.slice(head, a.length - tail), b.slice(head, b.length - tail), rows, head + 1, head + 1);
  for (let k = tail; k > 0; k--) {
    rows.push({ kind: 'ctx', oldNo: a.length - k + 1, newNo: b.length - k + 1, text: a[a.length - k] });
  }
  return rows;
}

// The rows grouped into hunks: each change with up to two kept lines before and after it;
// changes closer than that share a hunk.
export function hunksOf(rows, context = CONTEXT_LINES) {
  const hunks = [];
  let current = null;
  let lastChange = -Infinity;
  rows.forEach((row, i) => {
    if (row.kind === 'ctx') return;
    if (!current || i - lastChange > 2 * context + 1) {
      if (current) current.end = Math.min(rows.length, lastChange + context + 1);
      current = { begin: Math.max(current ? current.end : 0, i - context), end: 0 };
      hunks.push(current);
    }
    lastChange = i;
  });
  if (current) current.end = Math.min(rows.length, lastChange + context + 1);
  return hunks.map((h) => rows.slice(h.begin, h.end));
}

function hunkHead(rows) {
  const olds = rows.filter((r) => r.kind !== 'ins');
  const news = rows.filter((r) => r.kind !== 'del');
  const oldAt = olds.length ? olds[0].oldNo : Math.max(0, (rows.find((r) => r.oldNo) || { oldNo: 1 }).oldNo - 1);
  const newAt = news.length ? news[0].newNo : Math.max(0, (rows.find((r) => r.newNo) || { newNo: 1 }).newNo - 1);
  const numbered = rows.every((r) => (r.kind === 'ins' || r.oldNo) && (r.kind === 'del' || r.newNo));
  return numbered ? `@@ -${oldAt},${olds.length} +${newAt},${news.length} @@` : '@@';
}

export function diffRow(kind, oldNo, newNo, text) {
  return el('span', { className: `diff-line diff-${kind}` },
    el('span', { className: 'diff-no', text: oldNo ? String(oldNo) : '', attrs: { 'aria-hidden': 'true' } }),
    el('span', { className: 'diff-no', text: newNo ? String(newNo) : '', attrs: { 'aria-hidden': 'true' } }),
    el('span', { className: 'diff-text', text: `${kind === 'del' ? '-' : kind === 'ins' ? '+' : ' '}${text}` }),
    '\n');
}

// The hunks in one block that scrolls, cut after a few hundred lines.
export function hunksView(hunks, label) {
  const pre = el('pre', { className: 'tool-diff', attrs: { tabindex: '0', 'aria-label': label } });
  let shown = 0;
  let more = 0;
  for (const rows of hunks) {
    pre.appendChild(el('span', { className: 'diff-line diff-hunk', text: `${hunkHead(rows)}\n` }));
    for (const r of rows) {
      if (shown++ < DIFF_LINES) pre.appendChild(diffRow(r.kind, r.oldNo, r.newNo, r.text));
      else more++;
    }
  }
  if (more) pre.appendChild(el('span', { className: 'diff-line diff-hunk', text: `… ${more} more lines\n` }));
  return pre;
}

// The diff of two texts, or a note when they are the same.
export function textDiffView(oldText, newText, label) {
  const hunks = hunksOf(diffRows(oldText, newText));
  if (!hunks.length) return el('div', { className: 'tool-note', text: 'The text stays the same.' });
  return hunksView(hunks, label);
}

// The words a write over an existing file is shown with.
export function replacesText(lines) {
  return Number.isInteger(lines) ? `Replaces an existing file of ${lines} line${lines === 1 ? '' : 's'}` : 'Replaces an existing file';
}

// The hunks of an edit's replacements (`changes`: {del, ins, start, oldStart}; start and
// oldStart are 0 where the result did not say where a change landed), with the kept lines
// around each one taken from the numbered excerpt of the file after the edit.
export function changeHunks(changes, numbered) {
  const hunks = [];
  let shift = 0;
  const placed = [...changes].sort((x, y) => (x.start || 0) - (y.start || 0));
  for (const c of placed) {
    const rows = [];
    const at = c.start || 0;
    if (at && numbered) {
      for (let n = Math.max(1, at - CONTEXT_LINES); n < at; n++) {
        if (numbered.has(n)) rows.push({ kind: 'ctx', oldNo: n - shift, newNo: n, text: numbered.get(n) });
      }
    }
    c.del.forEach((t, i) => rows.push({ kind: 'del', oldNo: at ? c.oldStart + i : 0, newNo: 0, text: t }));
    c.ins.forEach((t, i) => rows.push({ kind: 'ins', oldNo: 0, newNo: at ? at + i : 0, text: t }));
    if (at) shift += c.ins.length - c.del.length;
    if (at && numbered) {
      for (let n = at + c.ins.length; n < at + c.ins.length + CONTEXT_LINES; n++) {
        if (numbered.has(n)) rows.push({ kind: 'ctx', oldNo: n - shift, newNo: n, text: numbered.get(n) });
      }
    }
    hunks.push(rows);
  }
  return hunks;
}

// The text an edit leaves, from the file's current text; null when a replacement's old text
// is not in it (the edit would fail, or the file changed).
export function applyEdits(text, edits) {
  let out = String(text);
  for (const e of edits) {
    if (!e || typeof e.old_string !== 'string' || e.old_string === '' || typeof e.new_string !== 'string') return null;
    const at = out.indexOf(e.old_string);
    if (at < 0) return null;
    out = e.replaceAll === true
      ? out.split(e.old_string).join(e.new_string)
      : out.slice(0, at) + e.new_string + out.slice(at + e.old_string.length);
  }
  return out;
}

// What a write or an edit waiting for approval will change in the file as it is now: the diff
// against the current text, and for a write over a file, how long the file it replaces is.
// Null when the file is not there (a new file) or the change cannot be placed in it.
// `read(path)` answers the file's current text; `find(path)` where the path points.
export async function currentFileChange(name, args, { find, read }) {
  const a = args && typeof args === 'object' ? args : {};
  if (typeof a.path !== 'string' || !a.path.trim()) return null;
  let hit = null;
  try {
    hit = await find(a.path);
  } catch (_) {
    return null;
  }
  if (!hit || typeof hit.path !== 'string' || hit.isDir === true) return null;
  let text = null;
  try {
    text = await read(hit.path);
  } catch (_) {
    text = null;
  }
  if (name === 'write_file') {
    if (typeof a.content !== 'string') return null;
    const lines = typeof text === 'string' ? textLines(text).length : null;
    return el('div', { className: 'current-change' },
      el('div', { className: 'tool-note write-note', text: replacesText(lines) }),
      typeof text === 'string' ? textDiffView(text, a.content, `Change to ${a.path}`) : null);
  }
  if (name === 'edit_file' && typeof text === 'string') {
    const edits = Array.isArray(a.edits) && a.edits.length ? a.edits : [a];
    const after = applyEdits(text, edits);
    if (after === null) return null;
    return el('div', { className: 'current-change' }, textDiffView(text, after, `Change to ${a.path}`));
  }
  return null;
}
