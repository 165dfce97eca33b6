// Runs in the extension's isolated world of the chat's tab, injected by the worker through
// scripting.executeScript. It listens to nothing the page sends: the worker calls its functions
// directly and takes their return values. Element references live here, in this document's
// isolated world, so they last until the page navigates.
(() => {
  if (globalThis.__brindPage) return;

  const TEXT_LIMIT = 100000;
  const DEFAULT_MAX = 300;
  const CAPTION_TAG = "brind-caption";
  const INTERACTIVE = "a[href],button,input,select,textarea,summary,[role=button],[role=link],[role=checkbox]," +
    "[role=radio],[role=tab],[role=menuitem],[role=option],[role=switch],[role=textbox],[role=combobox]," +
    "[role=searchbox],[contenteditable=''],[contenteditable=true],[tabindex]:not([tabindex='-1'])";

  let nextRef = 1;
  const refOf = new WeakMap();
  const byRef = new Map();

  function refFor(el) {
    let ref = refOf.get(el);
    if (!ref) {
      ref = "e" + nextRef++;
      refOf.set(el, ref);
      byRef.set(ref, new WeakRef(el));
    }
    return ref;
  }

  function clean(text, limit = 120) {
    const t = String(text || "").replace(/\s+/g, " ").trim();
    return t.length > limit ? t.slice(0, limit - 1) + "…" : t;
  }

  // The documents and shadow roots to search: the top document, open shadow roots and
  // same-origin frames (a cross-origin frame's document is out of reach and skipped).
  function* roots(root = document, depth = 0) {
    yield root;
    if (depth > 8) return;
    const all = root.querySelectorAll("*");
    for (const el of all) {
      if (el.shadowRoot) yield* roots(el.shadowRoot, depth + 1);
      if (el.tagName === "IFRAME" || el.tagName === "FRAME") {
        let doc = null;
        try { doc = el.contentDocument; } catch (e) { doc = null; }
        if (doc && doc.documentElement) yield* roots(doc, depth + 1);
      }
    }
  }

  function queryAll(selector) {
    const out = [];
    for (const root of roots()) {
      try { out.push(...root.querySelectorAll(selector)); } catch (e) { throw new Error(`bad selector "${selector}"`); }
    }
    return out;
  }

  function visible(el) {
    if (el.closest && el.closest(CAPTION_TAG)) return false;
    const rect = el.getBoundingClientRect();
    if (rect.width <= 0 && rect.height <= 0) return false;
    const style = el.ownerDocument.defaultView.getComputedStyle(el);
    return style.visibility !== "hidden" && style.display !== "none";
  }

  function labelOf(el) {
    const aria = el.getAttribute && el.getAttribute("aria-label");
    if (aria) return clean(aria);
    const by = el.getAttribute && el.getAttribute("aria-labelledby");
    if (by) {
      const text = by.split(/\s+/).map((id) => el.ownerDocument.getElementById(id)?.textContent || "").join(" ");
      if (clean(text)) return clean(text);
    }
    if (el.labels && el.labels.length) return clean(el.labels[0].textContent);
    const tag = el.tagName.toLowerCase();
    if (tag === "input" && ["submit", "button", "reset"].includes((el.type || "").toLowerCase())) return clean(el.value);
    if (tag === "img") return clean(el.alt);
    const text = clean(el.innerText || el.textContent);
    if (text) return text;
    return clean(el.getAttribute("placeholder") || el.getAttribute("title") || el.getAttribute("alt") || "");
  }

  function record(el) {
    const tag = el.tagName.toLowerCase();
    const out = {ref: refFor(el), tag, name: labelOf(el)};
    const role = el.getAttribute("role");
    if (role) out.role = role;
    if (tag === "input") out.type = (el.type || "text").toLowerCase();
    if ((tag === "input" || tag === "textarea" || tag === "select") && el.type !== "password" && el.value)
      out.value = clean(el.value, 200);
    if (tag === "a") out.href = el.href;
    if (el.checked) out.checked = true;
    if (el.disabled) out.disabled = true;
    if (el.ownerDocument !== document) out.frame = true;
    if (el.getRootNode() instanceof ShadowRoot) out.shadow = true;
    return out;
  }

  function pageDialog() {
    for (const el of queryAll("dialog[open],[role=dialog],[role=alertdialog]")) {
      if (!visible(el)) continue;
      if (el.tagName !== "DIALOG" && el.getAttribute("aria-modal") !== "true") continue;
      return {kind: "modal", label: labelOf(el)};
    }
    return null;
  }

  function snapshot(args) {
    const max = Number.isFinite(args?.max) && args.max > 0 ? Math.floor(args.max) : DEFAULT_MAX;
    const elements = [];
    let truncated = false;
    const seen = new Set();
    for (const el of queryAll(INTERACTIVE + ",h1,h2,h3")) {
      if (seen.has(el) || !visible(el)) continue;
      seen.add(el);
      if (elements.length >= max) { truncated = true; break; }
      elements.push(record(el));
    }
    const out = {url: location.href, title: document.title, elements, dialog: pageDialog()};
    if (truncated) out.truncated = true;
    return out;
  }

  function text() {
    const all = document.body ? document.body.innerText : "";
    const truncated = all.length > TEXT_LIMIT;
    return {text: truncated ? all.slice(0, TEXT_LIMIT) : all, truncated, url: location.href};
  }

  // The element a request aims at: `ref`, `selector`, `text` or the point `x`,`y`.
  function find(args) {
    if (args.ref !== undefined && args.ref !== null && args.ref !== "") {
      const el = byRef.get(String(args.ref))?.deref();
      if (!el || !el.isConnected) throw new Error(`ref ${args.ref} is gone: read the page again for fresh refs`);
      return el;
    }
    if (typeof args.selector === "string" && args.selector.trim()) {
      const el = queryAll(args.selector.trim()).find(visible) || queryAll(args.selector.trim())[0];
      if (!el) throw new Error(`nothing on the page matches "${args.selector}"`);
      return el;
    }
    if (typeof args.text === "string" && args.text.trim()) {
      const wanted = args.text.trim().toLowerCase();
      const candidates = queryAll(INTERACTIVE).filter(visible);
      const hit = candidates.find((el) => labelOf(el).toLowerCase() === wanted) ||
        candidates.find((el) => labelOf(el).toLowerCase().includes(wanted));
      if (hit) return hit;
      for (const el of queryAll("body *")) {
        if (!visible(el) || el.children.length) continue;
        if (clean(el.textContent, 10000).toLowerCase().includes(wanted)) return el;
      }
      throw new Error(`no text "${args.text}" on the page`);
    }
    if (Number.isFinite(args.x) && Number.isFinite(args.y)) {
      const el = document.elementFromPoint(args.x, args.y);
      if (!el) throw new Error(`nothing at ${args.x},${args.y}`);
      return el;
    }
    throw new Error("say which element: ref, selector, text or x and y");
  }

  // The element's centre in the top viewport's CSS pixels, after scrolling it into view.
  function point(args) {
    if (!args.ref && !args.selector && !args.text && Number.isFinite(args.x) && Number.isFinite(args.y))
      return {x: args.x, y: args.y};
    const el = find(args);
    el.scrollIntoView({block: "center", inline: "center"});
    const rect = el.getBoundingClientRect();
    let x = rect.left + rect.width / 2, y = rect.top + rect.height / 2;
    for (let win = el.ownerDocument.defaultView; win && win !== window; win = win.parent) {
      const frame = win.frameElement;
      if (!frame) break;
      const r = frame.getBoundingClientRect();
      x += r.left; y += r.top;
    }
    return {x, y, tag: el.tagName.toLowerCase()};
  }

  function focus(args) {
    const el = find(args);
    el.scrollIntoView({block: "center"});
    el.focus();
    if (args.clear && "value" in el) {
      el.value = "";
      el.dispatchEvent(new Event("input", {bubbles: true}));
    }
    return {tag: el.tagName.toLowerCase()};
  }

  function scroll(args) {
    const aimed = (typeof args.text === "string" && args.text.trim()) ||
      (typeof args.selector === "string" && args.selector.trim()) || args.ref;
    if (aimed) {
      const el = find(args);
      el.scrollIntoView({block: "center"});
      return {scrolledTo: {tag: el.tagName.toLowerCase(), text: labelOf(el)}, y: window.scrollY};
    }
    const dy = Number.isFinite(args.dy) ? args.dy : (args.direction === "up" ? -0.8 : 0.8) * window.innerHeight;
    const dx = Number.isFinite(args.dx) ? args.dx : 0;
    window.scrollBy(dx, dy);
    return {y: window.scrollY};
  }

  function formOf(el) {
    return el.form || el.closest("form");
  }

  function submitControlOf(form) {
    if (!form) return null;
    return form.querySelector("button:not([type]),button[type=submit],input[type=submit],input[type=image]");
  }

  function describe(args) {
    const el = find(args);
    const tag = el.tagName.toLowerCase();
    const type = (el.getAttribute("type") || "").toLowerCase();
    const form = formOf(el);
    const inForm = !!form;
    const editable = el.isContentEditable || tag === "textarea" ||
      (tag === "input" && !["button", "submit", "reset", "checkbox", "radio", "file", "image", "hidden", "range",
        "color"].includes(type));
    const submits = inForm && ((tag === "button" && (type === "" || type === "submit")) ||
      (tag === "input" && (type === "submit" || type === "image")));
    const search = type === "search" || el.getAttribute("role") === "searchbox" ||
      !!(form && (form.getAttribute("role") === "search" || form.closest("[role=search],search") ||
        form.querySelector("input[type=search]")));
    const typed = tag === "input" && editable;
    const submitControl = submitControlOf(form);
    return {
      tag,
      label: labelOf(el),
      dialog: !!pageDialog(),
      submits,
      search,
      editable,
      inForm,
      typed,
      submitLabel: submitControl ? labelOf(submitControl) : "",
    };
  }

  // Marks the file input for the debugger's file call; the mark is removed right after.
  function markFileInput(args) {
    const el = find(args);
    if (el.tagName !== "INPUT" || el.type !== "file") throw new Error("that element is not a file input");
    if (el.ownerDocument !== document || el.getRootNode() !== document)
      throw new Error("that file input sits in a frame or a shadow root, out of the extension's reach");
    const mark = "u" + Math.random().toString(36).slice(2);
    el.setAttribute("data-brind-upload", mark);
    return {selector: `[data-brind-upload="${mark}"]`};
  }

  function unmark() {
    for (const el of document.querySelectorAll("[data-brind-upload]")) el.removeAttribute("data-brind-upload");
    return {};
  }

  // A small label in the corner of the chat's tab, in a closed shadow root the page cannot read.
  function caption(args) {
    let host = document.querySelector(CAPTION_TAG);
    if (!host) {
      host = document.createElement(CAPTION_TAG);
      host.style.cssText = "position:fixed;top:8px;right:8px;z-index:2147483647;pointer-events:none";
      const shadow = host.attachShadow({mode: "closed"});
      const box = document.createElement("div");
      box.style.cssText = "font:13px system-ui,sans-serif;background:#1f2937;color:#fff;padding:6px 10px;" +
        "border-radius:6px;max-width:320px;box-shadow:0 2px 6px rgba(0,0,0,.3)";
      shadow.append(box);
      host.__box = box;
      (document.body || document.documentElement).append(host);
    }
    host.__box.textContent = clean(args.text, 200);
    return {shown: true};
  }

  function probe() {
    return {ua: navigator.userAgent, dpr: window.devicePixelRatio, url: location.href};
  }

  globalThis.__brindPage = {snapshot, text, point, focus, scroll, describe, markFileInput, unmark, caption, probe};
})();
