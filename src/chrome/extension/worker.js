// The extension's service worker: the native-messaging port to the application, one tab per
// chat, and the actions the application asks for. Only the application (through its host) and
// this extension's own side panel are heard; pages have no way in.
import {DEVICES, TABLETS} from "./devices.js";

const HOST = "com.brindlemarsh.chrome";
const RECONNECT_MS = 2000;
const ANSWER_LIMIT_MS = 40000;
const LOAD_LIMIT_MS = 30000;
const SETTLE_MS = 150;
const PANEL_LIMIT = 1048576;
const PANEL_PATH = "/panel.html";

let port = null;
let appConnected = false;
const inFlight = new Set();     // ids of requests received and not yet answered
const tabsBySession = new Map();
const sessionByTab = new Map();
const opening = new Map();      // session -> the window being made for it
const captions = new Map();     // session -> last caption
const attached = new Set();     // tabs with the debugger attached
const attaching = new Map();    // tab -> the attach under way
const dialogs = new Map();      // tab -> the JavaScript dialog it shows
const problems = new Map();     // tab -> console errors and failed requests since the last open
const checking = new Set();     // tabs whose problems are being collected

// ---- the link -------------------------------------------------------------------------------

function setBadge(on) {
  chrome.action.setBadgeText({text: on ? "ON" : "OFF"}).catch(() => {});
  chrome.action.setBadgeBackgroundColor({color: on ? "#15803d" : "#6b7280"}).catch(() => {});
}

function toPanel(message) {
  chrome.runtime.sendMessage({brind: "worker", ...message}).catch(() => {});
}

function linkState() {
  return {link: appConnected ? "on" : "off", captions: Object.fromEntries(captions)};
}

function connect() {
  try {
    port = chrome.runtime.connectNative(HOST);
  } catch (e) {
    port = null;
    setTimeout(connect, RECONNECT_MS);
    return;
  }
  port.onMessage.addListener(onAppMessage);
  port.onDisconnect.addListener(() => {
    port = null;
    appConnected = false;
    inFlight.clear();
    setBadge(false);
    toPanel({state: linkState()});
    setTimeout(connect, RECONNECT_MS);
  });
}

function send(message) {
  if (port) {
    try { port.postMessage(message); } catch (e) { /* the port went away; the reconnect follows */ }
  }
}

// Answers request `id` once; an id that was never received, or is answered already, sends nothing.
function answer(id, body) {
  if (!inFlight.delete(id)) return;
  send({id, ...body});
}

function onAppMessage(message) {
  if (!message || typeof message !== "object") return;
  if (message.event === "app" && typeof message.connected === "boolean") {
    appConnected = message.connected;
    setBadge(appConnected);
    toPanel({state: linkState()});
    return;
  }
  if ("panel" in message && Object.keys(message).length === 1) {
    toPanel({panel: message.panel});
    return;
  }
  if ((typeof message.id === "number" || typeof message.id === "string") && typeof message.action === "string") {
    if (inFlight.has(message.id)) return;
    inFlight.add(message.id);
    serve(message);
  }
}

async function serve(request) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the extension gave up on "${request.action}" after 40 s`)),
      ANSWER_LIMIT_MS);
  });
  try {
    const result = await Promise.race([run(request), limit]);
    answer(request.id, {ok: true, result: result === undefined ? null : result});
  } catch (e) {
    answer(request.id, {ok: false, error: String(e && e.message ? e.message : e)});
  } finally {
    clearTimeout(timer);
  }
}

// ---- the side panel ---------------------------------------------------------------------------

// Runtime messages count only from this extension's own side panel: our id, no tab, our origin.
function fromOwnPanel(sender) {
  if (sender.id !== chrome.runtime.id || sender.tab) return false;
  const origin = `chrome-extension://${chrome.runtime.id}`;
  if (sender.origin !== undefined && sender.origin !== origin) return false;
  return typeof sender.url === "string" && sender.url.startsWith(origin + PANEL_PATH);
}

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (!fromOwnPanel(sender) || !message || typeof message !== "object") return false;
  if (message.ask === "state") {
    reply(linkState());
    return false;
  }
  if ("panel" in message) {
    let size = 0;
    try { size = JSON.stringify({panel: message.panel}).length; } catch (e) { return false; }
    if (size <= PANEL_LIMIT) send({panel: message.panel});
  }
  return false;
});

