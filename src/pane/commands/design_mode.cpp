#include "pane/commands/design_mode.hpp"

#include "pane/scripts/action_scripts.hpp"
#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"

#include <algorithm>

namespace brind::pane {
namespace {

using nlohmann::json;

// The picker itself. Its state lives in window.__brind_design, one per document; the listeners
// find the state afresh on every event, so a rebuilt overlay is the one they paint.
constexpr std::string_view k_design_body = R"JS(
  var Z = '2147483647', ORANGE = '#e8641e';
  var CONTAINERS = { 'section': 1, 'navigation bar': 1, 'header': 1, 'footer': 1, 'list': 1, 'table': 1, 'form': 1, 'search bar': 1 };
  function part(css) { var d = document.createElement('div'); d.style.cssText = css + ';pointer-events:none;z-index:' + Z; return d; }
  var MARK = 'position:fixed;box-sizing:border-box;border:2px solid ' + ORANGE + ';border-radius:8px;display:none';
  function insideOverlay(s, t) { return !!(s && s.root && t && s.root.contains(t)); }
  function usable(s, t) { return !!(t && t.tagName && !insideOverlay(s, t)); }

  function detach(s) {
    var h = s && s.handlers;
    if (h) Object.keys(h).forEach(function (k) { document.removeEventListener(k, h[k], true); });
    if (s) { s.handlers = null; s.armed = false; }
  }
  function ensure() {
    var old = window.__brind_design;
    if (old && old.root && old.root.isConnected) return old;
    if (old) detach(old);
    var root = part('position:fixed;left:0;top:0;width:0;height:0');
    var layer = part('position:fixed;left:0;top:0;width:0;height:0');
    var box = part(MARK + ';background:rgba(232,100,30,.07);transition:left .12s ease,top .12s ease,width .12s ease,height .12s ease');
    var chip = part('position:fixed;display:none;background:' + ORANGE + ';color:#fff;font:600 11.5px/1.45 system-ui,sans-serif;' +
      'white-space:nowrap;padding:3px 9px;border-radius:7px;max-width:min(320px,90vw);overflow:hidden;text-overflow:ellipsis;' +
      'box-shadow:0 2px 10px rgba(0,0,0,.22)');
    var status = part('position:fixed;display:none;top:10px;left:50%;transform:translateX(-50%);padding:6px 14px;border-radius:999px;' +
      'background:rgba(34,24,15,.94);color:#f6efe6;font:12px/1.4 system-ui,sans-serif;white-space:nowrap;box-shadow:0 4px 14px rgba(0,0,0,.3)');
    root.appendChild(layer); root.appendChild(box); root.appendChild(chip); root.appendChild(status);
    (document.body || document.documentElement).appendChild(root);
    var s = { root: root, layer: layer, box: box, chip: chip, status: status, hover: null, picked: null, pickedAt: null,
              sel: [], armed: false, handlers: null, report: null };
    window.__brind_design = s;
    return s;
  }

