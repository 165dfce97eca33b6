#include "pane/scripts/page_scripts.hpp"

#include <nlohmann/json.hpp>

namespace brind::pane {

std::string script_call(std::string_view script, const nlohmann::json& args) {
    std::string out = "(";
    out += script;
    out += ")(";
    out += args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ")";
    return out;
}

const std::string_view k_page_errors_script = R"JS((function () {
  if (window.__bmErrors) return;
  var list = [];
  window.__bmErrors = list;
  // This engine's stacks name only the frames, so the error's own text goes first.
  function errorText(e) {
    var stack = e && e.stack ? String(e.stack) : '';
    var head = e && e.message !== undefined ? String(e.name || 'Error') + ': ' + e.message : String(e);
    return stack && stack.indexOf(String(e.message)) >= 0 ? stack : stack ? head + '\n' + stack : head;
  }
  function add(kind, message) {
    try {
      if (list.length >= 50) list.shift();
      list.push({ kind: kind, message: String(message).slice(0, 600) });
    } catch (e) {}
  }
  window.addEventListener('error', function (ev) {
    try {
      var t = ev.target;
      if (t && t !== window && t.nodeType === 1 && (t.src || t.href)) {
        add('load', 'failed to load ' + (t.src || t.href));
        return;
      }
      var text = ev.message || 'Error';
      if (ev.filename) text += ' at ' + String(ev.filename).split('/').pop() + ':' + ev.lineno + ':' + ev.colno;
      if (ev.error && ev.error.stack) text += '\n' + String(ev.error.stack).split('\n').slice(0, 4).join('\n');
      add('error', text);
    } catch (e) {}
  }, true);
  window.addEventListener('unhandledrejection', function (ev) {
    try {
      var r = ev.reason;
      add('promise', r && (r.stack || r.message) ? errorText(r) : String(r));
    } catch (e) {}
  });
  var prior = console.error;
  console.error = function () {
    try {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) {
        var a = arguments[i];
        if (a instanceof Error) parts.push(errorText(a));
        else if (a !== null && typeof a === 'object') {
          try { parts.push(JSON.stringify(a)); } catch (e) { parts.push(String(a)); }
        } else parts.push(String(a));
      }
      add('console', parts.join(' '));
    } catch (e) {}
    return prior.apply(this, arguments);
  };
})();)JS";

const std::string_view k_pointer_guard_script = R"JS((function () {
  if (window.__bmPointerGuard) return;
  window.__bmPointerGuard = true;
  var sizes = [0, 0];
  document.addEventListener('pointerlockchange', function () { sizes = [0, 0]; }, true);
  function guard(ev) {
    if (!document.pointerLockElement) return;
    var size = Math.max(Math.abs(ev.movementX || 0), Math.abs(ev.movementY || 0));
    var reference = Math.max(sizes[0], sizes[1], 20);
    if (size > 250 && size > 6 * reference) {
      ev.stopImmediatePropagation();
      return;
    }
    sizes = [sizes[1], size];
  }
  window.addEventListener('mousemove', guard, true);
  window.addEventListener('pointermove', guard, true);
})();)JS";

const std::string_view k_escape_watch_script = R"JS((function () {
  if (window.__brind_escape_watch) return;
  window.__brind_escape_watch = true;
  window.addEventListener('keydown', function (ev) {
    if (!ev.isTrusted || ev.key !== 'Escape') return;
    var now = Date.now();
    try { window.top.__brind_escape_at = now; } catch (e) { window.__brind_escape_at = now; }
  }, true);
})();)JS";

}  // namespace brind::pane
