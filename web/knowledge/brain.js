// The project's knowledge graph under the code composer: the graph tool's set-up, the build
// button with its progress, and the map viewer (files on a canvas, one colour per group, and
// beside it the same files as a list the arrow keys move through; a click on a file, or its
// choice in the list, lists what it defines, uses and is used by).

import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { holdFocus } from '../shared/modal.js';

// One status of the graph tool for the whole page.
let toolStatus = { state: 'missing' };
const toolWatchers = new Set();

function setToolStatus(status) {
  if (!status || typeof status.state !== 'string') return;
  toolStatus = status;
  for (const watcher of toolWatchers) watcher();
}

listen('brain-status', (e) => setToolStatus(e.payload));
invoke('brain_status').then(setToolStatus, () => {});

function ageText(builtAt) {
  if (typeof builtAt !== 'number') return '';
  const minutes = Math.max(0, Math.floor((Date.now() - builtAt) / 60000));
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 48) return `${hours} h ago`;
  return `${Math.floor(hours / 24)} days ago`;
}

function groupColour(group) {
  return `hsl(${(group * 137.508) % 360}, 62%, 52%)`;
}

// Places files by group: each group on a circle of its own, the groups around the middle,
// bigger groups nearer to it. Deterministic, so a redraw keeps every file where it was.
function layout(view, width, height) {
  const byGroup = new Map();
  view.nodes.forEach((file, i) => {
    if (!byGroup.has(file.group)) byGroup.set(file.group, []);
    byGroup.get(file.group).push(i);
  });
  const groups = [...byGroup.entries()].sort((a, b) => b[1].length - a[1].length || a[0] - b[0]);
  const positions = new Array(view.nodes.length);
  const cx = width / 2;
  const cy = height / 2;
  const ring = Math.min(width, height) * 0.36;
  groups.forEach(([, members], gi) => {
    const angle = (gi / Math.max(groups.length, 1)) * Math.PI * 2;
    const distance = gi === 0 ? 0 : ring * (0.45 + 0.55 * Math.min(1, gi / 6));
    const gx = cx + Math.cos(angle) * distance;
    const gy = cy + Math.sin(angle) * distance;
    const spread = Math.min(ring * 0.5, 8 + Math.sqrt(members.length) * 9);
    members.forEach((index, k) => {
      const a = k * 2.39996; // the golden angle: an even sunflower
      const r = spread * Math.sqrt((k + 0.5) / members.length);
      positions[index] = { x: gx + Math.cos(a) * r, y: gy + Math.sin(a) * r };
    });
  });
  return positions;
}