// ---- tabs -------------------------------------------------------------------------------------

async function restoreTabs() {
  const stored = await chrome.storage.session.get("tabs").catch(() => ({}));
  for (const [session, tabId] of Object.entries(stored.tabs || {})) {
    tabsBySession.set(session, tabId);
    sessionByTab.set(tabId, session);
  }
}

function storeTabs() {
  chrome.storage.session.set({tabs: Object.fromEntries(tabsBySession)}).catch(() => {});
}

// Each chat tab as its latest event (or a read that no event overtook) showed it, so that a
// read-only action on a tab that has finished loading needs no round trip to learn its tab.
// Whatever fails on a tab taken from here runs again on the tab read afresh (see `run`).
const lastSeen = new Map();     // chat tab -> that tab object
const tabEvents = new Map();    // chat tab -> how many events it has had

function tabChanged(tabId) {
  tabEvents.set(tabId, (tabEvents.get(tabId) || 0) + 1);
  lastSeen.delete(tabId);
}

chrome.tabs.onUpdated.addListener((tabId, change, tab) => {
  if (!sessionByTab.has(tabId)) return;
  tabChanged(tabId);
  lastSeen.set(tabId, tab);
});

chrome.tabs.onReplaced.addListener((added, removed) => {
  if (sessionByTab.has(removed)) tabChanged(removed);
});

// The tab read now; kept for later requests unless an event came while it was read.
async function readTab(tabId) {
  const events = tabEvents.get(tabId) || 0;
  const tab = await chrome.tabs.get(tabId);
  if (sessionByTab.has(tabId) && (tabEvents.get(tabId) || 0) === events) lastSeen.set(tabId, tab);
  return tab;
}

// The chat tab as last seen, when it had finished loading then; a tab that is loading, or
// navigating anywhere, is read afresh.
function settledTab(tabId) {
  const tab = lastSeen.get(tabId);
  return tab && tab.status === "complete" && !tab.pendingUrl && !tab.discarded ? tab : undefined;
}

// Whether two reads of a tab show the same page in the same state, as the checks see it.
function sameTab(a, b) {
  return a.id === b.id && a.url === b.url && a.pendingUrl === b.pendingUrl && a.status === b.status &&
    a.discarded === b.discarded;
}

chrome.tabs.onRemoved.addListener((tabId) => {
  const session = sessionByTab.get(tabId);
  lastSeen.delete(tabId);
  tabEvents.delete(tabId);
  sessionByTab.delete(tabId);
  attached.delete(tabId);
  dialogs.delete(tabId);
  problems.delete(tabId);
  checking.delete(tabId);
  if (session !== undefined && tabsBySession.get(session) === tabId) {
    tabsBySession.delete(session);
    storeTabs();
  }
});

// The chat's tab; a chat without one, or whose tab was closed, gets a new window.
async function tabFor(session) {
  const known = tabsBySession.get(session);
  if (known !== undefined) {
    try {
      return await readTab(known);
    } catch (e) {
      tabsBySession.delete(session);
      sessionByTab.delete(known);
    }
  }
  // Two requests of a new chat that arrive together share one new window.
  if (!opening.has(session)) {
    opening.set(session, chrome.windows.create({url: "about:blank", focused: false}).then((win) => {
      const tab = win.tabs[0];
      tabsBySession.set(session, tab.id);
      sessionByTab.set(tab.id, session);
      storeTabs();
      return tab;
    }).finally(() => opening.delete(session)));
  }
  return opening.get(session);
}

// ---- the debugger -----------------------------------------------------------------------------

function addProblem(tabId, text) {
  if (!checking.has(tabId)) return;
  const list = problems.get(tabId) || [];
  if (list.length < 50) list.push(text);
  problems.set(tabId, list);
}

