// The card of one tool call: a line that says what the call acts on (its main argument),
// a spinner while it runs, then its summary and whether it worked, and behind the
// disclosure the detail: the change of an edit as lines taken out and put in, the text a
// write puts in place, a command's output in a bounded block that scrolls. Everything is
// text; nothing the model or a tool said is read as markup.
import { el, clear, cutText, oneLine, elapsedText } from '../shared/dom.js';
import { icon } from '../shared/icons.js';
import { toolFamily, foldsIntoGroup, previewOf, resultBody, outputView, resultJson } from './tool_bodies.js';
import { invoke } from '../shared/bridge.js';
import { showResultPictures } from './tool_pictures.js';

const TARGET_CHARS = 120;
const SUMMARY_CHARS = 200;
const SITE_ICONS_SHOWN = 5;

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

// A browser call aimed at the user's own Chrome rather than the pane.
export function aimsAtChrome(name, args) {
  const a = argsObject(args);
  return typeof name === 'string' && name.startsWith('browser_') && typeof a.target === 'string' &&
    a.target.trim().toLowerCase() === 'chrome';
}

// What each card keeps beside its element: the call's arguments, when it started, and the
// output lines its command printed while it ran.
const cardInfo = new WeakMap();
const OUTPUT_KEPT = 2000;

function infoOf(card) {
  if (!cardInfo.has(card)) cardInfo.set(card, { args: {}, startedAt: Date.now(), output: [] });
  return cardInfo.get(card);
}

export function cardArguments(card) {
  return infoOf(card).args;
}

export function isCommandTool(name) {
  return COMMAND_TOOLS.has(name);
}

const STATE_CLASSES = ['running', 'ok', 'failed', 'refused', 'waiting'];

function setState(card, state) {
  for (const c of STATE_CLASSES) card.classList.toggle(c, c === state || (c === 'failed' && state === 'refused'));
  card.dataset.state = state;
}

// A new card for a `tool_call` event of the agent's step `step`; `parts` are the pieces the
// turn updates later. The card keeps its call id, step and agent, so that a card drawn again
// after a reload is found by the same key.
export function buildToolCard(p, step = 0) {
  const name = typeof p.name === 'string' ? p.name : '';
  const args = argsObject(p.arguments);
  const target = activityTarget(name, args);
  const family = toolFamily(name);
  const depth = Number.isInteger(p.depth) && p.depth > 0 ? p.depth : 0;
  const status = el('span', { className: 'tool-status', text: 'running…' });
  const time = el('span', { className: 'tool-time' });
  const summary = el('span', { className: 'tool-summary' });
  const detail = el('div', { className: 'tool-detail' }, previewOf(name, args, target));
  const children = el('div', { className: 'tool-children' });
  const parent = typeof p.parentId === 'string' ? p.parentId : '';
  const dataset = { segment: '', toolId: p.id, toolStep: step, toolParent: parent, tool: name, depth, family };
  const card = el('details', { className: 'tool running', dataset },
    el('summary', {},
      el('span', { className: 'spinner', attrs: { 'aria-hidden': 'true' } }),
      icon(family, 'tool-icon'),
      el('span', { className: 'tool-name', text: name }),
      target ? el('span', { className: 'tool-target', text: target }) : null,
      aimsAtChrome(name, args) ? el('span', { className: 'tool-where', text: 'in your Chrome' }) : null,
      ' ', status, ' ', time, ' ', summary),
    detail, children);
  card.dataset.state = 'running';
  const info = infoOf(card);
  info.args = args;
  return { card, status, summary, detail, children };
}

