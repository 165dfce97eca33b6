// Chats kept across a reload of the page: a changed chat is written a little later, and
// the entries of its log are described once they no longer change.
import { describe, storeChat, storeSides } from '../shared/recovery.js';
import { partText, askEvents } from './turn.js';
import { sides } from './sessions.js';

const SNAPSHOT_DELAY_MS = 1000;

// Ended turns and plain lines no longer change: their descriptions are kept.
const entryCache = new WeakMap();
export function entryText(element, live) {
  if (!live && entryCache.has(element)) return entryCache.get(element);
  const text = JSON.stringify(describe(element, {
    textOf: (node) => (partText.has(node) ? partText.get(node) : undefined),
    askOf: (node) => askEvents.get(node),
  }));
  const settled = !live && !element.matches('.ask') && !element.querySelector('.ask, .pending');
  if (settled) entryCache.set(element, text);
  return text;
}

let snapshotTimer = 0;
const snapshotDue = new Set();
export function scheduleSnapshot(chat) {
  snapshotDue.add(chat);
  if (!snapshotTimer) snapshotTimer = setTimeout(writeSnapshots, SNAPSHOT_DELAY_MS);
}
function writeSnapshots() {
  snapshotTimer = 0;
  const shown = {};
  for (const [name, side] of sides) shown[name] = side.chat.id;
  const keep = Object.values(shown);
  for (const chat of snapshotDue) {
    if (!keep.includes(chat.id) || !chat.log.firstChild) continue;
    const { meta, history, entries } = chat.snapshot();
    storeChat(meta, history, entries, keep);
  }
  snapshotDue.clear();
  storeSides(shown);
}