  function shortPath(p) {
    p = String(p).replace(/\\/g, '/');
    if (p.indexOf('/@fs/') === 0) p = '/' + p.slice(5);
    var q = p.indexOf('?');
    if (q >= 0) p = p.slice(0, q);
    var at = p.lastIndexOf('/src/');
    if (at >= 0) return p.slice(at + 1);
    return p.split('/').slice(-3).join('/');
  }
  function sourceOf(el) {
    for (var n = el, depth = 0; n && depth < 8; n = n.parentNode, depth++) {
      var keys = Object.keys(n);
      for (var i = 0; i < keys.length; i++) {
        if (keys[i].indexOf('__reactFiber$') !== 0) continue;
        var name = '';
        for (var f = n[keys[i]], steps = 0; f && steps < 40; f = f._debugOwner || f.return, steps++) {
          var ds = f._debugSource;
          if (ds && ds.fileName) return shortPath(ds.fileName) + (ds.lineNumber != null ? ':' + ds.lineNumber : '');
          if (!name && f.type && typeof f.type !== 'string') name = f.type.displayName || f.type.name || '';
        }
        if (name) return 'React component <' + name + '>';
      }
      var vue = n.__vueParentComponent;
      if (vue && vue.type) {
        if (vue.type.__file) return shortPath(vue.type.__file);
        if (vue.type.name) return 'Vue component <' + vue.type.name + '>';
      }
      var svelte = n.__svelte_meta;
      if (svelte && svelte.loc && svelte.loc.file) return shortPath(svelte.loc.file);
    }
    return '';
  }
  function kindOf(el) {
    var tag = el.tagName.toLowerCase();
    var attr = function (k) { return String(el.getAttribute(k) || '').toLowerCase(); };
    var role = attr('role'), cls = attr('class');
    var hints = ['type', 'placeholder', 'name', 'id', 'class', 'role'].map(attr).join(' ');
    if (hints.indexOf('search') >= 0 && /^(input|form|div|label)$/.test(tag)) return 'search bar';
    if (tag === 'button' || role === 'button' || (tag === 'a' && /(^|[^\w])(btn|button|cta)([^\w]|$)/.test(cls))) return 'button';
    if (tag === 'a') return 'link';
    if (tag === 'h1') return 'main heading';
    if (/^h[2-6]$/.test(tag)) return 'heading';
    if (tag === 'img' || tag === 'picture') return 'image';
    if (tag === 'svg' || tag === 'i') return 'icon';
    if (tag === 'video') return 'video';
    if (tag === 'input' || tag === 'textarea' || tag === 'select') return 'field';
    if (tag === 'nav' || role === 'navigation') return 'navigation bar';
    if (tag === 'header') return 'header';
    if (tag === 'footer') return 'footer';
    if (tag === 'form') return 'form';
    if (tag === 'ul' || tag === 'ol') return 'list';
    if (tag === 'li') return 'list item';
    if (tag === 'table') return 'table';
    if (tag === 'p' || tag === 'label') return 'text';
    if (/^(section|article|main|aside)$/.test(tag)) return 'section';
    return el.childElementCount > 1 ? 'section' : 'text';
  }
  function nameOf(el) {
    var kind = kindOf(el), words = '';
    var from = ['aria-label', 'placeholder', 'alt', 'title'];
    for (var i = 0; i < from.length && !words; i++) words = fold(el.getAttribute(from[i]));
    if (!words) words = fold(el.textContent);
    var label = kind.charAt(0).toUpperCase() + kind.slice(1);
    if (CONTAINERS[kind] || !words) return label;
    if (Array.from(words).length > 28) words = cut(words, 26).replace(/\s+$/, '') + '\u2026';
    return '\u201c' + words + '\u201d ' + kind;
  }
  function markupOf(el) {
    try {
      var html = fold(new XMLSerializer().serializeToString(el).replace(/ xmlns="http:\/\/www\.w3\.org\/1999\/xhtml"/g, ''));
      return Array.from(html).length > 700 ? cut(html, 700) + '...' : html;
    } catch (e) { return ''; }
  }
  function geometry(el, into) {
    var r = el.getBoundingClientRect();
    into.x = Math.round(r.left); into.y = Math.round(r.top);
    into.width = Math.round(r.width); into.height = Math.round(r.height);
    into.pageX = Math.round(r.left + window.scrollX); into.pageY = Math.round(r.top + window.scrollY);
    return into;
  }
  function snap(el) {
    var source = '';
    try { source = sourceOf(el); } catch (e) { source = ''; }
    var out = { selector: '', tag: el.tagName ? el.tagName.toLowerCase() : 'element', label: '', html: markupOf(el),
                source: source, name: '', x: 0, y: 0, width: 0, height: 0, pageX: 0, pageY: 0 };
    try { out.selector = selectorFor(el); } catch (e) {}
    try { out.label = labelOf(el); } catch (e) {}
    try { out.name = nameOf(el); } catch (e) {}
    try { geometry(el, out); } catch (e) {}
    return out;
  }
  function indexIn(s, el) {
    for (var i = 0; i < s.sel.length; i++) if (s.sel[i].el === el) return i;
    return -1;
  }

