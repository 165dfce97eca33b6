// The page halves of the agent's pane actions. Every script is one function expression; those
// that name elements share the helpers below, so the reading and the lookup agree on selectors.
#include "pane/scripts/action_scripts.hpp"

namespace brind::pane::detail {

// Selectors, labels and states of elements. Ids and names go through CSS.escape: an id may hold
// "." or ":" ("#a.b" would select another element) and a name may hold quotes and backslashes.
const std::string_view k_element_helpers = R"JS(
  var ID_PATTERN = /^[A-Za-z][\w:.-]*$/;
  function esc(v) { return CSS.escape(String(v)); }
  function idOk(el) { return typeof el.id === 'string' && ID_PATTERN.test(el.id); }
  function selectorFor(el) {
    if (idOk(el)) return '#' + esc(el.id);
    var name = el.getAttribute('name');
    if (name) return el.tagName.toLowerCase() + '[name="' + esc(name) + '"]';
    var parts = [];
    for (var n = el; n && n.nodeType === 1 && n !== document.documentElement && parts.length < 5; n = n.parentElement) {
      if (n !== el && idOk(n)) { parts.unshift('#' + esc(n.id)); break; }
      var part = n.tagName.toLowerCase(), parent = n.parentElement;
      if (parent) {
        var same = [];
        for (var c = parent.firstElementChild; c; c = c.nextElementSibling) if (c.tagName === n.tagName) same.push(c);
        if (same.length > 1) part += ':nth-of-type(' + (same.indexOf(n) + 1) + ')';
      }
      parts.unshift(part);
    }
    return parts.join(' > ');
  }
  function fold(s) { return String(s == null ? '' : s).replace(/\s+/g, ' ').trim(); }
  function cut(s, n) { var a = Array.from(s); return a.length > n ? a.slice(0, n).join('') : s; }
  function labelOf(el) {
    var names = ['aria-label', 'placeholder', 'title'];
    for (var i = 0; i < names.length; i++) {
      var v = fold(el.getAttribute(names[i]));
      if (v) return cut(v, 80);
    }
    return cut(fold(el.textContent), 80);
  }
  function inputType(el) { return String(el.getAttribute('type') || '').toLowerCase(); }
  function statesOf(el, out) {
    [['aria-expanded', 'expanded'], ['aria-pressed', 'pressed'], ['aria-checked', 'checked']].forEach(function (p) {
      var v = el.getAttribute(p[0]);
      if (v === 'true' || v === 'false') out[p[1]] = v === 'true';
    });
    if (!el.hasAttribute('aria-checked') && el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio'))
      out.checked = !!el.checked;
    if (el.tagName === 'SUMMARY') {
      var details = el.parentElement && el.parentElement.closest('details');
      if (details) out.open = !!details.open;
    }
    return out;
  }
  function rootTheme() {
    var root = document.documentElement;
    return root ? root.getAttribute('data-theme') || '' : '';
  }
)JS";

namespace {


constexpr std::string_view k_lookup_body = R"JS(
  a = a || {};
  var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1 };
  var MENU = "a, button, nav, header, footer, [role='navigation'], [role='button']";
  var CONTROL = "button, a, summary, [role='button'], [role='tab'], [role='switch'], [role='checkbox'], " +
    "[role='menuitem'], input, select, textarea";
  function words(el) { return fold(el.textContent).toLowerCase(); }
  function shownFirst(list) {
    var shown = list.filter(function (e) { return e.getClientRects().length > 0; });
    return shown.length ? shown : list;
  }
  function outsideMenus(list) { return list.filter(function (e) { return !e.closest(MENU); }); }
  function byText(raw, forScroll) {
    var wanted = fold(raw).toLowerCase();
    if (!wanted || !document.body) return null;
    var exact = [], loose = [], stack = [document.body];
    // Only children that still hold the words are entered, so a long page stays cheap.
    while (stack.length) {
      var node = stack.pop(), held = false;
      for (var c = node.firstElementChild; c; c = c.nextElementSibling) {
        if (SKIP[c.tagName]) continue;
        if (words(c).indexOf(wanted) >= 0) { stack.push(c); held = true; }
      }
      if (node === document.body) continue;
      if (words(node) === wanted) exact.push(node);
      else if (!held) loose.push(node);
    }
    var tiers = forScroll
      ? [shownFirst(outsideMenus(exact)), shownFirst(outsideMenus(loose)), shownFirst(exact), shownFirst(loose)]
      : [shownFirst(exact), shownFirst(loose)];
    var pool = null;
    for (var t = 0; t < tiers.length && !pool; t++) if (tiers[t].length) pool = tiers[t];
    if (!pool) return null;
    var inHeading = function (e) { return e.closest('h1, h2, h3, h4, h5, h6') ? 0 : 1; };
    var size = function (e) { return e.getElementsByTagName('*').length; };
    pool.sort(function (p, q) {
      if (forScroll) {
        var h = inHeading(p) - inHeading(q);
        if (h) return h;
        var l = words(p).length - words(q).length;
        if (l) return l;
      }
      var d = size(p) - size(q);
      if (d) return d;
      return p === q ? 0 : (p.compareDocumentPosition(q) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1);
    });
    if (forScroll) return pool[0];
    return pool[0].closest(CONTROL) || pool[0];
  }

