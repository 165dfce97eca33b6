// The page half of the pane's synthetic input: DevTools-style mouse, key and text parameters
// turned into the DOM events, focus moves, caret moves, scrolling and form submissions a real
// pointer and keyboard would cause, into open shadow roots and same-origin frames.
#include "pane/scripts/page_scripts.hpp"

namespace brind::pane {

const std::string_view k_drive_script = R"JS(function (args) {
  args = args || {};
  var top = window;
  var now = Date.now();
  if (args.ignorePerson !== true && (top.__brind_escape_at || 0) > (top.__brind_drive_at || 0)) {
    top.__brind_drive_at = now;
    return { person: true };
  }
  top.__brind_drive_at = now;

  var FOCUSABLE = 'a[href],area[href],button,input,select,textarea,summary,iframe,[tabindex],' +
    '[contenteditable]:not([contenteditable=false])';
  var TEXT_TYPES = ['text', 'search', 'url', 'tel', 'password', 'email', 'number'];

  function assign(to, from) { for (var k in from) to[k] = from[k]; return to; }
  function winOf(el) { return (el && el.ownerDocument && el.ownerDocument.defaultView) || window; }
  function flags(m) {
    m = m || 0;
    return { altKey: !!(m & 1), ctrlKey: !!(m & 2), metaKey: !!(m & 4), shiftKey: !!(m & 8) };
  }
  // Sends one event made with the target's own window's class; true when the page let it be.
  function send(el, cls, type, init, legacy) {
    var w = winOf(el);
    var C = typeof w[cls] === 'function' ? w[cls] : w.Event;
    var full = assign({ bubbles: true, cancelable: true, composed: true, view: w }, init || {});
    var ev;
    try { ev = new C(type, full); } catch (e) { ev = new w.Event(type, full); }
    if (legacy) for (var k in legacy) {
      try { Object.defineProperty(ev, k, { value: legacy[k] }); } catch (e) {}
    }
    return el.dispatchEvent(ev);
  }
  function hostOf(node) {
    var root = node.getRootNode ? node.getRootNode() : null;
    return root && root.host ? root.host : null;
  }
  function parentOf(node) { return node.parentElement || hostOf(node); }
  function chain(el) {
    var out = [];
    for (var n = el; n; n = parentOf(n)) out.push(n);
    return out;
  }
  function frameDocument(el) {
    if (el.tagName !== 'IFRAME' && el.tagName !== 'FRAME') return null;
    try { return el.contentDocument; } catch (e) { return null; }
  }
  function hit(x, y) {
    var el = document.elementFromPoint(x, y), px = x, py = y;
    for (var guard = 0; el && guard < 100; guard++) {
      if (el.shadowRoot) {
        var inner = el.shadowRoot.elementFromPoint(px, py);
        if (inner && inner !== el) { el = inner; continue; }
      }
      var sub = frameDocument(el);
      if (sub) {
        var box = el.getBoundingClientRect();
        var fx = px - box.left - el.clientLeft, fy = py - box.top - el.clientTop;
        var next = sub.elementFromPoint(fx, fy);
        if (next) { el = next; px = fx; py = fy; continue; }
      }
      break;
    }
    return { el: el || document.body, x: px, y: py };
  }
  function focused() {
    var el = document.activeElement || document.body;
    for (var guard = 0; el && guard < 100; guard++) {
      if (el.shadowRoot && el.shadowRoot.activeElement) { el = el.shadowRoot.activeElement; continue; }
      var sub = frameDocument(el);
      if (sub) { el = sub.activeElement || sub.body; continue; }
      break;
    }
    return el || document.body;
  }
  function editable(el) {
    if (!el || el.disabled || el.readOnly) return false;
    if (el.isContentEditable) return true;
    if (el.tagName === 'TEXTAREA') return true;
    if (el.tagName === 'INPUT') return TEXT_TYPES.indexOf(String(el.type || 'text').toLowerCase()) >= 0;
    return false;
  }
  function insert(el, text) {
    if (!editable(el)) return;
    var done = false;
    try { done = el.ownerDocument.execCommand('insertText', false, text); } catch (e) {}
    if (done || el.isContentEditable) return;
    try {
      el.setRangeText(text, el.selectionStart, el.selectionEnd, 'end');
    } catch (e) {
      el.value = el.value + text;
    }
    send(el, 'InputEvent', 'input', { cancelable: false, inputType: 'insertText', data: text });
  }
  function scrollable(el, dx, dy) {
    var st = winOf(el).getComputedStyle(el);
    var open = /^(auto|scroll|overlay)$/;
    if (dy && open.test(st.overflowY) &&
        (dy > 0 ? el.scrollTop + el.clientHeight < el.scrollHeight - 1 : el.scrollTop > 0)) return true;
    if (dx && open.test(st.overflowX) &&
        (dx > 0 ? el.scrollLeft + el.clientWidth < el.scrollWidth - 1 : el.scrollLeft > 0)) return true;
    return false;
  }
  function scrollFrom(el, dx, dy) {
    var doc = el.ownerDocument || document;
    for (var n = el; n && n.nodeType === 1 && n !== doc.body && n !== doc.documentElement; n = parentOf(n)) {
      if (scrollable(n, dx, dy)) { n.scrollBy(dx, dy); return; }
    }
    winOf(el).scrollBy(dx, dy);
  }
  function focusOnPress(el, x, y) {
    var doc = el.ownerDocument || document;
    var target = el.closest ? el.closest(FOCUSABLE) : null;
    if (!target || target.disabled) {
      var active = doc.activeElement;
      if (active && active !== doc.body && active.blur) active.blur();
      return;
    }
    var root = target.getRootNode ? target.getRootNode() : doc;
    if ((root.activeElement || doc.activeElement) !== target) {
      try { target.focus({ preventScroll: true }); } catch (e) {}
    }
    if (target.isContentEditable) {
      try {
        var range = doc.caretRangeFromPoint(x, y);
        if (range) { var sel = winOf(target).getSelection(); sel.removeAllRanges(); sel.addRange(range); }
      } catch (e) {}
    } else if (editable(target)) {
      try { var end = target.value.length; target.setSelectionRange(end, end); } catch (e) {}
    }
  }
  function submitForm(form) {
    var button = form.querySelector('button:not([type]),button[type=submit],input[type=submit],input[type=image]');
    if (button) { if (!button.disabled) button.click(); return; }
    if (typeof form.requestSubmit === 'function') form.requestSubmit(); else form.submit();
  }