chrome.debugger.onEvent.addListener((source, method, params) => {
  const tabId = source.tabId;
  if (tabId === undefined) return;
  switch (method) {
    case "Page.javascriptDialogOpening":
      dialogs.set(tabId, {kind: params.type, message: params.message || ""});
      break;
    case "Page.javascriptDialogClosed":
      dialogs.delete(tabId);
      break;
    case "Runtime.exceptionThrown":
      addProblem(tabId, "error: " + (params.exceptionDetails?.exception?.description ||
        params.exceptionDetails?.text || "an exception"));
      break;
    case "Runtime.consoleAPICalled":
      if (params.type === "error")
        addProblem(tabId, "console error: " + (params.args || []).map((a) => a.value ?? a.description ?? "").join(" "));
      break;
    case "Network.loadingFailed":
      if (!params.canceled) addProblem(tabId, `request failed: ${params.errorText}`);
      break;
    case "Network.responseReceived":
      if (params.response && params.response.status >= 400)
        addProblem(tabId, `HTTP ${params.response.status}: ${params.response.url}`);
      break;
  }
});

chrome.debugger.onDetach.addListener((source) => {
  attached.delete(source.tabId);
  dialogs.delete(source.tabId);
});

// Attaches the debugger to the tab once: calls made together all wait for the one attach.
function attach(tabId) {
  if (attaching.has(tabId)) return attaching.get(tabId);
  if (attached.has(tabId)) return Promise.resolve();
  const done = (async () => {
    try {
      await chrome.debugger.attach({tabId}, "1.3");
    } catch (e) {
      if (!String(e.message || e).includes("Another debugger")) throw e;
    }
    attached.add(tabId);
    await chrome.debugger.sendCommand({tabId}, "Page.enable");
  })().finally(() => attaching.delete(tabId));
  attaching.set(tabId, done);
  return done;
}

async function cdp(tabId, method, params = {}) {
  await attach(tabId);
  return chrome.debugger.sendCommand({tabId}, method, params);
}

// ---- the page ---------------------------------------------------------------------------------

const GALLERY_TEXT = "The extensions gallery cannot be scripted.";

function isGallery(url) {
  try {
    const u = new URL(url);
    return u.hostname === "chromewebstore.google.com" ||
      (u.hostname === "chrome.google.com" && u.pathname.startsWith("/webstore"));
  } catch (e) {
    return false;
  }
}

// A navigation that replaced the document while a script was on its way.
function documentWentAway(e) {
  return /Frame with ID \d+ was removed|The frame was removed|No frame with id|document was unloaded/i.test(String(e?.message || e));
}

// Calls one function of the page agent in the tab's top document, in the isolated world.
// `tab` is the tab as this request has just read it, when it has; else it is read here.
async function inPage(tabId, name, args = {}, tab = undefined) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await inPageOnce(tabId, name, args, tab);
    } catch (e) {
      if (attempt >= 3 || !documentWentAway(e)) throw e;
      tab = await settled(tabId);
    }
  }
}

function callAgent(tabId, name, args) {
  return chrome.scripting.executeScript({
    target: {tabId},
    world: "ISOLATED",
    func: (fn, a) => {
      if (!globalThis.__brindPage) return {missing: true};
      try {
        return {ok: true, value: globalThis.__brindPage[fn](a)};
      } catch (e) {
        return {ok: false, error: String(e && e.message ? e.message : e)};
      }
    },
    args: [name, args],
  });
}

