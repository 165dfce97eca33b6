// The chats and sides of the page: which chat each session id names, which view each side
// shows, which side is on screen, and the one clock that ticks every running turn.
import { pageView, pageViewChanged } from '../shared/view_state.js';
import { turnTimings } from './turn.js';

// The sides' views by name ('chat' | 'code' -> SideView). A side registered with `later` is
// built by the first lookup of it (get), so every caller finds it whole whenever it asks;
// `has` counts it already, `built` looks without building, and iterating visits the sides
// built so far.
class SideViews extends Map {
  #pending = new Map();  // name -> builds the side and sets it here

  later(name, build) {
    this.#pending.set(name, build);
  }

  get(name) {
    const build = this.#pending.get(name);
    if (build) {
      this.#pending.delete(name);  // a lookup while it is being built finds nothing, as before it existed
      build();
    }
    return super.get(name);
  }

  has(name) {
    return super.has(name) || this.#pending.has(name);
  }

  built(name) {
    return super.get(name);
  }

  // Builds every side still waiting.
  buildAll() {
    for (const name of [...this.#pending.keys()]) this.get(name);
  }
}

export const chats = new Map();  // session id -> Chat
export const sides = new SideViews();
let shown = null;

// The chat on screen, else the chat side's: where an event without a chat of its own goes.
export function visibleChat() {
  const side = sides.built(shown) || sides.built('chat');
  return side ? side.chat : null;
}

function anyRunning() {
  for (const c of chats.values()) if (c.running) return true;
  return false;
}

export function syncPageView() {
  const side = sides.built(shown);
  const chat = side ? side.chat.id : null;
  const code = sides.built('code');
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
  sides.get(side);  // a side waiting to be built is built before it shows
  sideChanged(side);
  syncPageView();
}

