#pragma once
// Pages for the agent's pane actions: each logs every DOM event it receives, so a test reads
// back what the page really saw, in order.

#include "pane/actions/browser_action.hpp"
#include "pane_fixture.hpp"

#include <string>

namespace brind::testing {

// Logs {t, id, b, bs, d, x, y} for each event, by the element it reached.
inline constexpr const char* k_event_log_script = R"JS(<script>
  window.log = [];
  ['mousemove', 'mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu', 'auxclick', 'wheel', 'keydown',
   'keyup', 'input', 'change', 'submit'].forEach((t) => document.addEventListener(t, (e) => {
    const el = e.target;
    window.log.push({ t, id: (el && el.id) || (el && el.nodeName) || '', b: e.button, bs: e.buttons, d: e.detail,
                      x: e.clientX, y: e.clientY, key: e.key });
  }, true));
</script>)JS";

// The page's log since the last call, only the entries whose type is in `types` (all when empty).
inline json take_log(PaneFixture& f, const std::vector<std::string>& types = {}) {
    json all = f.page_js("window.log.splice(0)");
    if (!all.is_array()) return all;
    json out = json::array();
    for (const auto& e : all)
        if (types.empty() || std::find(types.begin(), types.end(), e.value("t", std::string())) != types.end())
            out.push_back(e);
    return out;
}

inline json log_types(const json& log) {
    json out = json::array();
    for (const auto& e : log) out.push_back(e.value("t", std::string()) + ":" + std::to_string(e.value("d", 0)));
    return out;
}

// Marks the page the pane shows now, so that a wait for the next page cannot be met by this
// one before it goes: a script sent to a page that is being replaced may never be answered.
inline void mark_old_page(PaneFixture& f) {
    if (pane::pane_exists(f.env())) (void)f.page_js("window.__brind_old_page = true");
}
inline const std::string k_new_logged_page =
    "!window.__brind_old_page && Array.isArray(window.log) && document.readyState === 'complete'";

// Opens `url` in the pane and waits for the new page's log to exist.
inline bool open_logged_page(PaneFixture& f, const std::string& url) {
    mark_old_page(f);
    if (f.open(url, 0, 0, 800, 600) != k_ok) return false;
    return f.page_says(k_new_logged_page, true);
}

// One action as the browser tools call it.
inline Result<json> act(PaneFixture& f, const std::string& action, const json& args = json::object()) {
    return pane::pane_browser_action(f.env(), "s1", action, args);
}

}  // namespace brind::testing
