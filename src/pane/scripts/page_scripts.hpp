#pragma once
// The constant page scripts of the browser pane. A script that takes arguments is one function
// expression, run as "(" + script + ")(" + the arguments as compact JSON + ")".
//
// World: the agent's scripts and the watches that guard its input run in the pane's own script
// world (k_agent_world), where the page can neither read nor forge their globals nor replace
// the DOM functions they call; the page-error recorder wraps the page's own console.error, so it
// lives in the page's world and is read there.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brind::pane {

inline constexpr const char* k_agent_world = "brind-agent";

// Injected at document start. Page world, top frame: window.__bmErrors.
extern const std::string_view k_page_errors_script;
// Agent world, every frame: drops jump-sized moves while the pointer is locked.
extern const std::string_view k_pointer_guard_script;
// Agent world, every frame: stamps __brind_escape_at on the top window (or the frame's own
// when the top is out of reach) for each trusted Escape.
extern const std::string_view k_escape_watch_script;

// Agent world: the pane's synthetic input ({mouse}, {key} or {text}, optionally ignorePerson).
extern const std::string_view k_drive_script;
// Agent world: the agent cursor overlay ({show, look, point, click, capture}).
extern const std::string_view k_cursor_overlay_script;

// "(" + script + ")(" + compact JSON of `args` + ")".
std::string script_call(std::string_view script, const nlohmann::json& args);

}  // namespace brind::pane