class BrainViewer {
  constructor(bar) {
    this.bar = bar;
    this.view = null;
    this.canvas = el('canvas', { className: 'brain-canvas', attrs: { width: '900', height: '600', 'aria-label': 'Map of the code' } });
    this.totals = el('span', { className: 'brain-totals' });
    this.fileBox = el('div', { className: 'brain-file', attrs: { 'aria-live': 'polite' } });
    // The files by path, for the keyboard: Up and Down (Home, End) choose one; the list holds
    // the focus and names the chosen file as its active option.
    this.files = el('ul', { className: 'brain-files', attrs: { role: 'listbox', tabindex: '0', 'aria-label': 'Files of the map' } });
    this.files.addEventListener('keydown', (ev) => this.fileKey(ev));
    this.files.addEventListener('click', (ev) => {
      const option = ev.target.closest && ev.target.closest('[role=option]');
      if (option) this.choose(option.dataset.path);
    });
    this.error = el('div', { className: 'brain-error' });
    this.closeButton = el('button', { text: 'Close', attrs: { type: 'button', 'data-action': 'brain-close' }, on: { click: () => this.close() } });
    this.selected = null; // the path of the file whose list is shown
    this.hovered = null;
    this.element = el('div', { className: 'brain-viewer', attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Code map', hidden: true } },
      el('div', { className: 'brain-viewer-head' }, this.totals, this.closeButton),
      this.error,
      el('div', { className: 'brain-viewer-body' }, this.files, this.canvas, this.fileBox));
    this.canvas.addEventListener('click', (ev) => this.clicked(ev));
    this.canvas.addEventListener('mousemove', (ev) => {
      const node = this.nodeAt(ev);
      const path = node ? node.path : null;
      if (path !== this.hovered) {
        this.hovered = path;
        this.draw();
      }
    });
    this.canvas.addEventListener('mouseleave', () => {
      if (this.hovered === null) return;
      this.hovered = null;
      this.draw();
    });
    this.closer = null;
  }

  // The viewer takes the keyboard while it is open: the focus starts on Close, Tab stays
  // inside, Escape closes, and the focus goes back to the button that opened it.
  async open() {
    if (!this.closer) this.closer = holdFocus(this.element, { first: this.closeButton, onClose: () => { this.closer = null; } });
    await this.load();
  }

  close() {
    if (this.closer) this.closer();
    else this.element.hidden = true;
  }

  get project() {
    return this.bar.view.project;
  }

  async load() {
    clear(this.error);
    const project = this.project;
    if (!project) return;
    try {
      this.view = await invoke('brain_view', { project });
      this.draw();
    } catch (e) {
      this.view = null;
      this.error.textContent = errorText(e);
      this.draw();
    }
  }

  draw() {
    const canvas = this.canvas;
    const ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    const view = this.view;
    canvas.brainNodes = [];
    canvas.dataset.drawn = '0';
    if (!view || !Array.isArray(view.nodes)) {
      this.totals.textContent = '';
      return;
    }
    const positions = layout(view, canvas.width, canvas.height);
    const maxWeight = view.links.reduce((m, l) => Math.max(m, l[2]), 1);
    const style = getComputedStyle(canvas);
    const linkColour = style.getPropertyValue('--brain-link').trim() || style.color;
    ctx.lineWidth = 1;
    ctx.strokeStyle = linkColour;
    for (const [a, b, w] of view.links) {
      if (!positions[a] || !positions[b]) continue;
      ctx.globalAlpha = 0.12 + 0.5 * (w / maxWeight);
      ctx.beginPath();
      ctx.moveTo(positions[a].x, positions[a].y);
      ctx.lineTo(positions[b].x, positions[b].y);
      ctx.stroke();
    }
    ctx.globalAlpha = 1;
    view.nodes.forEach((file, i) => {
      const p = positions[i];
      const r = 2.5 + Math.min(9, Math.sqrt(file.symbols));
      ctx.fillStyle = groupColour(file.group);
      ctx.beginPath();
      ctx.arc(p.x, p.y, r, 0, Math.PI * 2);
      ctx.fill();
      canvas.brainNodes.push({ path: file.path, name: file.name, x: p.x, y: p.y, r });
    });
    // The selected file and the one under the pointer carry their names.
    const labelled = canvas.brainNodes.filter((n) => n.path === this.selected || n.path === this.hovered);
    ctx.font = `13px ${style.fontFamily}`;
    ctx.fillStyle = style.getPropertyValue('--brain-label').trim() || style.color;
    ctx.textBaseline = 'middle';
    for (const n of labelled) {
      const label = n.name || n.path;
      const width = ctx.measureText(label).width;
      const right = n.x + n.r + 4 + width <= canvas.width;
      ctx.textAlign = right ? 'left' : 'right';
      ctx.fillText(label, right ? n.x + n.r + 4 : n.x - n.r - 4, n.y);
    }
    canvas.dataset.labels = labelled.map((n) => n.name || n.path).join('\n');
    canvas.dataset.drawn = String(view.nodes.length);
    this.listFiles(view);
    const shown = view.trimmed ? `${view.nodes.length} of ${view.totalFiles} files shown` : `${view.totalFiles} files`;
    this.totals.textContent = `${shown} · ${view.totalNodes} symbols · ${view.totalEdges} links · ${view.groups} groups`;
  }

  clicked(ev) {
    const best = this.nodeAt(ev);
    if (!best) return;
    this.choose(best.path);
  }

  // The file list, in path order, drawn again only when the files changed.
  listFiles(view) {
    const paths = view.nodes.map((f) => f.path).sort();
    const key = paths.join('\n');
    if (this.files.dataset.key !== key) {
      this.files.dataset.key = key;
      clear(this.files).append(...paths.map((path, i) => el('li', {
        text: path,
        attrs: { role: 'option', id: `brain-file-${i}`, 'aria-selected': 'false' },
        dataset: { path },
      })));
    }
    for (const option of this.files.children) {
      const on = option.dataset.path === this.selected;
      option.setAttribute('aria-selected', String(on));
      option.classList.toggle('chosen', on);
      if (on) this.files.setAttribute('aria-activedescendant', option.id);
    }
    if (!this.selected) this.files.removeAttribute('aria-activedescendant');
  }

  choose(path) {
    if (!path) return;
    this.selected = path;
    this.draw();
    const option = [...this.files.children].find((o) => o.dataset.path === path);
    if (option) option.scrollIntoView({ block: 'nearest' });
    this.showFile(path);
  }

  fileKey(ev) {
    const options = [...this.files.children];
    if (!options.length) return;
    const at = options.findIndex((o) => o.dataset.path === this.selected);
    const next = { ArrowDown: at + 1, ArrowUp: at < 0 ? options.length - 1 : at - 1, Home: 0, End: options.length - 1 }[ev.key];
    if (next === undefined) return;
    ev.preventDefault();
    this.choose(options[Math.max(0, Math.min(options.length - 1, next))].dataset.path);
  }

  // The file drawn under the pointer of `ev`, or null.
  nodeAt(ev) {
    const rect = this.canvas.getBoundingClientRect();
    const x = ((ev.clientX - rect.left) * this.canvas.width) / rect.width;
    const y = ((ev.clientY - rect.top) * this.canvas.height) / rect.height;
    let best = null;
    let bestDistance = Infinity;
    for (const node of this.canvas.brainNodes || []) {
      const d = Math.hypot(node.x - x, node.y - y);
      if (d <= node.r + 4 && d < bestDistance) {
        best = node;
        bestDistance = d;
      }
    }
    return best;
  }

  async showFile(path) {
    const project = this.project;
    // Arrows move faster than the answers come: only the last chosen file's answer is shown.
    const asked = this.asking = (this.asking || 0) + 1;
    clear(this.fileBox).appendChild(el('h3', { text: path }));
    try {
      const file = await invoke('brain_file', { project, path });
      if (asked !== this.asking) return;
      const list = (title, items, line) => {
        const section = el('section', { className: 'brain-list', attrs: { 'data-list': title } }, el('h4', { text: `${title} (${items.length})` }));
        const ul = el('ul');
        for (const item of items) ul.appendChild(el('li', { text: line(item) }));
        section.appendChild(ul);
        return section;
      };
      this.fileBox.append(
        list('Defines', file.defines, (d) => `${d.name} · ${d.line}`),
        list('Uses', file.uses, (u) => `${u.path} (${u.links})`),
        list('Used by', file.usedBy, (u) => `${u.path} (${u.links})`));
    } catch (e) {
      if (asked === this.asking) this.fileBox.appendChild(el('p', { className: 'brain-error', text: errorText(e) }));
    }
  }
}

class BrainBar {
  constructor(view) {
    this.view = view;
    this.graph = null; // the brain-graph record of the shown project
    this.status = el('span', { className: 'brain-status', attrs: { 'aria-live': 'polite' } });
    this.setupButton = el('button', { text: 'Set up', attrs: { type: 'button', 'data-action': 'brain-setup' }, on: { click: () => this.prepare() } });
    this.buildButton = el('button', { text: 'Map the code', attrs: { type: 'button', 'data-action': 'brain-build' }, on: { click: () => this.build() } });
    this.viewButton = el('button', { text: 'View map', attrs: { type: 'button', 'data-action': 'brain-view' }, on: { click: () => this.viewer.open() } });
    this.viewer = new BrainViewer(this);
    this.element = el('div', { className: 'brain-bar' }, this.status, this.setupButton, this.buildButton, this.viewButton, this.viewer.element);
    toolWatchers.add(() => this.render());
    listen('brain-graph', (e) => this.graphEvent(e.payload));
    this.lastProject = undefined;
    this.render();
  }