  function place(node, sn, sx, sy) {
    node.style.left = (sn.pageX - sx) + 'px'; node.style.top = (sn.pageY - sy) + 'px';
    node.style.width = sn.width + 'px'; node.style.height = sn.height + 'px';
  }
  function hideAll(s) {
    s.box.style.display = 'none'; s.chip.style.display = 'none'; s.status.style.display = 'none'; s.layer.style.display = 'none';
  }
  function paint(s) {
    var sx = window.scrollX, sy = window.scrollY;
    while (s.layer.firstChild) s.layer.removeChild(s.layer.firstChild);
    s.layer.style.display = '';
    s.sel.forEach(function (e, i) {
      if (!(e.snap.width >= 1 && e.snap.height >= 1)) return;
      var mark = part(MARK + ';display:block;background:rgba(232,100,30,.08);box-shadow:0 0 0 4px rgba(232,100,30,.2)');
      place(mark, e.snap, sx, sy);
      var badge = document.createElement('div');
      badge.style.cssText = 'position:absolute;left:-10px;top:-10px;width:20px;height:20px;border-radius:50%;background:' + ORANGE +
        ';color:#fff;font:bold 11px/20px system-ui,sans-serif;text-align:center;pointer-events:none;z-index:' + Z;
      badge.textContent = String(i + 1);
      mark.appendChild(badge);
      s.layer.appendChild(mark);
    });
    var h = s.hover, collected = h ? indexIn(s, h.el) >= 0 : false;
    if (h && !collected && h.snap.width >= 1 && h.snap.height >= 1) { place(s.box, h.snap, sx, sy); s.box.style.display = 'block'; }
    else s.box.style.display = 'none';
    if (!h) s.chip.style.display = 'none';
    else {
      var text = h.snap.name || h.snap.selector;
      if (collected) text += '  \u2713';
      if (h.snap.source) text += '  \u00b7  ' + h.snap.source.split('/').pop();
      s.chip.textContent = text;
      var left = h.snap.pageX - sx, top = h.snap.pageY - sy;
      s.chip.style.left = Math.min(Math.max(8, left - 2), Math.max(8, window.innerWidth - 328)) + 'px';
      s.chip.style.top = (top > 34 ? top - 28 : Math.min(window.innerHeight - 30, top + h.snap.height + 6)) + 'px';
      s.chip.style.bottom = 'auto';
      s.chip.style.display = 'block';
    }
    var bits = ['\u25cf Design mode'];
    if (!s.sel.length) bits.push('hover to see', 'click to pick', 'Shift+click for more');
    else bits.push(s.sel.length + ' selected', 'Shift+click to add or remove', 'click a selected one to describe the change');
    s.status.textContent = bits.join(' \u00b7 ');
    s.status.style.display = 'block';
  }

  function onMove(ev) {
    var s = ensure(), t = ev.target;
    if (!usable(s, t)) return;
    s.hover = { el: t, snap: s.hover && s.hover.el === t ? geometry(t, s.hover.snap) : snap(t) };
    paint(s);
  }
  function onDown(ev) {
    var s = window.__brind_design;
    if (!s || insideOverlay(s, ev.target)) return;
    ev.preventDefault(); ev.stopPropagation();
  }
  function onClick(ev) {
    var s = ensure(), t = ev.target;
    if (!usable(s, t)) return;
    ev.preventDefault(); ev.stopPropagation(); ev.stopImmediatePropagation();
    var at = indexIn(s, t);
    if (ev.shiftKey) {
      var fresh = snap(t);
      if (at >= 0) s.sel.splice(at, 1); else s.sel.push({ el: t, snap: fresh });
      s.hover = { el: t, snap: fresh };
      paint(s);
      return;
    }
    var pick = [];
    if (at >= 0) {
      s.sel.forEach(function (e, i) {
        if (i === at) pick.push(snap(t));
        else if (e.el.isConnected) pick.push(geometry(e.el, Object.assign({}, e.snap)));
      });
    } else pick.push(snap(t));
    s.picked = pick;
    s.pickedAt = { x: ev.clientX, y: ev.clientY, vw: window.innerWidth };
    s.sel = []; s.hover = null;
    paint(s);
  }
  function onLeave(ev) {
    // Leaving any element passes the document in the capture phase; only leaving the page counts.
    if (ev.target !== document && ev.target !== document.documentElement) return;
    var s = window.__brind_design;
    if (!s) return;
    s.hover = null;
    if (s.sel.length) paint(s); else hideAll(s);
  }
  function onScroll() { var s = window.__brind_design; if (s) paint(s); }