// A running card told again of its call: a new name and new arguments replace the old ones
// (an empty name or empty arguments keep them), and its title and body are drawn anew.
export function updateToolCard(t, p) {
  if (!t.card.classList.contains('running')) return;
  const info = infoOf(t.card);
  const name = typeof p.name === 'string' && p.name ? p.name : t.card.dataset.tool || '';
  const given = argsObject(p.arguments);
  const args = Object.keys(given).length ? given : info.args;
  if (name === t.card.dataset.tool && args === info.args) return;
  info.args = args;
  t.card.dataset.tool = name;
  const head = t.card.querySelector(':scope > summary');
  const nameNode = head.querySelector('.tool-name');
  if (nameNode) nameNode.textContent = name;
  const target = activityTarget(name, args);
  let targetNode = head.querySelector('.tool-target');
  if (target && !targetNode && nameNode) {
    targetNode = el('span', { className: 'tool-target' });
    nameNode.after(targetNode);
  }
  if (targetNode) targetNode.textContent = target;
  t.detail.replaceChildren(previewOf(name, args, target));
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

// The running card's clock.
export function tickToolCard(t, now = Date.now()) {
  if (!t.card.classList.contains('running')) return;
  const time = t.card.querySelector(':scope > summary .tool-time');
  if (time) time.textContent = elapsedText(now - infoOf(t.card).startedAt);
}

// Output the running command printed (one line, or a batch of lines), kept for its card's
// output and shown in the card while the command runs.
export function noteOutputLine(t, line) {
  const out = infoOf(t.card).output;
  out.push(...String(line).split('\n'));
  if (out.length > OUTPUT_KEPT) out.splice(0, out.length - OUTPUT_KEPT);
  if (!t.card.classList.contains('running')) return;
  let live = t.detail.querySelector(':scope > .tool-live-output');
  if (!live) live = t.detail.appendChild(el('div', { className: 'tool-live-output' }));
  clear(live).appendChild(outputView(out.join('\n'), t.card.dataset.tool || ''));
}

// Whether a result says the call was not allowed to run (the user or a rule refused it).
function refusedResult(p) {
  const s = typeof p.summary === 'string' ? p.summary : '';
  return p.ok !== true && (s === 'Not allowed' || /^[\w ]*\brefused\b/i.test(s));
}

// The call waits for the user's answer in the approval dialog, or no longer does.
export function markWaiting(t, waiting) {
  if (!t.card.classList.contains('running') && !t.card.classList.contains('waiting')) return;
  setState(t.card, waiting ? 'waiting' : 'running');
  t.card.classList.toggle('running', true);
  t.status.textContent = waiting ? 'waiting for approval' : 'running…';
}

// The call ended: spinner gone, state and summary shown, the result's body behind the
// disclosure.
export function settleToolCard(t, p) {
  const ok = p.ok === true;
  const info = infoOf(t.card);
  const refused = refusedResult(p);
  setState(t.card, ok ? 'ok' : refused ? 'refused' : 'failed');
  const spinner = t.card.querySelector(':scope > summary .spinner');
  if (spinner) spinner.remove();
  t.status.textContent = ok ? 'done' : refused ? 'refused' : 'failed';
  // The line stays one line; the whole reason is in the body.
  t.summary.textContent = typeof p.summary === 'string' ? cutText(oneLine(p.summary), SUMMARY_CHARS) : '';
  const duration = elapsedText(Date.now() - info.startedAt);
  const time = t.card.querySelector(':scope > summary .tool-time');
  if (time) time.textContent = '';
  const name = t.card.dataset.tool || '';
  const target = activityTarget(name, info.args);
  clear(t.detail).appendChild(resultBody(name, info.args, target, p, { duration, output: info.output.join('\n') }));
  if (ok && name === 'web_search') showSiteIcons(t, p);
  if (ok) showResultPictures(t.summary, name, resultJson(p.detail));
}

// The distinct hosts of a web search's results, in their order.
function resultHosts(p) {
  const r = resultJson(p.detail);
  const hosts = [];
  for (const item of r && Array.isArray(r.results) ? r.results : []) {
    if (!item || typeof item.url !== 'string') continue;
    let host = '';
    try {
      const u = new URL(item.url);
      if (u.protocol === 'http:' || u.protocol === 'https:') host = u.hostname;
    } catch (_) {
      continue;
    }
    if (host && !hosts.includes(host)) hosts.push(host);
    if (hosts.length === SITE_ICONS_SHOWN) break;
  }
  return hosts;
}

// The icons of the sites a search found, beside its summary. The back end fetches them (the
// page loads nothing from the network); a host without an icon leaves no mark.
function showSiteIcons(t, p) {
  const hosts = resultHosts(p);
  if (!hosts.length) return;
  const row = el('span', { className: 'tool-site-icons' });
  t.summary.after(row);
  for (const host of hosts) {
    const slot = row.appendChild(el('span', { className: 'tool-site-icon' }));
    invoke('site_icon', { host }).then((url) => {
      if (typeof url === 'string' && url.startsWith('data:image/')) {
        slot.replaceWith(el('img', { className: 'tool-site-icon', attrs: { src: url, alt: host, width: 16, height: 16 } }));
      } else {
        slot.remove();
      }
    }, () => slot.remove());
  }
}

// A call that was still running when its turn ended.
export function abandonToolCard(t, text) {
  t.card.classList.remove('running', 'waiting');
  t.card.dataset.state = 'ended';
  const spinner = t.card.querySelector(':scope > summary .spinner');
  if (spinner) spinner.remove();
  const time = t.card.querySelector(':scope > summary .tool-time');
  if (time) time.textContent = '';
  t.status.textContent = text;
}

// Reads and searches that follow each other fold into one group card: the second one
// opens a group around the first, later ones join it, anything else ends it.
export function placeToolCard(container, card) {
  const name = card.dataset.tool || '';
  const last = container.lastElementChild;
  if (!foldsIntoGroup(name) || !last) {
    container.appendChild(card);
    return;
  }
  let group = null;
  if (last.classList.contains('tool-group')) {
    group = last;
  } else if (last.classList.contains('tool') && foldsIntoGroup(last.dataset.tool)) {
    group = el('details', { className: 'tool-group', dataset: { segment: '' } },
      el('summary', {}, icon('read', 'tool-icon'), el('span', { className: 'group-summary' })),
      el('div', { className: 'group-calls' }));
    container.replaceChild(group, last);
    group.querySelector('.group-calls').appendChild(last);
  }
  if (!group) {
    container.appendChild(card);
    return;
  }
  group.querySelector(':scope > .group-calls').appendChild(card);
  refreshToolGroup(group);
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// A group's line: what it read and searched, and whether a call of it still runs or failed.
export function refreshToolGroup(group) {
  if (!group || !group.classList.contains('tool-group')) return;
  const cards = [...group.querySelectorAll(':scope > .group-calls > .tool')];
  const reads = cards.filter((c) => toolFamily(c.dataset.tool) === 'read').length;
  const searches = cards.length - reads;
  const parts = [];
  if (reads) parts.push(`Read ${plural(reads, 'file', 'files')}`);
  if (searches) parts.push(`${reads ? 'searched' : 'Searched'} ${plural(searches, 'time', 'times')}`);
  const running = cards.filter((c) => c.classList.contains('running')).length;
  const failed = cards.filter((c) => c.classList.contains('failed')).length;
  const state = running ? ` (${running} running)` : failed ? ` (${failed} failed)` : '';
  group.querySelector(':scope > summary .group-summary').textContent = `${parts.join(', ')}${state}`;
  group.classList.toggle('running', running > 0);
  group.classList.toggle('failed', !running && failed > 0);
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
