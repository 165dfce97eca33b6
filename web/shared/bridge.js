// The page's side of the command channel: invoke(name, args) -> Promise, and listen(name,
// handler) for events the back end emits. Also reachable as window.__brind.
//
// A call is posted as the JSON text {"cmd": name, "args": {...}} (raw bytes as
// {"cmd": name, "raw": base64}); the back end answers with the JSON text
// {"ok": true, "value": ...} or {"ok": false, "error": text}, and a failed call rejects
// with exactly that text.

const CHANNEL = 'brind';
const REFUSED = 'this page may not run commands';

const listeners = new Map(); // event name -> Set of handlers

function channel() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  return handlers ? handlers[CHANNEL] : undefined;
}

function toBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

export function invoke(cmd, args) {
  const ch = channel();
  if (!ch) return Promise.reject(REFUSED);
  let message;
  try {
    if (args instanceof ArrayBuffer) {
      message = JSON.stringify({ cmd, raw: toBase64(new Uint8Array(args)) });
    } else if (ArrayBuffer.isView(args)) {
      message = JSON.stringify({ cmd, raw: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
    } else {
      message = JSON.stringify({ cmd, args: args === undefined || args === null ? {} : args });
    }
  } catch (e) {
    return Promise.reject(`invalid args for command ${cmd}: ${errorText(e)}`);
  }
  return ch.postMessage(message).then(
    (text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    },
    (e) => {
      throw errorText(e);
    });
}

// Calls handler({event, payload}) for every event of that name; returns the unlisten function.
export function listen(event, handler) {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const entry = (e) => handler(e);
  set.add(entry);
  return () => {
    set.delete(entry);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

// Called by the back end for each event, in the order they were emitted.
function emit(event, payload) {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler({ event, payload });
    } catch (e) {
      console.error(`listener of ${event} failed:`, e);
    }
  }
}

if (!window.__brind) {
  Object.defineProperty(window, '__brind', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false,
    configurable: false,
  });
}
