// Small DOM helpers. Everything the page shows is built from elements and text nodes; no
// text from the back end, a model or a tool is ever parsed as markup.

// el('div', {className: 'x', text: 'y', attrs: {role: 'log'}, on: {click: f}}, child, ...)
// Children may be nodes, strings (added as text) or null/undefined/false (skipped); arrays
// are flattened.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    if (props.className) node.className = props.className;
    if (props.text !== undefined && props.text !== null) node.textContent = String(props.text);
    if (props.attrs) {
      for (const [k, v] of Object.entries(props.attrs)) {
        if (v === undefined || v === null || v === false) continue;
        node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    if (props.dataset) {
      for (const [k, v] of Object.entries(props.dataset)) {
        if (v !== undefined && v !== null) node.dataset[k] = String(v);
      }
    }
    if (props.on) {
      for (const [k, f] of Object.entries(props.on)) node.addEventListener(k, f);
    }
    if (props.value !== undefined) node.value = props.value;
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const c of children) {
    if (c === undefined || c === null || c === false) continue;
    if (Array.isArray(c)) append(node, c);
    else if (typeof c === 'string' || typeof c === 'number') node.appendChild(document.createTextNode(String(c)));
    else node.appendChild(c);
  }
  return node;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

// The text of a failed command as the bridge hands it over (a string), or a readable form
// of anything else.
export function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try {
    return JSON.stringify(e);
  } catch (_) {
    return String(e);
  }
}

// `text` on one line: every run of white space one blank, none at the ends.
export function oneLine(text) {
  return text.replace(/\s+/g, ' ').trim();
}

// `text` cut to `limit` characters (whole code points), with an ellipsis when cut.
export function cutText(text, limit) {
  const chars = [...text];
  return chars.length > limit ? `${chars.slice(0, limit - 1).join('')}…` : text;
}

// A duration as the page writes it: "12 s", "3 min 4 s", "1 h 2 min".
export function elapsedText(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${s % 60} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// A count with thousands separators ("12,345"). The formatter is made at its first use: making
// one at a module's start cost the page's start-up several milliseconds.
let counts = null;
export function countText(n) {
  counts ??= new Intl.NumberFormat('en-US');
  return counts.format(n);
}

// An error line that stays where it was shown until its view replaces it.
export function errorLine(text) {
  return el('div', { className: 'error', text, attrs: { role: 'alert' } });
}

// Ids for chats and steering messages: random, so that nothing else can guess them.
export function newId(prefix) {
  if (crypto.randomUUID) return `${prefix}-${crypto.randomUUID()}`;
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return `${prefix}-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// What floats over the views (the notices, the Chrome card) sits above the composer of the
// view on screen, never over its buttons: the root's --above-composer is the distance from
// the window's bottom to just above that composer, kept as composers change size or show.
let composerWatch = null;
function placeAboveComposer() {
  const composer = [...document.querySelectorAll('form.composer')].find((c) => c.getClientRects().length > 0);
  const top = composer ? composer.getBoundingClientRect().top : innerHeight;
  document.documentElement.style.setProperty('--above-composer', `${Math.max(12, Math.round(innerHeight - top + 8))}px`);
}
export function watchComposers() {
  if (!composerWatch) {
    composerWatch = { seen: new WeakSet(), observer: new ResizeObserver(placeAboveComposer) };
    addEventListener('resize', placeAboveComposer);
  }
  for (const c of document.querySelectorAll('form.composer')) {
    if (composerWatch.seen.has(c)) continue;
    composerWatch.seen.add(c);
    composerWatch.observer.observe(c);
  }
  placeAboveComposer();
}
if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchComposers, { once: true });
  else queueMicrotask(watchComposers);
  addEventListener('load', watchComposers, { once: true });
}

// How long a notice that only informs stays; an error or a warning stays until dismissed.
const INFO_MS = 6000;

// A global notice area for errors that belong to no view.
export function notify(text, kind = 'error') {
  const area = document.getElementById('notices');
  if (!area) {
    console.error(text);
    return;
  }
  watchComposers();
  const line = el('div', { className: `notice-toast ${kind}`, attrs: { role: kind === 'error' ? 'alert' : 'status' } },
    el('span', { text }),
    el('button', { className: 'link-button', text: 'Dismiss', attrs: { type: 'button' }, on: { click: () => line.remove() } }));
  area.appendChild(line);
  while (area.children.length > 5) area.removeChild(area.firstChild);
  if (kind === 'info') {
    // It waits while the pointer or the focus is on it, then fades out.
    const fade = () => {
      if (!line.isConnected) return;
      if (line.matches(':hover, :focus-within')) {
        setTimeout(fade, 1000);
        return;
      }
      line.classList.add('fading');
      setTimeout(() => line.remove(), 400);
    };
    setTimeout(fade, INFO_MS);
  }
}
