// Diagrams in replies: while the diagrams setting is on, a closed ```mermaid block is drawn by
// the mermaid library that ships with the page (web/vendor, loaded on first use, nothing from
// the network). A block that is still streaming, one that mermaid cannot read, and every
// block while the setting is off stay code blocks.
//
// Mermaid runs with securityLevel "strict": it escapes the labels and drops click handlers.
// What it answers is SVG text of its own making; that text is read by an inert document
// (nothing in it runs or loads there), and before the drawing joins the page everything
// that could run or fetch is taken out once more: script and embedding elements, event
// handler attributes and links that leave the drawing.
import { store, onSettingsChange } from './settings.js';
import { invoke } from './bridge.js';
import { errorText } from './dom.js';

const LIBRARY_URL = 'vendor/mermaid.min.js';
// Mermaid refuses longer sources itself; beyond this the block stays code.
const MAX_SOURCE_CHARS = 50000;
const MAX_KEPT = 64;

const DROPPED_ELEMENTS = 'script, iframe, object, embed, frame, frameset, link, meta, base, audio, video, animate, set';

let library = null;  // Promise of the mermaid object
let renderCount = 0;
const drawings = new Map();  // source -> Promise<{svg} | {error}>
const settled = new Map();  // source -> {svg} | {error}, once known

export function diagramsOn() {
  return !!(store.settings && store.settings.diagrams === true);
}

function loadLibrary() {
  if (library) return library;
  library = new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = LIBRARY_URL;
    script.async = true;
    script.addEventListener('load', () => {
      const mermaid = globalThis.mermaid;
      if (!mermaid || typeof mermaid.render !== 'function') {
        reject(new Error('the diagram library did not start'));
        return;
      }
      const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
      mermaid.initialize({
        startOnLoad: false,
        securityLevel: 'strict',
        suppressErrorRendering: true,
        theme: dark ? 'dark' : 'default',
      });
      resolve(mermaid);
    });
    script.addEventListener('error', () => reject(new Error('the diagram library could not be loaded')));
    document.head.appendChild(script);
  });
  return library;
}

function allowedLink(value) {
  return value.trim().startsWith('#');
}

// The drawing as an element of this page, or null when the text is no SVG drawing.
export function cleanDrawing(svgText) {
  const doc = new DOMParser().parseFromString(String(svgText), 'text/html');
  const svg = doc.body.firstElementChild;
  if (!svg || svg.localName !== 'svg' || svg.namespaceURI !== 'http://www.w3.org/2000/svg') return null;
  for (const node of [...svg.querySelectorAll(DROPPED_ELEMENTS)]) node.remove();
  for (const node of [svg, ...svg.querySelectorAll('*')]) {
    for (const { name, value } of [...node.attributes]) {
      const n = name.toLowerCase();
      if (n.startsWith('on') || ((n === 'href' || n.endsWith(':href') || n === 'src' || n === 'action') && !allowedLink(value))) {
        node.removeAttribute(name);
      }
    }
  }
  return document.importNode(svg, true);
}

function remember(source, outcome) {
  settled.set(source, outcome);
  while (settled.size > MAX_KEPT) {
    const oldest = settled.keys().next().value;
    settled.delete(oldest);
    drawings.delete(oldest);
  }
}

function draw(source) {
  let pending = drawings.get(source);
  if (pending) return pending;
  pending = loadLibrary()
    .then((mermaid) => mermaid.render(`brind-diagram-${++renderCount}`, source))
    .then(({ svg }) => {
      const drawing = cleanDrawing(svg);
      return drawing ? { svg: drawing } : { error: 'the diagram library gave no drawing' };
    })
    .catch((e) => ({ error: e && typeof e.message === 'string' ? e.message : String(e) }))
    .then((outcome) => {
      remember(source, outcome);
      return outcome;
    });
  drawings.set(source, pending);
  return pending;
}

let drawn = () => {};
// `f` runs after a drawing took the place of its code block.
export function onDiagramDrawn(f) {
  drawn = f;
}

function fill(box, pre, outcome) {
  if (outcome.svg) {
    const source = document.createElement('details');
    source.className = 'diagram-source';
    const summary = document.createElement('summary');
    summary.textContent = 'Diagram source';
    source.append(summary, pre);
    box.replaceChildren(outcome.svg.cloneNode(true), simplifyButton(box, pre), source);
    box.classList.add('drawn');
  } else {
    const note = document.createElement('div');
    note.className = 'hint diagram-error';
    note.textContent = `The diagram could not be drawn: ${outcome.error}`;
    box.replaceChildren(pre, note);
    box.classList.add('failed');
  }
}

// "Simplify": a model redraws the diagram smaller (at most a dozen boxes, short labels), and
// the new code takes the place of the old one in the chat.
function simplifyButton(box, pre) {
  const status = document.createElement('span');
  status.className = 'hint';
  status.setAttribute('role', 'status');
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'quiet diagram-simplify';
  button.dataset.action = 'simplify-diagram';
  button.textContent = 'Simplify';
  button.addEventListener('click', async () => {
    button.disabled = true;
    status.textContent = 'Simplifying…';
    try {
      const code = await invoke('simplify_diagram', { code: pre.textContent });
      if (typeof code !== 'string' || !code.trim()) {
        status.textContent = 'The diagram could not be made simpler.';
        return;
      }
      const next = pre.cloneNode(false);
      const inner = document.createElement('code');
      inner.dataset.lang = 'mermaid';
      inner.textContent = code.trim();
      next.appendChild(inner);
      const outcome = await draw(code.trim());
      if (box.isConnected) fill(box, next, outcome);
      drawn();
    } catch (e) {
      status.textContent = `The diagram could not be simplified: ${errorText(e)}`;
    } finally {
      button.disabled = false;
    }
  });
  const bar = document.createElement('div');
  bar.className = 'diagram-tools';
  bar.append(button, status);
  return bar;
}

// For the Markdown renderer: the node shown in place of a fenced block, or null to keep the
// code block as it is.
export function diagramFence({ lang, text, closed, pre }) {
  if (!closed || lang.toLowerCase() !== 'mermaid' || !diagramsOn()) return null;
  const source = text.trim();
  if (!source || source.length > MAX_SOURCE_CHARS) return null;
  const box = document.createElement('div');
  box.className = 'md-diagram';
  box.appendChild(pre);
  const known = settled.get(source);
  if (known) {
    fill(box, pre, known);
  } else {
    draw(source).then((outcome) => {
      if (!box.isConnected) return;
      fill(box, pre, outcome);
      drawn();
    });
  }
  return box;
}

// Text already shown is drawn again when the setting changes (also when the settings first
// arrive, after a reload).
let wasOn = diagramsOn();
let redraw = () => {};
export function onDiagramsSwitched(f) {
  redraw = f;
}
onSettingsChange(() => {
  const on = diagramsOn();
  if (on === wasOn) return;
  wasOn = on;
  redraw();
});