  var theme = rootTheme();
  var el = null;
  if (a.selector) {
    try { el = document.querySelector(a.selector); }
    catch (e) { return { error: '"' + a.selector + '" is not a valid CSS selector' }; }
  }
  if (!el && a.name) {
    try { el = document.querySelector('[name="' + esc(a.name) + '"]') || document.getElementById(String(a.name)); }
    catch (e) { el = null; }
  }
  if (!el && a.text) el = byText(a.text, a.forScroll === true);
  if (!el && typeof a.x === 'number' && typeof a.y === 'number' && isFinite(a.x) && isFinite(a.y)) {
    // The given point, not the centre of what lies there: a caption over a canvas must not pull
    // every click to its own middle.
    var at = document.elementFromPoint(a.x, a.y);
    if (!at) return { selector: '', label: '', tag: 'point', x: a.x, y: a.y, editable: false, theme: theme };
    return { selector: selectorFor(at), label: labelOf(at), tag: at.tagName.toLowerCase(), x: a.x, y: a.y,
             editable: false, theme: theme };
  }
  if (!el) return { error: 'nothing matched; call browser_read first and click by the selector it lists, or give text or x/y' };
  try { el.scrollIntoView({ block: 'center', inline: 'center' }); } catch (e) {}
  var r = el.getBoundingClientRect();
  var tag = el.tagName.toLowerCase();
  return {
    selector: selectorFor(el), label: labelOf(el),
    tag: tag === 'input' && el.hasAttribute('type') ? 'input[' + inputType(el) + ']' : tag,
    x: r.left + r.width / 2, y: r.top + r.height / 2,
    editable: tag === 'input' || tag === 'textarea' || !!el.isContentEditable, theme: theme
  };
)JS";

constexpr std::string_view k_after_click_body = R"JS(
  a = a || {};
  var out = {}, el = null;
  try { el = a.selector ? document.querySelector(a.selector) : null; } catch (e) { el = null; }
  if (el) {
    var label = labelOf(el);
    if (label && label !== a.beforeLabel) out.labelAfter = label;
    statesOf(el, out);
  }
  var theme = rootTheme();
  if (theme && theme !== a.beforeTheme) out.theme = theme;
  return out;
)JS";

constexpr std::string_view k_read_body = R"JS(
  var SEL = "a[href], button, input, select, textarea, summary, [role='button'], [role='link'], [role='tab'], " +
    "[role='switch'], [role='checkbox'], [role='menuitem'], [onclick], [contenteditable='true'], " +
    "[tabindex]:not([tabindex='-1'])";
  // Values that must not reach the model, its provider or the stored chat.
  function secret(el) {
    if (el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'password') return true;
    var tokens = String(el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
    return tokens.some(function (t) { return t.indexOf('cc-') === 0 || t === 'one-time-code'; });
  }
  var text = document.body ? String(document.body.innerText || '') : '';
  text = text.replace(/[ \t]+\n/g, '\n').replace(/\n{3,}/g, '\n\n').trim();
  var chars = Array.from(text);
  if (chars.length > 6000) text = chars.slice(0, 6000).join('') + '\n...(truncated)';
  var elements = [], nodes = document.querySelectorAll(SEL);
  for (var i = 0; i < nodes.length && elements.length < max; i++) {
    try {
      var el = nodes[i], r = el.getBoundingClientRect(), st = getComputedStyle(el);
      var tag = el.tagName.toLowerCase();
      var item = {
        selector: selectorFor(el),
        tag: tag === 'input' ? 'input[' + (inputType(el) || 'text') + ']' : tag,
        label: labelOf(el),
        visible: r.width > 1 && r.height > 1 && st.visibility !== 'hidden' && st.display !== 'none',
        x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)
      };
      if (el.hasAttribute('name')) item.name = el.getAttribute('name');
      if (typeof el.value === 'string' && el.value && !secret(el)) item.value = cut(el.value, 60);
      if (el.disabled === true) item.disabled = true;
      statesOf(el, item);
      if (tag === 'input' && String(el.type).toLowerCase() === 'file') item.note = 'attach files with browser_upload';
      elements.push(item);
    } catch (e) {}
  }
  return {
    url: location.href, path: '', title: document.title, text: text, elements: elements,
    viewport: { width: innerWidth, height: innerHeight }
  };
)JS";