  if (args.mouse) {
    var m = args.mouse;
    var found = hit(+m.x || 0, +m.y || 0), el = found.el;
    var button = m.button === 'middle' ? 1 : m.button === 'right' ? 2 : 0;
    var base = assign({
      clientX: found.x, clientY: found.y, screenX: +m.x || 0, screenY: +m.y || 0,
      button: button, buttons: m.buttons || 0, detail: m.clickCount || 0
    }, flags(m.modifiers));
    var pointers = typeof window.PointerEvent === 'function';
    var ptr = function (type, target, extra) {
      if (!pointers) return true;
      return send(target, 'PointerEvent', type,
        assign(assign(assign({}, base), { pointerId: 1, pointerType: 'mouse', isPrimary: true }), extra || {}));
    };
    var mse = function (type, target, extra) { return send(target, 'MouseEvent', type, assign(assign({}, base), extra || {})); };
    if (m.type === 'mouseMoved') {
      var prev = top.__brind_hover || null;
      if (prev !== el) {
        var fresh = chain(el), old = prev ? chain(prev) : [];
        if (prev && prev.isConnected) {
          ptr('pointerout', prev, { relatedTarget: el });
          mse('mouseout', prev, { relatedTarget: el });
          old.forEach(function (n) {
            if (fresh.indexOf(n) >= 0) return;
            ptr('pointerleave', n, { bubbles: false, relatedTarget: el });
            mse('mouseleave', n, { bubbles: false, relatedTarget: el });
          });
        }
        ptr('pointerover', el, { relatedTarget: prev });
        mse('mouseover', el, { relatedTarget: prev });
        fresh.slice().reverse().forEach(function (n) {
          if (old.indexOf(n) >= 0) return;
          ptr('pointerenter', n, { bubbles: false, relatedTarget: prev });
          mse('mouseenter', n, { bubbles: false, relatedTarget: prev });
        });
        top.__brind_hover = el;
      }
      ptr('pointermove', el);
      mse('mousemove', el);
    } else if (m.type === 'mousePressed') {
      if (ptr('pointerdown', el) && mse('mousedown', el) && button === 0) focusOnPress(el, found.x, found.y);
      if (button === 2) mse('contextmenu', el);
      top.__brind_down = el;
    } else if (m.type === 'mouseReleased') {
      var down = top.__brind_down || null;
      top.__brind_down = null;
      ptr('pointerup', el);
      mse('mouseup', el);
      var target = el;
      if (down && down.isConnected) {
        var pressed = chain(down), released = chain(el);
        for (var i = 0; i < released.length; i++) {
          if (pressed.indexOf(released[i]) >= 0) { target = released[i]; break; }
        }
      }
      if (button === 0) {
        mse('click', target);
        if ((m.clickCount || 0) === 2) mse('dblclick', target);
      } else {
        mse('auxclick', target);
      }
    } else if (m.type === 'mouseWheel') {
      var wx = +m.deltaX || 0, wy = +m.deltaY || 0;
      if (send(el, 'WheelEvent', 'wheel', assign(assign({}, base), { deltaX: wx, deltaY: wy, deltaMode: 0 })))
        scrollFrom(el, wx, wy);
    }
    return { sent: true };
  }