  var state = window.__brind_design;
  if (a && a.on === false) {
    if (state) {
      detach(state);
      if (state.root && state.root.parentNode) state.root.parentNode.removeChild(state.root);
      try { if (!delete window.__brind_design) window.__brind_design = null; } catch (e) { window.__brind_design = null; }
    }
    return { on: false };
  }
  if (a && a.hide === true) { if (state) hideAll(state); return { hidden: true }; }
  if (a && a.restore === true) { if (state) paint(state); return { restored: true }; }
  state = ensure();
  if (!(state.armed && state.handlers)) {
    detach(state);
    var handlers = { mousemove: onMove, mousedown: onDown, click: onClick, mouseleave: onLeave, scroll: onScroll };
    Object.keys(handlers).forEach(function (k) { document.addEventListener(k, handlers[k], true); });
    state.handlers = handlers; state.armed = true;
  }
  state.report = function () {
    var s = window.__brind_design || state;
    var out = { hover: s.hover ? s.hover.snap : null, picked: s.picked, at: s.pickedAt };
    s.picked = null; s.pickedAt = null;
    return out;
  };
  return { on: true };
)JS";

constexpr std::string_view k_report_tail =
    "; window.__brind_design && window.__brind_design.report ? window.__brind_design.report() : null";

}  // namespace

const std::string& design_script() {
    static const std::string script = detail::function_of("a", detail::k_element_helpers, k_design_body);
    return script;
}

Result<json> pane_design_set(const PaneEnv& env, bool on) {
    pane_state().marks.design.exchange(on);
    if (!pane_exists(env)) return json(nullptr);
    (void)TRY(pane_evaluate_in_page(env, script_call(design_script(), json{{"on", on}})));
    return json(nullptr);
}

Result<json> pane_design_poll(const PaneEnv& env) {
    if (!pane_state().marks.shown.load()) return json(nullptr);
    if (!pane_exists(env)) return json(nullptr);
    std::string expression = script_call(design_script(), json{{"on", true}});
    expression += k_report_tail;
    return pane_evaluate_in_page(env, expression);
}

json design_shot_clip(double x, double y, double width, double height) {
    const double m = k_design_shot_margin;
    return json{{"x", std::max(x - m, 0.0)},
                {"y", std::max(y - m, 0.0)},
                {"width", std::max(width + 2 * m, 1.0)},
                {"height", std::max(height + 2 * m, 1.0)},
                {"scale", 1}};
}

Result<json> pane_design_shot(const PaneEnv& env, double x, double y, double width, double height) {
    if (!pane_state().marks.shown.load() || !pane_exists(env)) return fail(std::string(k_pane_not_showing_text));
    (void)pane_evaluate_in_page(env, script_call(design_script(), json{{"on", true}, {"hide", true}}));
    auto shot = pane_call(env, "Page.captureScreenshot",
                          json{{"format", "png"}, {"captureBeyondViewport", true}, {"clip", design_shot_clip(x, y, width, height)}},
                          k_design_shot_seconds);
    (void)pane_evaluate_in_page(env, script_call(design_script(), json{{"on", true}, {"restore", true}}));
    if (!shot) return fail(std::move(shot).error());
    const json* data = shot->is_object() && shot->contains("data") ? &(*shot)["data"] : nullptr;
    if (!data || !data->is_string() || data->get_ref<const std::string&>().empty())
        return fail(std::string(k_empty_screenshot_text));
    return json{{"png", "data:image/png;base64," + data->get<std::string>()}};
}

}  // namespace brind::pane