constexpr std::string_view k_mark_file_input_body = R"JS(
  var el = null;
  try { el = sel ? document.querySelector(sel) : null; } catch (e) { return false; }
  if (el && el.tagName === 'LABEL' && el.control) el = el.control;
  if (el && el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'file') {
    window.__brind_file_input = el;
    return true;
  }
  return false;
)JS";

constexpr std::string_view k_pick_file_input_body = R"JS(
  var inputs = document.querySelectorAll('input[type="file"]');
  var el = null, why = '';
  if (wanted) {
    // A selector the page cannot parse throws, and the call fails with the page's words.
    el = document.querySelector(wanted);
    if (!el) return { ok: false, why: 'nothing on the page matches ' + wanted };
    why = 'the file input you named';
  } else {
    var kept = window.__brind_file_input;
    if (kept && kept.isConnected) {
      el = kept;
      why = 'the upload control the click aimed at';
    } else {
      for (var i = 0; i < inputs.length && !el; i++) if (!inputs[i].disabled) el = inputs[i];
      why = inputs.length > 1 ? "the page's first file input (it holds " + inputs.length + ')' : "the page's file input";
    }
  }
  if (!el) return { ok: false, why: 'this page has no file input to fill; a page that asks for files through the ' +
    'File System Access API instead cannot be given them, so say plainly that the upload could not be done' };
  if (el.tagName !== 'INPUT' || String(el.type).toLowerCase() !== 'file')
    return { ok: false, why: (wanted || 'that element') + ' is not a file input' };
  window.__brind_file_input = el;
  return { ok: true, why: why, count: inputs.length };
)JS";

}  // namespace

std::string function_of(std::string_view parameter, std::string_view helpers, std::string_view body) {
    std::string out = "function (";
    out += parameter;
    out += ") {";
    out += helpers;
    out += body;
    out += "}";
    return out;
}

const std::string& lookup_script() {
    static const std::string script = function_of("a", k_element_helpers, k_lookup_body);
    return script;
}

const std::string& after_click_script() {
    static const std::string script = function_of("a", k_element_helpers, k_after_click_body);
    return script;
}

const std::string& mark_file_input_script() {
    static const std::string script = function_of("sel", "", k_mark_file_input_body);
    return script;
}

const std::string& read_script() {
    static const std::string script = function_of("max", k_element_helpers, k_read_body);
    return script;
}

const std::string& pick_file_input_script() {
    static const std::string script = function_of("wanted", "", k_pick_file_input_body);
    return script;
}

const std::string_view k_page_errors_read_script = R"JS((function () {
  var list = window.__bmErrors;
  return Array.isArray(list) ? list.slice(-20) : null;
})())JS";

const std::string_view k_current_page_script = "({ url: location.href, path: '', title: document.title })";

const std::string_view k_fill_file_input_script = R"JS(function (files) {
  var input = window.__brind_file_input;
  if (!input || !input.isConnected) return { ok: false, why: "the page's file input went away before the files could be set" };
  var dt = new DataTransfer();
  files.forEach(function (f) {
    var bin = atob(f.data), bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    dt.items.add(new File([bytes], f.name, { type: f.type }));
  });
  input.files = dt.files;
  input.dispatchEvent(new Event('input', { bubbles: true, composed: true }));
  input.dispatchEvent(new Event('change', { bubbles: true }));
  return { ok: true };
})JS";

}  // namespace brind::pane::detail