  // Called when the view's project may have changed.
  projectChanged() {
    if (this.view.project === this.lastProject) return;
    this.lastProject = this.view.project;
    this.graph = null;
    this.render();
    if (this.view.project && toolStatus.state === 'ready') this.askStatus();
  }

  async askStatus() {
    const project = this.view.project;
    try {
      const graph = await invoke('brain_graph_status', { project });
      if (project === this.view.project) {
        this.graph = graph;
        this.render();
      }
    } catch (_) {
      // The state stays unknown; the next event tells it.
    }
  }

  graphEvent(info) {
    if (!info || !this.view.project) return;
    // The shown project's own record (a build started with another spelling of its path
    // still names the same folder: the back end compares them; here the text is enough).
    if (info.project !== this.view.project && info.project !== this.graphProject) return;
    this.graph = info;
    this.render();
    if (info.state === 'ready' && !this.viewer.element.hidden) this.viewer.load();
  }

  async prepare() {
    try {
      await invoke('brain_prepare');
    } catch (e) {
      this.status.textContent = errorText(e);
    }
  }

  async build() {
    const project = this.view.project;
    if (!project) return;
    this.graphProject = project;
    try {
      await invoke('brain_build', { project });
    } catch (e) {
      this.graph = { project, state: 'failed', message: errorText(e), nodes: 0, edges: 0, files: 0 };
      this.render();
    }
  }