  if (args.key) {
    var k = args.key, kel = focused(), key = k.key || '', mods = k.modifiers || 0;
    var vk = k.windowsVirtualKeyCode || 0;
    var kev = function (type, number) {
      var legacy = { keyCode: number, which: number };
      if (type === 'keypress') legacy.charCode = number;
      return send(kel, 'KeyboardEvent', type, assign({ key: key, code: k.code || '' }, flags(mods)), legacy);
    };
    if (k.type === 'keyUp') { kev('keyup', vk); return { sent: true }; }
    if (!kev('keydown', vk)) return { sent: true };
    var kdoc = kel.ownerDocument || document;
    var page = Math.round(winOf(kel).innerHeight * 0.85);
    if (mods & 6) {
      var lower = key.toLowerCase();
      try {
        if (lower === 'a') kdoc.execCommand('selectAll');
        else if (lower === 'z') kdoc.execCommand(mods & 8 ? 'redo' : 'undo');
        else if (lower === 'y') kdoc.execCommand('redo');
      } catch (e) {}
      return { sent: true };
    }
    var ed = editable(kel), text = typeof k.text === 'string' ? k.text : '';
    if (text) {
      if (kev('keypress', text.charCodeAt(0))) {
        if (ed) insert(kel, text);
        else if (text === ' ') {
          var tag = kel.tagName, type = String(kel.type || '').toLowerCase();
          if (tag === 'BUTTON' || tag === 'SUMMARY' ||
              (tag === 'INPUT' && ['checkbox', 'radio', 'button', 'submit', 'reset'].indexOf(type) >= 0)) kel.click();
          else scrollFrom(kel, 0, mods & 8 ? -page : page);
        }
      }
      return { sent: true };
    }
    if (key === 'Enter') {
      if (kev('keypress', 13)) {
        if (kel.tagName === 'TEXTAREA') insert(kel, '\n');
        else if (kel.isContentEditable) { try { kdoc.execCommand('insertParagraph'); } catch (e) {} }
        else if (kel.tagName === 'INPUT' && kel.form) submitForm(kel.form);
        else if (kel.tagName === 'A' || kel.tagName === 'BUTTON' || kel.tagName === 'SUMMARY') kel.click();
      }
      return { sent: true };
    }
    if (key === 'Tab') {
      var list = Array.prototype.filter.call(kdoc.querySelectorAll(FOCUSABLE), function (n) {
        return !n.disabled && n.tabIndex >= 0 && !(n.tagName === 'INPUT' && n.type === 'hidden') &&
          n.getClientRects().length > 0;
      });
      if (list.length) {
        var at = list.indexOf(kel), back = !!(mods & 8);
        var next = at < 0 ? (back ? list[list.length - 1] : list[0])
                          : list[(at + (back ? list.length - 1 : 1)) % list.length];
        try { next.focus(); } catch (e) {}
        if (editable(next)) {
          try { if (typeof next.select === 'function') next.select(); else kdoc.execCommand('selectAll'); } catch (e) {}
        }
      }
      return { sent: true };
    }
    if (key === 'Backspace' || key === 'Delete') {
      if (ed) { try { kdoc.execCommand(key === 'Backspace' ? 'delete' : 'forwardDelete'); } catch (e) {} }
      return { sent: true };
    }
    var arrows = { ArrowUp: [0, -1], ArrowDown: [0, 1], ArrowLeft: [-1, 0], ArrowRight: [1, 0] };
    if (arrows.hasOwnProperty(key)) {
      var d = arrows[key];
      if (kel.tagName === 'SELECT') {
        if (d[1]) {
          var idx = Math.max(0, Math.min(kel.options.length - 1, kel.selectedIndex + d[1]));
          if (idx !== kel.selectedIndex) {
            kel.selectedIndex = idx;
            send(kel, 'Event', 'input', { cancelable: false });
            send(kel, 'Event', 'change', { cancelable: false });
          }
        }
      } else if (ed && !kel.isContentEditable) {
        if (d[0]) {
          try {
            var p = d[0] < 0 ? Math.max(0, kel.selectionStart - 1) : Math.min(kel.value.length, kel.selectionEnd + 1);
            kel.setSelectionRange(p, p);
          } catch (e) {}
        }
      } else if (ed) {
        try {
          winOf(kel).getSelection().modify(mods & 8 ? 'extend' : 'move',
            d[0] < 0 || d[1] < 0 ? 'backward' : 'forward', d[0] ? 'character' : 'line');
        } catch (e) {}
      } else {
        scrollFrom(kel, d[0] * 40, d[1] * 40);
      }
      return { sent: true };
    }
    if ((key === 'PageDown' || key === 'PageUp') && !ed) {
      scrollFrom(kel, 0, key === 'PageDown' ? page : -page);
      return { sent: true };
    }
    if (key === 'Home' || key === 'End') {
      var toEnd = key === 'End';
      if (ed && !kel.isContentEditable) {
        try {
          var v = kel.value, s = kel.selectionStart, e2 = kel.selectionEnd, pos;
          if (kel.tagName === 'TEXTAREA') {
            if (toEnd) { var nl = v.indexOf('\n', e2); pos = nl < 0 ? v.length : nl; }
            else { var pl = s === 0 ? -1 : v.lastIndexOf('\n', s - 1); pos = pl + 1; }
          } else {
            pos = toEnd ? v.length : 0;
          }
          if (mods & 8) {
            var anchor = toEnd ? s : e2;
            kel.setSelectionRange(Math.min(anchor, pos), Math.max(anchor, pos), toEnd ? 'forward' : 'backward');
          } else {
            kel.setSelectionRange(pos, pos);
          }
        } catch (e) {}
      } else if (ed) {
        try {
          winOf(kel).getSelection().modify(mods & 8 ? 'extend' : 'move', toEnd ? 'forward' : 'backward', 'lineboundary');
        } catch (e) {}
      } else {
        var kw = winOf(kel);
        kw.scrollTo(kw.scrollX, toEnd ? kw.document.documentElement.scrollHeight : 0);
      }
      return { sent: true };
    }
    return { sent: true };
  }

  if (typeof args.text === 'string') {
    insert(focused(), args.text);
    return { sent: true };
  }
  return { sent: false };
})JS";

}  // namespace brind::pane
