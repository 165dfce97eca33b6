// What the page shows, kept in this window's session storage so that a reload (the back end
// reloads a page that stopped answering) can put it back: a snapshot of each side's chat,
// the approval requests that still wait, and the start-up notices already shown.
//
// Snapshots hold the visible messages as plain element descriptions (tag, a few attributes,
// children) and are rebuilt with DOM calls only, from a fixed list of tags and attributes;
// streamed text is kept as its source and rendered again.

const CHAT_PREFIX = 'brind.chat.';
const SIDES_KEY = 'brind.sides';
const CONFIRMS_KEY = 'brind.confirms';
const NOTICES_KEY = 'brind.notices';
// Two chats and the small keys stay well inside the usual 5 MB of session storage.
export const MAX_SNAPSHOT_CHARS = 600000;
const MAX_NOTICE_KEYS = 100;

const TAGS = new Set(['div', 'span', 'p', 'strong', 'em', 'del', 'b', 'i', 's', 'code', 'pre', 'br', 'hr',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'ul', 'ol', 'li', 'blockquote', 'table', 'thead', 'tbody', 'tr', 'th', 'td',
  'details', 'summary', 'a', 'fieldset', 'legend', 'label']);
const ATTR = /^(class|role|title|open|hidden|tabindex|colspan|rowspan|start|lang|data-[a-z0-9-]+|aria-[a-z]+)$/;

function storage() {
  try {
    return window.sessionStorage || null;
  } catch (_) {
    return null;
  }
}

function readJson(key) {
  const s = storage();
  if (!s) return null;
  try {
    const text = s.getItem(key);
    return text ? JSON.parse(text) : null;
  } catch (_) {
    return null;
  }
}

function write(key, text) {
  const s = storage();
  if (!s) return false;
  try {
    s.setItem(key, text);
    return true;
  } catch (_) {
    try {
      s.removeItem(key);
    } catch (_) {
      // nothing more to do: the page simply cannot be restored
    }
    return false;
  }
}

function attrsOf(node) {
  const out = {};
  for (const { name, value } of node.attributes) if (ATTR.test(name)) out[name] = value;
  return out;
}

// A description of `node`. `hooks.textOf(element)` gives the source of a streamed text part
// (its children are then not kept); `hooks.askOf(element)` the event of a question panel that
// still waits (kept as that event). Elements outside the list (buttons, inputs, pictures)
// are left out with their content.
export function describe(node, hooks) {
  if (node.nodeType === Node.TEXT_NODE) return node.data;
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const ask = hooks.askOf(node);
  if (ask) return { ask };
  const tag = node.tagName.toLowerCase();
  if (!TAGS.has(tag)) return null;
  const d = { t: tag, a: attrsOf(node) };
  const text = hooks.textOf(node);
  if (typeof text === 'string') {
    d.src = text;
    return d;
  }
  const children = [];
  for (const child of node.childNodes) {
    const c = describe(child, hooks);
    if (c !== null) children.push(c);
  }
  if (children.length) d.c = children;
  return d;
}

// The node a description stands for. `hooks.text(element, source)` fills a streamed text
// part; `hooks.ask(event)` builds a waiting question panel.
export function rebuild(d, hooks) {
  if (typeof d === 'string') return document.createTextNode(d);
  if (!d || typeof d !== 'object') return null;
  if (d.ask && typeof d.ask === 'object') return hooks.ask(d.ask);
  if (typeof d.t !== 'string' || !TAGS.has(d.t)) return null;
  const node = document.createElement(d.t);
  if (d.a && typeof d.a === 'object') {
    for (const [k, v] of Object.entries(d.a)) if (ATTR.test(k) && typeof v === 'string') node.setAttribute(k, v);
  }
  if (typeof d.src === 'string') {
    hooks.text(node, d.src);
    return node;
  }
  if (Array.isArray(d.c)) {
    for (const c of d.c) {
      const child = rebuild(c, hooks);
      if (child) node.appendChild(child);
    }
  }
  return node;
}

// Stores a chat's snapshot: `meta` (small fields), `history` (the conversation the next turn
// sends) and `entries` (JSON texts of the visible messages, oldest first). The oldest entries
// go first, then the oldest history, until the whole fits. `keep` lists the chat ids whose
// snapshots stay; the others are removed.
export function storeChat(meta, history, entries, keep) {
  const s = storage();
  if (!s) return;
  for (let i = s.length - 1; i >= 0; i--) {
    const key = s.key(i);
    if (key && key.startsWith(CHAT_PREFIX) && !keep.includes(key.slice(CHAT_PREFIX.length))) s.removeItem(key);
  }
  const head = JSON.stringify(meta);
  let hist = history.map((m) => JSON.stringify(m));
  let size = head.length + hist.reduce((n, h) => n + h.length + 1, 0);
  let first = 0;
  for (const e of entries) size += e.length + 1;
  while (size > MAX_SNAPSHOT_CHARS && first < entries.length) size -= entries[first++].length + 1;
  let dropped = 0;
  while (size > MAX_SNAPSHOT_CHARS && dropped < hist.length) size -= hist[dropped++].length + 1;
  hist = hist.slice(dropped);
  const text = `${head.slice(0, -1)},"cut":${first > 0},"history":[${hist.join(',')}],"entries":[${entries.slice(first).join(',')}]}`;
  write(CHAT_PREFIX + meta.id, text);
}

export function loadChat(id) {
  const snap = readJson(CHAT_PREFIX + id);
  if (!snap || typeof snap !== 'object' || snap.id !== id || !Array.isArray(snap.entries)) return null;
  if (!Array.isArray(snap.history)) snap.history = [];
  return snap;
}

// Which chat each side showed: {chat: id, code: id}.
export function storeSides(sides) {
  write(SIDES_KEY, JSON.stringify(sides));
}
export function loadSides() {
  const v = readJson(SIDES_KEY);
  return v && typeof v === 'object' ? v : {};
}

export function storeConfirms(list) {
  write(CONFIRMS_KEY, JSON.stringify(list));
}
export function loadConfirms() {
  const v = readJson(CONFIRMS_KEY);
  return Array.isArray(v) ? v.filter((c) => c && typeof c === 'object' && typeof c.id === 'string') : [];
}

// Marks a start-up notice as shown in this window; false when it was shown already.
export function firstShowing(key) {
  const seen = readJson(NOTICES_KEY);
  const list = Array.isArray(seen) ? seen.filter((k) => typeof k === 'string') : [];
  if (list.includes(key)) return false;
  list.push(key);
  write(NOTICES_KEY, JSON.stringify(list.slice(-MAX_NOTICE_KEYS)));
  return true;
}
