// The chats and sides of the page: which chat each session id names, which view each side
// shows, which side is on screen, and the one clock that ticks every running turn.
import { pageView, pageViewChanged } from '../shared/view_state.js';
import { turnTimings } from './turn.js';

export const chats = new Map();  // session id -> Chat
export const sides = new Map();  // 'chat' | 'code' -> SideView
let shown = null;

// The chat on screen, else the chat side's: where an event without a chat of its own goes.
export function visibleChat() {
  const side = sides.get(shown) || sides.get('chat');
  return side ? side.chat : null;
}

function anyRunning() {
  for (const c of chats.values()) if (c.running) return true;
  return false;
}

export function syncPageView() {
  const side = sides.get(shown);
  const chat = side ? side.chat.id : null;
  const code = sides.get('code');
  const project = code && code.project ? code.project : null;
  const moved = chat !== pageView.chat || project !== pageView.project;
  pageView.chat = chat;
  pageView.project = project;
  pageView.running = anyRunning();
  if (moved) pageViewChanged();
  runningShown(pageView.running, !!(side && side.chat.running));
}

// Hears, at each change, whether a turn runs anywhere and whether the screen shown has its
// own Stop for it.
let runningShown = () => {};
export function onRunningShown(f) {
  runningShown = f;
}

// Stops every running turn (the Stop that stays in reach on every screen).
export function stopAll() {
  for (const c of chats.values()) if (c.running) c.stop();
}

// One clock for every running turn.
let ticker = 0;
export function startTicking() {
  if (ticker) return;
  ticker = setInterval(() => {
    let any = false;
    for (const c of chats.values()) {
      if (c.turn && !c.turn.ended) {
        c.turn.tick();
        any = true;
      }
    }
    if (!any) {
      clearInterval(ticker);
      ticker = 0;
    }
  }, turnTimings.tickMs);
}

let sideChanged = () => {};
export function onShowSide(f) {
  sideChanged = f;
}
export function showSide(side) {
  shown = side;
  sideChanged(side);
  syncPageView();
}