async function inPageOnce(tabId, name, args, known) {
  const tab = known || await readTab(tabId);
  if (isGallery(tab.url || tab.pendingUrl || "")) throw new Error(GALLERY_TEXT);
  // The agent stays in the document's isolated world until it navigates: inject it only then.
  let [frame] = await callAgent(tabId, name, args);
  if (frame && frame.result && frame.result.missing) {
    await chrome.scripting.executeScript({target: {tabId}, files: ["page_agent.js"], world: "ISOLATED"});
    [frame] = await callAgent(tabId, name, args);
  }
  if (!frame || !frame.result || frame.result.missing) throw new Error("the page did not answer");
  if (!frame.result.ok) throw new Error(frame.result.error);
  return frame.result.value;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until the tab has finished loading (or the load limit passes).
async function settled(tabId) {
  await sleep(SETTLE_MS);
  const until = Date.now() + LOAD_LIMIT_MS;
  while (Date.now() < until) {
    const tab = await readTab(tabId);
    if (tab.status === "complete" || dialogs.has(tabId)) return tab;
    await sleep(50);
  }
  return readTab(tabId);
}

// A fresh tab: nothing to read, and extensions may not script it.
function isBlank(tab) {
  return !tab.url || tab.url === "about:blank";
}

async function snapshot(tabId, args = {}, known = undefined) {
  const tab = known || await readTab(tabId);
  const dialog = dialogs.get(tabId);
  let page;
  if (dialog) {
    // A JavaScript dialog blocks the page's scripts: only the dialog can be reported.
    page = {url: tab.url, title: tab.title || "", elements: [], dialog};
  } else if (isBlank(tab)) {
    page = {url: "about:blank", title: "", elements: [], dialog: null};
  } else {
    page = await inPage(tabId, "snapshot", args, tab);
  }
  page.problems = problems.get(tabId) || [];
  return page;
}

async function withPage(tabId, extra = {}) {
  const tab = await settled(tabId);
  const page = await snapshot(tabId, {}, tab);
  return {...extra, url: page.url || tab.url, page};
}

// Only http(s) pages and about:blank are opened; a bare address is taken as https.
function openable(raw) {
  const url = String(raw ?? "").trim();
  if (/^about:blank$/i.test(url)) return "about:blank";
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(url);
  const bare = !scheme || (!url.includes("://") && /^[^/]+:\d+(\/|$)/.test(url));
  const full = bare ? "https://" + url : url;
  let parsed;
  try { parsed = new URL(full); } catch (e) { parsed = null; }
  if (parsed && (parsed.protocol === "http:" || parsed.protocol === "https:")) return parsed.href;
  if (/^(chrome|chrome-extension|chrome-untrusted|chrome-search|devtools|edge|view-source):/i.test(url))
    throw new Error(`Cannot access a chrome:// URL: the extension opens only http and https pages and about:blank`);
  throw new Error(`the extension opens only http and https pages and about:blank, not "${url}"`);
}

function uaFor(device, probe) {
  const tablet = TABLETS.has(device.id);
  if (device.platform === "ios") {
    const part = tablet ? "iPad; CPU OS 18_5 like Mac OS X" : "iPhone; CPU iPhone OS 18_5 like Mac OS X";
    return {userAgent: `Mozilla/5.0 (${part}) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.5 Mobile/15E148 Safari/604.1`,
      platform: tablet ? "iPad" : "iPhone"};
  }
  const version = (/Chrome\/([\d.]+)/.exec(probe.ua || "") || [])[1] || "124.0.0.0";
  return {userAgent: `Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${version}` +
    (tablet ? "" : " Mobile") + " Safari/537.36", platform: "Android"};
}

async function applyDevice(tabId, name) {
  const wanted = String(name || "desktop").trim().toLowerCase();
  const device = DEVICES.find((d) => d.id === wanted);
  if (!device) throw new Error(`unknown device view: ${name}`);
  if (!device.mobile) {
    await cdp(tabId, "Emulation.clearDeviceMetricsOverride");
    await cdp(tabId, "Emulation.setUserAgentOverride", {userAgent: "", platform: ""});
    await cdp(tabId, "Emulation.setTouchEmulationEnabled", {enabled: false});
    return device.id;
  }
  const probe = (await cdp(tabId, "Runtime.evaluate",
    {expression: "({ua: navigator.userAgent, dpr: window.devicePixelRatio})", returnByValue: true})).result.value || {};
  const dpr = probe.dpr >= 0.5 && probe.dpr <= 8 ? probe.dpr : 1;
  await cdp(tabId, "Emulation.setDeviceMetricsOverride",
    {width: device.width, height: device.height, deviceScaleFactor: dpr, mobile: true});
  await cdp(tabId, "Emulation.setUserAgentOverride", uaFor(device, probe));
  await cdp(tabId, "Emulation.setTouchEmulationEnabled", {enabled: true, maxTouchPoints: 5});
  return device.id;
}

async function navigate(tabId, url) {
  await chrome.tabs.update(tabId, {url});
  return settled(tabId);
}

// ---- input through the debugger ---------------------------------------------------------------

const KEYS = {
  enter: {key: "Enter", code: "Enter", keyCode: 13, text: "\r"},
  tab: {key: "Tab", code: "Tab", keyCode: 9},
  escape: {key: "Escape", code: "Escape", keyCode: 27},
  esc: {key: "Escape", code: "Escape", keyCode: 27},
  backspace: {key: "Backspace", code: "Backspace", keyCode: 8},
  delete: {key: "Delete", code: "Delete", keyCode: 46},
  space: {key: " ", code: "Space", keyCode: 32, text: " "},
  " ": {key: " ", code: "Space", keyCode: 32, text: " "},
  arrowup: {key: "ArrowUp", code: "ArrowUp", keyCode: 38},
  arrowdown: {key: "ArrowDown", code: "ArrowDown", keyCode: 40},
  arrowleft: {key: "ArrowLeft", code: "ArrowLeft", keyCode: 37},
  arrowright: {key: "ArrowRight", code: "ArrowRight", keyCode: 39},
  home: {key: "Home", code: "Home", keyCode: 36},
  end: {key: "End", code: "End", keyCode: 35},
  pageup: {key: "PageUp", code: "PageUp", keyCode: 33},
  pagedown: {key: "PageDown", code: "PageDown", keyCode: 34},
};
const MODIFIERS = {alt: 1, ctrl: 2, control: 2, meta: 4, cmd: 4, shift: 8};

function parseKey(combo) {
  const parts = String(combo || "").split("+").map((p) => p.trim()).filter((p, i, all) => p || i === all.length - 1);
  let modifiers = 0;
  for (const part of parts.slice(0, -1)) modifiers |= MODIFIERS[part.toLowerCase()] || 0;
  const last = parts.length ? parts[parts.length - 1] : "";
  const name = last === " " ? " " : last.toLowerCase();
  let key = KEYS[name];
  if (!key && last.length === 1) {
    const upper = last.toUpperCase();
    key = {key: last, code: /[a-z]/i.test(last) ? "Key" + upper : "", keyCode: upper.charCodeAt(0), text: last};
  }
  if (!key) throw new Error(`unknown key "${combo}"`);
  return {...key, modifiers};
}

async function pressKey(tabId, combo) {
  const k = parseKey(combo);
  const base = {key: k.key, code: k.code, windowsVirtualKeyCode: k.keyCode, modifiers: k.modifiers};
  await untilDialog(tabId, cdp(tabId, "Input.dispatchKeyEvent", {type: k.text && !k.modifiers ? "keyDown" : "rawKeyDown",
    ...base, ...(k.text && !k.modifiers ? {text: k.text} : {})}));
  if (!dialogs.has(tabId)) await cdp(tabId, "Input.dispatchKeyEvent", {type: "keyUp", ...base});
}

// Waits for an input call, or until the page shows a JavaScript dialog, which holds the call
// until the dialog is answered.
async function untilDialog(tabId, promise) {
  let done = false;
  promise.then(() => { done = true; }, () => { done = true; });
  while (!done && !dialogs.has(tabId)) await sleep(20);
  if (done) await promise;
}

async function mouse(tabId, type, x, y, extra = {}) {
  await untilDialog(tabId, cdp(tabId, "Input.dispatchMouseEvent", {type, x, y, button: "left", clickCount: 1, ...extra}));
}

// ---- actions ----------------------------------------------------------------------------------

async function run(request) {
  const session = typeof request.session === "string" ? request.session : "";
  const args = request.args && typeof request.args === "object" ? request.args : {};
  const action = ACTIONS[request.action];
  if (!action || !Object.hasOwn(ACTIONS, request.action)) throw new Error(`Chrome cannot "${request.action}"`);
  // A caption needs no tab of its own: a chat that never opened one only shows it in the panel.
  if (request.action === "caption" && !tabsBySession.has(session)) return action(null, args, session);
  // A look that only reads the page starts on the chat's known tab while that tab is checked;
  // it gives undefined when it found nothing its action can use as it is.
  const known = tabsBySession.get(session);
  let look = known !== undefined && Object.hasOwn(LOOKS, request.action) ?
    LOOKS[request.action](known).catch(() => undefined) : undefined;
  // An action that only reads takes a settled tab as its events left it, and the same checks
  // run on it. Should it fail there, and the tab read now is no longer that one (it closed or
  // navigated before its event came), the action runs again on the tab as it stands now, as
  // every other action does.
  const seen = known !== undefined && READ_ONLY.has(request.action) ? settledTab(known) : undefined;
  if (seen) {
    try {
      return await action(seen.id, args, session, seen, look);
    } catch (e) {
      const now = await readTab(seen.id).catch(() => undefined);
      if (now && sameTab(now, seen)) throw e;
      look = undefined;
    }
  }
  // The tab as it stands now: the actions that read it first take this one.
  const tab = await tabFor(session);
  return action(tab.id, args, session, tab, tab.id === known ? look : undefined);
}

// The actions that change nothing in the page, and so may run a second time.
const READ_ONLY = new Set(["text", "read", "screenshot"]);

// The scale and the picture of the tab, asked for together.
async function shoot(tabId) {
  const [metrics, shot] = await Promise.all([
    cdp(tabId, "Runtime.evaluate", {expression: "window.devicePixelRatio", returnByValue: true}),
    cdp(tabId, "Page.captureScreenshot", {format: "jpeg", quality: 80}),
  ]);
  return {scale: metrics.result.value || 1, png: shot.data};
}

// Reads that change nothing, started before the chat's tab is known to be there: each gives
// what its action takes from the page, and the action still checks the tab first. (A picture
// gains nothing: its capture takes far longer than the check, and a settled tab needs none.)
const LOOKS = {
  async text(tabId) {
    // A dialog holds the page's scripts until it is answered.
    if (dialogs.has(tabId)) return undefined;
    const [frame] = await callAgent(tabId, "text", {});
    return frame && frame.result && frame.result.ok ? frame.result.value : undefined;
  },
};

const ACTIONS = {
  async open(tabId, args) {
    const extra = {};
    if (args.check === true) {
      checking.add(tabId);
      problems.set(tabId, []);
      await cdp(tabId, "Runtime.enable");
      await cdp(tabId, "Log.enable");
      await cdp(tabId, "Network.enable");
      extra.checking = true;
    } else {
      checking.delete(tabId);
      problems.delete(tabId);
    }
    if (args.device !== undefined) extra.device = await applyDevice(tabId, args.device);
    const raw = String(args.url ?? "").trim();
    if (raw) {
      const url = openable(raw);
      if (isGallery(url)) throw new Error(GALLERY_TEXT);
      await navigate(tabId, url);
    }
    return withPage(tabId, extra);
  },

  async read(tabId, args, session, tab) {
    const page = await snapshot(tabId, {max: args.max}, tab);
    return {url: page.url, page};
  },

  async text(tabId, args, session, tab, look) {
    if (dialogs.has(tabId) || isBlank(tab)) return {text: "", truncated: false, url: tab.url || "about:blank"};
    if (isGallery(tab.url || tab.pendingUrl || "")) throw new Error(GALLERY_TEXT);
    return (await look) ?? inPage(tabId, "text", {}, tab);
  },

  async click(tabId, args) {
    const at = await inPage(tabId, "point", args);
    await mouse(tabId, "mouseMoved", at.x, at.y, {button: "none", clickCount: 0});
    await mouse(tabId, "mousePressed", at.x, at.y);
    await mouse(tabId, "mouseReleased", at.x, at.y);
    return withPage(tabId);
  },

  async hover(tabId, args) {
    const at = await inPage(tabId, "point", args);
    await mouse(tabId, "mouseMoved", at.x, at.y, {button: "none", clickCount: 0});
    return withPage(tabId);
  },

  async press(tabId, args) {
    const dialog = dialogs.get(tabId);
    if (dialog) {
      const k = parseKey(args.key);
      if (k.key !== "Enter" && k.key !== "Escape") throw new Error("the page shows a dialog: press Enter or Escape");
      await cdp(tabId, "Page.handleJavaScriptDialog", {accept: k.key === "Enter", ...(dialog.kind === "prompt" &&
        typeof args.text === "string" ? {promptText: args.text} : {})});
      return withPage(tabId);
    }
    if (args.ref || args.selector) await inPage(tabId, "focus", args);
    await pressKey(tabId, args.key);
    return withPage(tabId);
  },

  async type(tabId, args) {
    if (typeof args.text !== "string") throw new Error("say what to type in `text`");
    if (args.ref || args.selector || Number.isFinite(args.x)) {
      const at = await inPage(tabId, "point", args);
      await mouse(tabId, "mousePressed", at.x, at.y);
      await mouse(tabId, "mouseReleased", at.x, at.y);
      if (args.clear) await inPage(tabId, "focus", {...args, clear: true});
    }
    await cdp(tabId, "Input.insertText", {text: args.text});
    if (args.submit === true) await pressKey(tabId, "Enter");
    return withPage(tabId);
  },

  async drag(tabId, args) {
    const from = await inPage(tabId, "point", args.from && typeof args.from === "object" ? args.from : args);
    const to = await inPage(tabId, "point", args.to && typeof args.to === "object" ? args.to : {x: args.toX, y: args.toY});
    await mouse(tabId, "mouseMoved", from.x, from.y, {button: "none", clickCount: 0});
    await mouse(tabId, "mousePressed", from.x, from.y);
    const steps = 8;
    for (let i = 1; i <= steps; i++) {
      await mouse(tabId, "mouseMoved", from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps,
        {buttons: 1});
    }
    await mouse(tabId, "mouseReleased", to.x, to.y);
    return withPage(tabId);
  },

  async scroll(tabId, args) {
    const done = await inPage(tabId, "scroll", args);
    const extra = done.scrolledTo ? {scrolledTo: done.scrolledTo} : {};
    return withPage(tabId, extra);
  },

  async upload(tabId, args) {
    const files = Array.isArray(args.files) ? args.files.filter((f) => typeof f === "string") : [];
    if (!files.length || files.some((f) => !f.startsWith("/"))) throw new Error("upload takes absolute file paths in `files`");
    const {selector} = await inPage(tabId, "markFileInput", args);
    try {
      const {root} = await cdp(tabId, "DOM.getDocument", {depth: 0});
      const {nodeId} = await cdp(tabId, "DOM.querySelector", {nodeId: root.nodeId, selector});
      if (!nodeId) throw new Error("the file input went away");
      await cdp(tabId, "DOM.setFileInputFiles", {files, nodeId});
    } finally {
      await inPage(tabId, "unmark").catch(() => {});
    }
    return withPage(tabId);
  },

  async screenshot(tabId, args, session, tab) {
    const {png, scale} = await shoot(tabId);
    return {png, scale, url: tab.url};
  },

  async describe(tabId, args) {
    if (dialogs.has(tabId)) {
      const d = dialogs.get(tabId);
      return {tag: "dialog", label: d.message, dialog: true, submits: false, search: false, editable: false,
        inForm: false, typed: false, submitLabel: ""};
    }
    return inPage(tabId, "describe", args);
  },

  async caption(tabId, args, session) {
    const text = typeof args.text === "string" ? args.text : "";
    captions.set(session, text);
    toPanel({state: linkState()});
    if (tabId !== null) await inPage(tabId, "caption", {text}).catch(() => {});
    return {shown: true};
  },
};

// ---- start ------------------------------------------------------------------------------------

chrome.sidePanel.setPanelBehavior({openPanelOnActionClick: true}).catch(() => {});
setBadge(false);
restoreTabs().finally(connect);