  render() {
    if (this.view.project !== this.lastProject) {
      this.projectChanged();
      return;
    }
    const s = toolStatus;
    const ready = s.state === 'ready';
    this.element.dataset.setup = s.state;
    this.setupButton.hidden = ready || s.state === 'preparing';
    this.setupButton.textContent = s.state === 'failed' ? 'Try again' : 'Set up';
    this.buildButton.hidden = !ready || !this.view.project;
    this.viewButton.hidden = !ready || !this.graph || !(this.graph.state === 'ready' || (this.graph.state === 'building' && this.graph.builtAt));
    if (!ready) {
      if (s.state === 'preparing') this.status.textContent = `Code map: ${s.step} ${s.percent}%`;
      else if (s.state === 'failed') this.status.textContent = `The code map could not be set up: ${s.message}`;
      else this.status.textContent = 'The code map is not set up yet.';
      return;
    }
    if (!this.graph && this.view.project && !this.asked) {
      this.asked = true;
      this.askStatus().finally(() => { this.asked = false; });
    }
    const g = this.graph;
    this.element.dataset.graph = g ? g.state : 'unknown';
    this.buildButton.disabled = !!g && g.state === 'building';
    if (!this.view.project) this.status.textContent = 'Open a project to map its code.';
    else if (!g || g.state === 'none') this.status.textContent = 'No code map yet.';
    else if (g.state === 'building') this.status.textContent = `Mapping: ${g.step || 'Starting'} ${g.percent || 0}%`;
    else if (g.state === 'failed') this.status.textContent = `Mapping failed: ${g.message}`;
    else {
      const counts = `${g.files} files · ${g.nodes} symbols · ${g.edges} links · built ${ageText(g.builtAt)}`;
      this.status.textContent = g.message ? `${counts} (the last rebuild failed: ${g.message})` : counts;
    }
    this.buildButton.textContent = g && (g.state === 'ready' || g.builtAt) ? 'Map again' : 'Map the code';
  }
}

export function buildBrainBar(view) {
  const bar = new BrainBar(view);
  view.brainBar = bar;
  return bar.element;
}
