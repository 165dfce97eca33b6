// The listing tools and the focus tool: what is open and where, and bringing one window to
// the front.
#include "desktop/tools/desktop_tools.hpp"

#include "desktop/tools/desktop_context.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/windows/user_windows.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/clock.hpp"

#include <cmath>
#include <limits>

namespace brind::desktop {
namespace {

using nlohmann::json;

std::string size_text(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

json screen_of(const std::vector<ScreenInfo>& screens, const UserWindow& w) {
    const auto label = screen_for_point(screens, w.left + w.width / 2, w.top + w.height / 2);
    return label ? json(*label) : json(nullptr);
}

json window_entry(const std::vector<ScreenInfo>& screens, const UserWindow& w) {
    return {{"title", w.title},
            {"app", w.app_name},
            {"screen", screen_of(screens, w)},
            {"size", size_text(w.width, w.height)},
            {"minimized", w.minimized},
            {"maximized", w.maximized},
            {"focused", w.active},
            {"covered_by_other", w.covered && !w.minimized},
            {"own", w.own}};
}

std::uint64_t physical_side(std::uint32_t side, double scale) {
    if (!(scale > 0) || !std::isfinite(scale)) return side;
    const double scaled = std::round(double(side) * scale);
    return static_cast<std::uint64_t>(std::clamp(scaled, 1.0, double(std::numeric_limits<std::uint32_t>::max())));
}

json screen_entry(const ScreenInfo& s) {
    return {{"number", s.number},
            {"label", s.label},
            {"size", size_text(s.width, s.height)},
            {"at", {{"x", s.x}, {"y", s.y}}},
            {"primary", s.primary},
            {"scale", std::isfinite(s.scale) ? json(s.scale) : json(nullptr)},
            {"pixels", std::to_string(physical_side(s.width, s.scale)) + "x" +
                           std::to_string(physical_side(s.height, s.scale))}};
}

std::string focus_did(const std::string& title, bool was_minimized, bool maximize, bool maximized_ok) {
    std::string did = "brought \"" + title + "\"" + (was_minimized ? " back from the taskbar" : " to the front");
    if (maximize) did += maximized_ok ? " and filled its screen with it" : "; the system would not maximize it";
    return did;
}

}  // namespace

Result<json> desktop_windows(const DesktopEnv& env, const tools::ToolContext&, const json&) {
    const std::vector<UserWindow> windows = list_user_windows();
    const std::vector<ScreenInfo> screens = list_screens(env).value_or(std::vector<ScreenInfo>{});
    json listed = json::array();
    for (std::size_t i = 0; i < windows.size() && i < k_window_listing_limit; ++i)
        listed.push_back(window_entry(screens, windows[i]));
    if (windows.size() > k_window_listing_limit)
        listed.push_back({{"title", "... and " + std::to_string(windows.size() - k_window_listing_limit) + " more"}});
    return json{{"ok", true},
                {"did", "listed " + std::to_string(windows.size()) + " open window(s)"},
                {"windows", std::move(listed)},
                {"note", k_own_windows_note},
                {"state", desktop_state_for_result(env)}};
}

Result<json> desktop_screens(const DesktopEnv& env, const tools::ToolContext&, const json&) {
    const std::vector<ScreenInfo> screens = TRY(list_screens(env));
    const ScreenRect desk = all_screens_rect(env);
    json listed = json::array();
    for (const ScreenInfo& s : screens) listed.push_back(screen_entry(s));
    return json{{"ok", true},
                {"did", "listed " + std::to_string(screens.size()) + " screen(s)"},
                {"screens", std::move(listed)},
                {"desktop", {{"width", desk.width}, {"height", desk.height}, {"x", desk.x}, {"y", desk.y}}},
                {"state", desktop_state_for_result(env)}};
}

Result<json> desktop_focus(const DesktopEnv& env, const tools::ToolContext&, const json& args) {
    const auto name = json_arg_text(args, "window");
    if (!name) return fail(std::string(k_missing_focus_window_text));
    const auto match = find_window_by_name(list_user_windows(), *name);
    if (!match) return fail(no_match_text(*name));
    if (match->own) return fail(std::string(k_own_window_text));
    const bool maximize = tools::json_arg_bool(args, "maximize").value_or(false);
    TRY(raise_window(match->window_id));
    if (match->minimized) (void)runtime::clock().sleep_for(k_after_unminimize_wait, nullptr);
    const bool maximized_ok = maximize && maximize_window(match->window_id);
    const UserWindow now = window_record_by_id(match->window_id).value_or(*match);
    const std::vector<ScreenInfo> screens = list_screens(env).value_or(std::vector<ScreenInfo>{});
    const bool covered = now.covered && !now.minimized;
    json result{{"ok", true},
                {"did", focus_did(now.title, match->minimized, maximize, maximized_ok)},
                {"window",
                 {{"title", now.title},
                  {"app", now.app_name},
                  {"screen", screen_of(screens, now)},
                  {"size", size_text(now.width, now.height)},
                  {"minimize", now.minimized},
                  {"maximize", now.maximized},
                  {"covered_by_other", covered}}},
                {"state", desktop_state_for_result(env)}};
    if (covered)
        result["note"] = k_focus_covered_note;
    else if (maximize && !maximized_ok)
        result["note"] = k_focus_keeps_size_note;
    return result;
}

}  // namespace brind::desktop
