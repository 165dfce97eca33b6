// A small Markdown renderer for text from models and tools. It never hands text to an HTML
// parser: the source is read as plain characters and every element is built with DOM
// calls, so markup in the text (a <script>, an <img onerror>) shows up as the literal
// characters. Links keep only http, https and mailto addresses and open outside the page.
//
// Blocks: paragraphs (single line breaks kept), ATX headings, fenced code (an unclosed fence
// runs to the end, which is what a half-streamed reply looks like), block quotes, bullet and
// numbered lists with nesting, thematic breaks and pipe tables. Inline: code spans, strong,
// emphasis, strike-through, links, bare http(s) addresses (GitHub's autolink rule) and
// backslash escapes. Pictures are shown as their description: the page loads nothing a model
// names.

const MAX_DEPTH = 8;
const ESCAPABLE = '\\`*_{}[]()#+-.!|~>"\'<';

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const ITEM = /^( *)([-*+]|\d{1,9}[.)])(?:[ \t]+(.*)|$)/;
const TABLE_RULE = /^ *\|? *:?-+:? *(\| *:?-+:? *)*\|? *$/;

function h(tag, className) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  return node;
}

function text(t) {
  return document.createTextNode(t);
}

export function safeUrl(url) {
  const u = url.trim();
  return /^(https?:\/\/|mailto:)/i.test(u) && !/[\s<>"]/.test(u) ? u : null;
}

// Finds `marker` at or after `from` that is not escaped; -1 when there is none. The search
// looks a bounded distance ahead so that a long text full of unmatched markers stays linear.
const SPAN_LIMIT = 4000;
function findClosing(s, marker, from) {
  const last = Math.min(s.length - marker.length, from + SPAN_LIMIT);
  for (let i = from; i <= last; i++) {
    if (s[i] === '\\') {
      i++;
      continue;
    }
    if (s.startsWith(marker, i)) return i;
  }
  return -1;
}

function isWordChar(c) {
  return c !== undefined && /[\p{L}\p{N}]/u.test(c);
}

// Characters none of the inline rules below starts at.
const PLAIN_RUN = /[^\\\n`*_~[!hH]+/y;

// A bare web address: the scheme, a host of letters, digits, "_" and "-" in dot-separated
// parts, and everything up to a blank or a character that cannot stand in an address. It
// starts a line or follows a blank or one of "*_~(".
const BARE_URL = /https?:\/\/[\p{L}\p{N}_-]+(?:\.[\p{L}\p{N}_-]+)*[^\s<>"`]*/iuy;
const BARE_URL_BEFORE = /[\s*_~(]/;
const TRAILING_PUNCTUATION = '?!.,:*_~\'';

// The bare address that starts at `i`, without what ends the sentence around it (closing
// punctuation, an unbalanced ")", an entity such as "&amp;"), or null.
function bareUrlAt(s, i) {
  if (i > 0 && !BARE_URL_BEFORE.test(s[i - 1])) return null;
  BARE_URL.lastIndex = i;
  const m = BARE_URL.exec(s);
  if (!m) return null;
  let url = m[0];
  for (;;) {
    const last = url[url.length - 1];
    if (TRAILING_PUNCTUATION.includes(last)) {
      url = url.slice(0, -1);
    } else if (last === ')' && url.split(')').length > url.split('(').length) {
      url = url.slice(0, -1);
    } else if (last === ';' && /&[A-Za-z0-9]+;$/.test(url)) {
      url = url.replace(/&[A-Za-z0-9]+;$/, '');
    } else {
      break;
    }
  }
  return /^https?:\/\/[\p{L}\p{N}_-]/iu.test(url) ? url : null;
}

// A link to `url` (already through safeUrl) that the page's link handling opens outside.
function linkTo(url) {
  const a = h('a', 'md-link');
  a.dataset.url = url;
  a.setAttribute('role', 'link');
  a.setAttribute('tabindex', '0');
  a.title = url;
  return a;
}

// A path ("./x", "~/x", "/x", "a/b", or a file name with an extension), with an optional
// ":line" or ":line:column" after it and no blanks: the path without the position, or null.
const PATH_LIKE = /^(?:~\/|\.{1,2}\/|\/)?(?:[\w.@+-]+\/)*[\w@+-][\w.@+-]*(?::\d+(?::\d+)?)?$/;
export function pathOfText(text) {
  const t = String(text).trim().replace(/^file:\/\//, '');
  if (!t || /\s/.test(t) || !PATH_LIKE.test(t)) return null;
  const bare = t.replace(/:\d+(?::\d+)?$/, '');
  if (!bare.includes('/') && !/\.[A-Za-z][A-Za-z0-9]{0,7}$/.test(bare)) return null;
  if (/^\d+(\.\d+)+$/.test(bare)) return null; // a version number
  return bare;
}

// Inline content of one block, appended to `parent`. Inside a link's label (`inLink`) no
// further link is made.
function renderInline(s, parent, depth, inLink = false) {
  let buf = '';
  const flush = () => {
    if (buf) parent.appendChild(text(buf));
    buf = '';
  };
  let i = 0;
  while (i < s.length) {
    // A run of characters that mean nothing here goes in whole.
    PLAIN_RUN.lastIndex = i;
    if (PLAIN_RUN.test(s)) {
      buf += s.slice(i, PLAIN_RUN.lastIndex);
      i = PLAIN_RUN.lastIndex;
      continue;
    }
    const c = s[i];
    if ((c === 'h' || c === 'H') && !inLink) {
      const bare = bareUrlAt(s, i);
      const url = bare && safeUrl(bare);
      if (url) {
        flush();
        const a = linkTo(url);
        a.textContent = bare;
        a.bareUrl = true;  // text right after it may still lengthen the address
        parent.appendChild(a);
        i += bare.length;
        continue;
      }
    }
    if (c === '\\' && i + 1 < s.length && ESCAPABLE.includes(s[i + 1])) {
      buf += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '\n') {
      flush();
      parent.appendChild(h('br'));
      i++;
      continue;
    }
    if (c === '`') {
      let n = 1;
      while (s[i + n] === '`') n++;
      const fence = '`'.repeat(n);
      let end = s.indexOf(fence, i + n);
      while (end !== -1 && s[end + n] === '`') end = s.indexOf(fence, end + n + 1);
      if (end !== -1) {
        flush();
        const code = h('code');
        let inner = s.slice(i + n, end).replace(/\n/g, ' ');
        if (inner.length > 2 && inner.startsWith(' ') && inner.endsWith(' ') && inner.trim()) inner = inner.slice(1, -1);
        code.textContent = inner;
        const path = pathOfText(inner);
        if (path) {
          // A file named in the reply: a click shows it in its folder.
          code.className = 'md-path';
          code.dataset.path = path;
          code.setAttribute('role', 'link');
          code.setAttribute('tabindex', '0');
          code.title = 'Show in its folder';
        }
        parent.appendChild(code);
        i = end + n;
        continue;
      }
      buf += fence;
      i += n;
      continue;
    }
    if (depth < MAX_DEPTH) {
      const pair = s.startsWith('**', i) ? '**' : s.startsWith('__', i) ? '__' : s.startsWith('~~', i) ? '~~' : null;
      if (pair && s[i + 2] !== undefined && s[i + 2] !== ' ' && !(pair === '__' && isWordChar(s[i - 1]))) {
        const end = findClosing(s, pair, i + 2);
        if (end > i + 2 && s[end - 1] !== ' ') {
          flush();
          const node = h(pair === '~~' ? 'del' : 'strong');
          renderInline(s.slice(i + 2, end), node, depth + 1, inLink);
          parent.appendChild(node);
          i = end + 2;
          continue;
        }
      }
      if ((c === '*' || c === '_') && s[i + 1] !== undefined && s[i + 1] !== ' ' && s[i + 1] !== c &&
          !(c === '_' && isWordChar(s[i - 1]))) {
        let end = findClosing(s, c, i + 1);
        while (end !== -1 && (s[end + 1] === c || (c === '_' && isWordChar(s[end + 1])))) end = findClosing(s, c, end + 2);
        if (end > i + 1 && s[end - 1] !== ' ') {
          flush();
          const node = h('em');
          renderInline(s.slice(i + 1, end), node, depth + 1, inLink);
          parent.appendChild(node);
          i = end + 1;
          continue;
        }
      }
      const image = c === '!' && s[i + 1] === '[';
      if (c === '[' || image) {
        const open = image ? i + 1 : i;
        const close = findClosing(s, ']', open + 1);
        if (close !== -1 && s[close + 1] === '(') {
          const paren = s.indexOf(')', close + 2);
          if (paren !== -1) {
            const label = s.slice(open + 1, close);
            const target = s.slice(close + 2, paren).trim().split(/\s+/)[0] || '';
            flush();
            const url = safeUrl(target);
            if (image && target && !/^[a-z][a-z0-9+.-]*:/i.test(target)) {
              // A picture on this computer: the chat shows it once the back end lets the page load it.
              const pic = h('span', 'md-image');
              pic.dataset.path = target;
              pic.textContent = label;
              parent.appendChild(pic);
            } else if (image) {
              parent.appendChild(text(label));
            } else if (url && !inLink) {
              const a = linkTo(url);
              renderInline(label, a, depth + 1, true);
              parent.appendChild(a);
            } else {
              renderInline(label, parent, depth + 1, inLink);
            }
            i = paren + 1;
            continue;
          }
        }
      }
    }
    buf += c;
    i++;
  }
  flush();
}

function splitRow(line) {
  let t = line.trim();
  if (t.startsWith('|')) t = t.slice(1);
  if (t.endsWith('|') && !t.endsWith('\\|')) t = t.slice(0, -1);
  const cells = [];
  let cur = '';
  for (let i = 0; i < t.length; i++) {
    if (t[i] === '\\' && t[i + 1] === '|') {
      cur += '|';
      i++;
    } else if (t[i] === '|') {
      cells.push(cur.trim());
      cur = '';
    } else {
      cur += t[i];
    }
  }
  cells.push(cur.trim());
  return cells;
}

function startsBlock(line) {
  return FENCE.test(line) || HEADING.test(line) || RULE.test(line) || QUOTE.test(line) || ITEM.test(line);
}

// `marks`, at the top level, gets one entry per block: the line it starts on, how many nodes
// `parent` held before it, and for an open end that text can lengthen in place, the node
// that grows (`para`: a paragraph; `open`: a fenced block that no line has closed yet).
function renderBlocks(lines, parent, depth, options, marks = null) {
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    // The node the block follows, not a count: a fragment's child count is walked again
    // after every append, which made drawing a long text quadratic.
    const mark = marks && depth === 0 ? { line: i, after: parent.lastChild } : null;
    if (mark) marks.push(mark);
    if (depth >= MAX_DEPTH) {
      const p = h('p');
      p.textContent = lines.slice(i).join('\n');
      parent.appendChild(p);
      return;
    }
    let m = FENCE.exec(line);
    if (m) {
      const marker = m[1];
      const info = m[2].trim().split(/\s+/)[0] || '';
      const body = [];
      let closed = false;
      i++;
      while (i < lines.length) {
        const t = lines[i].trim();
        if (t.startsWith(marker[0].repeat(marker.length)) && /^([`~])\1*$/.test(t) && t[0] === marker[0]) {
          closed = true;
          i++;
          break;
        }
        body.push(lines[i]);
        i++;
      }
      const pre = h('pre', 'md-code');
      const code = h('code');
      const lang = info && marker[0] === '`' ? (info.includes('`') ? '' : info) : info;
      if (lang) code.dataset.lang = lang;
      code.textContent = body.join('\n');
      pre.appendChild(code);
      const shown = options.fence ? options.fence({ lang, text: code.textContent, closed, pre }) : null;
      parent.appendChild(shown || pre);
      if (mark && !closed && !shown) mark.open = { code, marker: marker[0], length: marker.length };
      continue;
    }
    m = HEADING.exec(line);
    if (m) {
      const node = h(`h${m[1].length}`);
      renderInline(m[2] || '', node, 0);
      parent.appendChild(node);
      i++;
      continue;
    }
    if (RULE.test(line)) {
      parent.appendChild(h('hr'));
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const inner = [];
      while (i < lines.length && lines[i].trim()) {
        const q = QUOTE.exec(lines[i]);
        inner.push(q ? q[1] : lines[i]);
        i++;
      }
      const quote = h('blockquote');
      renderBlocks(inner, quote, depth + 1, options);
      parent.appendChild(quote);
      continue;
    }
    m = ITEM.exec(line);
    if (m) {
      i = renderList(lines, i, parent, depth, options);
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) && lines[i + 1].includes('-')) {
      const head = splitRow(line);
      const table = h('table', 'md-table');
      const thead = h('thead');
      const tr = h('tr');
      for (const cell of head) {
        const th = h('th');
        renderInline(cell, th, 0);
        tr.appendChild(th);
      }
      thead.appendChild(tr);
      table.appendChild(thead);
      const tbody = h('tbody');
      i += 2;
      while (i < lines.length && lines[i].trim() && lines[i].includes('|')) {
        const row = h('tr');
        const cells = splitRow(lines[i]);
        for (let c = 0; c < head.length; c++) {
          const td = h('td');
          renderInline(cells[c] || '', td, 0);
          row.appendChild(td);
        }
        tbody.appendChild(row);
        i++;
      }
      table.appendChild(tbody);
      const wrap = h('div', 'md-table-wrap');
      wrap.appendChild(table);
      parent.appendChild(wrap);
      continue;
    }
    const para = [];
    while (i < lines.length && lines[i].trim() && !(para.length && startsBlock(lines[i]))) {
      para.push(lines[i].replace(/^ {1,3}/, ''));
      i++;
    }
    const p = h('p');
    renderInline(para.join('\n').trimEnd(), p, 0);
    parent.appendChild(p);
    if (mark) mark.para = p;
  }
}

// One list starting at lines[start]; returns the index after it.
function renderList(lines, start, parent, depth, options) {
  const first = ITEM.exec(lines[start]);
  const baseIndent = first[1].length;
  const ordered = /\d/.test(first[2]);
  const list = h(ordered ? 'ol' : 'ul');
  if (ordered) {
    const n = parseInt(first[2], 10);
    if (n !== 1) list.setAttribute('start', String(n));
  }
  let i = start;
  while (i < lines.length) {
    const m = ITEM.exec(lines[i]);
    if (!m || m[1].length !== baseIndent || /\d/.test(m[2]) !== ordered) break;
    const contentIndent = m[1].length + m[2].length + 1;
    const body = [m[3] || ''];
    i++;
    let sawBlank = false;
    while (i < lines.length) {
      const l = lines[i];
      if (!l.trim()) {
        sawBlank = true;
        body.push('');
        i++;
        continue;
      }
      const indent = l.length - l.trimStart().length;
      const sub = ITEM.exec(l);
      if (indent >= contentIndent || (sub && indent > baseIndent)) {
        body.push(l.slice(Math.min(indent, contentIndent)));
        sawBlank = false;
        i++;
        continue;
      }
      if (!sawBlank && !startsBlock(l)) {
        body.push(l.trim());  // a lazy continuation of the item's paragraph
        i++;
        continue;
      }
      break;
    }
    while (body.length && !body[body.length - 1].trim()) body.pop();
    const li = h('li');
    renderBlocks(body, li, depth + 1, options);
    // An item without blank lines inside is tight: its paragraphs show as bare text.
    if (!body.some((l) => !l.trim())) {
      for (const p of [...li.children]) {
        if (p.nodeName === 'P') p.replaceWith(...p.childNodes);
      }
    }
    list.appendChild(li);
    // A blank line followed by something other than the next item ends the list.
    if (i < lines.length && sawBlank && !ITEM.test(lines[i])) break;
    while (i < lines.length && !lines[i].trim()) i++;
  }
  parent.appendChild(list);
  return i;
}

// The rendered form of `source` as a fragment of elements and text nodes.
// `options.fence({lang, text, closed, pre})` may give another node to show in place of a
// fenced block's `pre` (a drawing of a diagram); null keeps the code block.
export function renderMarkdown(source, options = {}) {
  const frag = document.createDocumentFragment();
  const lines = String(source ?? '').replace(/\r\n?/g, '\n').split('\n');
  renderBlocks(lines, frag, 0, options);
  return frag;
}

// Markdown drawn while it streams in. A block is final once the next block has begun on a
// whole line: nothing appended can change where it ends or what it holds, so it is built
// once and kept, and each drawing builds only what follows it. Text that only lengthens the
// open paragraph or the open code block at the end goes straight into the text node it
// extends, without a drawing: `append` says whether it could.
//
// A long reply's final blocks are gathered into sections of SECTION_NODES nodes (plain
// blocks that lay out as if their nodes stood in the part itself): the engine walks every
// child of a block that grew at each layout and paint, so thousands of blocks side by side
// made every frame of a long stream as slow as the reply was long. A short reply has no
// sections and reads node for node as the whole text drawn at once.
export const SECTION_NODES = 200;

export class MarkdownStream {
  constructor(parent, options = {}) {
    this.parent = parent;
    this.options = options;
    this.reset();
  }

  // The next drawing builds the whole text again (it no longer begins with what was drawn,
  // or the way blocks are drawn changed).
  reset() {
    this.kept = 0;  // characters of the source whose blocks are final
    this.fresh = true;  // the part's nodes are not (all) the stream's: the next drawing clears it
    this.tail = [];  // the part's last nodes, the blocks that are not final yet
    this.loose = 0;  // final nodes in the part itself, before the tail
    this.section = null;  // the section that takes the next final nodes
    this.inSection = 0;  // the nodes it holds
    this.rest = '';  // the source drawn after the kept characters
    this.open = null;  // the open end that `append` may lengthen
  }

  // Draws `source`, which begins with the source of the last drawing unless reset() came
  // in between.
  render(source) {
    this.draw(source.slice(this.kept));
  }

  // Draws the source of the last drawing followed by `more`, what came since.
  extend(more) {
    this.draw(this.rest + more);
  }

  draw(rest) {
    const lines = rest.replace(/\r\n?/g, '\n').split('\n');
    const frag = document.createDocumentFragment();
    const marks = [];
    renderBlocks(lines, frag, 0, this.options, marks);
    if (this.fresh) this.parent.textContent = '';
    else for (const node of this.tail) node.remove();
    this.fresh = false;
    // The latest block that begins on a whole line makes all before it final. A bare
    // carriage return may yet be the first half of a line break: no cut right after one.
    let k = marks.length - 1;
    if (k >= 0 && marks[k].line === lines.length - 1) k--;
    const cut = k > 0 ? lineStart(rest, lines, marks[k].line) : 0;
    const final = [];
    if (cut > 0 && rest[cut - 1] === '\n') {
      this.kept += cut;
      rest = rest.slice(cut);
      for (let n = marks[k].after; n; n = n.previousSibling) final.push(n);
      final.reverse();
    }
    this.keep(final);
    this.tail = [...frag.childNodes];
    this.parent.appendChild(frag);
    this.rest = rest;
    this.open = rest.endsWith('\r') ? null : openEnd(marks[marks.length - 1], lines);
  }

  // Puts blocks that became final where they stay: loose in the part until there are enough
  // of them for a section, in sections from then on.
  keep(nodes) {
    if (!this.section) {
      for (const node of nodes) this.parent.appendChild(node);
      this.loose += nodes.length;
      if (this.loose < SECTION_NODES) return;
      const gathered = [];
      for (let n = this.parent.lastChild; gathered.length < this.loose; n = n.previousSibling) gathered.push(n);
      this.section = this.parent.appendChild(h('div', 'md-section'));
      this.section.append(...gathered.reverse());
      this.inSection = this.loose;
      this.loose = 0;
      return;
    }
    for (let at = 0; at < nodes.length;) {
      if (this.inSection >= SECTION_NODES) {
        this.section = this.parent.appendChild(h('div', 'md-section'));
        this.inSection = 0;
      }
      const take = nodes.slice(at, at + SECTION_NODES - this.inSection);
      this.section.append(...take);
      this.inSection += take.length;
      at += take.length;
    }
  }

  // Puts `more`, the text that follows the drawn source, straight into the open end's text
  // node when it cannot change how anything drawn reads; false when a drawing must do it.
  append(more) {
    const open = this.open;
    if (!more) return true;
    if (!open || more.includes('\r')) return false;
    if (open.para) {
      if (INLINE_MARKUP.test(more)) return false;
      // A colon may begin a bare address, and text that goes on a word holding one may end it.
      if (more.includes(':') || (!open.blanks && /:\S*$/.test(open.text.data))) return false;
      // The paragraph's text is drawn without its trailing blanks: they go in once
      // something follows them.
      const body = more.trimEnd();
      if (body) {
        open.text.appendData(open.blanks + body);
        open.blanks = more.slice(body.length);
      } else {
        open.blanks += more;
      }
      this.rest += more;
      return true;
    }
    const pieces = more.split('\n');
    let line = open.line;
    for (let i = 0; i < pieces.length; i++) {
      if (i > 0) line = '';
      if (line === null) continue;
      line += pieces[i];
      if (closesFence(line, open.marker, open.length)) return false;
      if (!mayCloseFence(line, open.marker)) line = null;
    }
    open.line = line;
    if (open.text) open.text.appendData(more);
    else open.text = open.code.appendChild(text(more));
    this.rest += more;
    return true;
  }
}

// Characters that inline Markdown reads, a line break, and the bar that makes a line a row
// of a table just above it: text holding none of them, after a character that is none of
// them either, stays plain text of the same paragraph.
const INLINE_MARKUP = /[\\`*_~[\]()!|\n]/;
// First characters with which a line could begin some other block than a paragraph.
const BLOCK_LEAD = /[#`~*_>+|:\-\d\t]/;

// Where line `n` of `raw` begins (the lines as split after line breaks were unified).
function lineStart(raw, lines, n) {
  let at = 0;
  if (!raw.includes('\r')) {
    for (let i = 0; i < n; i++) at += lines[i].length + 1;
    return at;
  }
  const breaks = /\r\n?|\n/g;
  for (let i = 0; i < n && breaks.exec(raw); i++) at = breaks.lastIndex;
  return at;
}

function closesFence(line, marker, length) {
  const t = line.trim();
  return t.length >= length && t[0] === marker && /^([`~])\1*$/.test(t);
}

// Blanks and then only marker characters: more of them may still make it the closing line.
function mayCloseFence(line, marker) {
  const t = line.trimStart();
  for (let i = 0; i < t.length; i++) if (t[i] !== marker) return false;
  return true;
}

// What `append` may lengthen after a drawing whose last block is `mark`.
function openEnd(mark, lines) {
  if (!mark) return null;
  const last = lines[lines.length - 1];
  if (mark.para) {
    const p = mark.para;
    const lead = /^ *(.)/.exec(last);
    const body = last.trimEnd();
    if (!lead || !body || BLOCK_LEAD.test(lead[1]) || INLINE_MARKUP.test(body[body.length - 1])) return null;
    if (!p.lastChild || p.lastChild.nodeType !== Node.TEXT_NODE) return null;
    // Punctuation after a bare address is left out of it only while nothing follows it.
    if (p.lastChild.previousSibling && p.lastChild.previousSibling.bareUrl && !/\s/.test(p.lastChild.data)) return null;
    return { para: p, text: p.lastChild, blanks: last.slice(body.length) };
  }
  if (mark.open && mark.line < lines.length - 1) {
    const { code, marker, length } = mark.open;
    if (code.childNodes.length > 1 || (code.firstChild && code.firstChild.nodeType !== Node.TEXT_NODE)) return null;
    return { code, marker, length, text: code.firstChild, line: mayCloseFence(last, marker) ? last : null };
  }
  return null;
}
