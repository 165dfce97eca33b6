#include "desktop/dispatch/desktop_dispatch.hpp"

#include "desktop/tools/action_effect.hpp"
#include "desktop/tools/app_tips.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/tools/desktop_find.hpp"
#include "desktop/tools/desktop_launch.hpp"
#include "desktop/tools/desktop_screenshot.hpp"
#include "desktop/dispatch/desktop_sequence.hpp"
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/dispatch/repeat_keys.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>

namespace brind::desktop {
namespace {

using nlohmann::json;


const std::map<std::string, DesktopHandler, std::less<>>& dd_routes() {
    static const auto* routes = new std::map<std::string, DesktopHandler, std::less<>>{
        {"desktop_move", desktop_move},         {"desktop_click", desktop_click},
        {"desktop_drag", desktop_drag},         {"desktop_draw", desktop_draw},
        {"desktop_scroll", desktop_scroll},     {"desktop_type", desktop_type},
        {"desktop_keys", desktop_keys},         {"desktop_focus", desktop_focus},
        {"desktop_launch", desktop_launch},     {"desktop_wait", desktop_wait},
        {"desktop_find", desktop_find},         {"desktop_sequence", desktop_sequence},
        {"desktop_windows", desktop_windows},   {"desktop_screens", desktop_screens},
    };
    return *routes;
}

// The tools whose action a picture can show afterwards.
constexpr std::array<std::string_view, 9> k_pictured_tools = {"desktop_click", "desktop_drag",  "desktop_draw",
                                                               "desktop_scroll", "desktop_type",  "desktop_keys",
                                                               "desktop_focus", "desktop_launch", "desktop_sequence"};

constexpr std::array<std::string_view, 11> k_picture_keys = {"path",         "captured",     "screen", "width",
                                                              "height",       "screenWidth",  "screenHeight",
                                                              "origin",       "scale",        "attachNote", "appTips"};

struct WarningStreak {
    std::mutex mutex;
    std::uint64_t task = 0;
    std::uint32_t count = 0;
};

RepeatTable& exact_action_history() {
    static auto* table = new RepeatTable;
    return *table;
}
RepeatTable& area_action_history() {
    static auto* table = new RepeatTable;
    return *table;
}
WarningStreak& warning_streak() {
    static auto* streak = new WarningStreak;
    return *streak;
}

bool dd_counted(RepeatTable& table, std::uint64_t task, const std::string& key, std::chrono::seconds span,
                std::size_t threshold) {
    std::lock_guard lock(table.mutex);
    return note_repeat(table, task, key, runtime::clock().mono(), span, threshold);
}

// A decimal integer with an optional sign, nothing else.
std::optional<std::int64_t> dd_window_id(std::string_view text) {
    text = text::trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Where the after-action picture looks: the call's window or screen, else what the last
// picture showed, else the default view.
json dd_picture_target(const json& args) {
    if (auto window = json_arg_text(args, "window")) return {{"window", *window}};
    if (auto screen = json_arg_text(args, "screen")) return {{"screen", *screen}};
    const auto last = last_picture();
    if (!last) return json::object();
    const std::string_view key = last->key;
    if (key == k_desk_key) return {{"screen", "all"}};
    if (key.starts_with(k_monitor_key_prefix)) return {{"screen", last->key}};
    if (key.starts_with(k_window_key_prefix)) {
        const auto id = dd_window_id(key.substr(k_window_key_prefix.size()));
        if (!id || *id < 0 || *id > std::numeric_limits<std::uint32_t>::max()) return json::object();
        const auto window = window_record_by_id(static_cast<std::uint32_t>(*id));
        if (!window || window->minimized) return json::object();
        const std::string_view title = text::trim(window->title);
        if (title.empty()) return json::object();
        return {{"window", std::string(title)}};
    }
    return json::object();
}

void dd_attach_picture(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args, json& result) {
    const json target = dd_picture_target(args);
    auto picture = capture_desktop_for_tool(env, ctx, target, k_after_action_width);
    if (!picture && !target.empty()) picture = capture_desktop_for_tool(env, ctx, json::object(), k_after_action_width);
    if (!result.is_object()) return;
    if (!picture) {
        result["screenshotError"] = picture.error().message();
        return;
    }
    if (!picture->is_object() || picture->empty()) return;
    for (std::string_view key : k_picture_keys) {
        const auto it = picture->find(key);
        if (it == picture->end()) continue;
        if (key == "appTips" && result.contains("appTips")) continue;
        result[std::string(key)] = *it;
    }
}

std::string dd_head_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(text::take_chars(text::trim(line), k_warning_head_chars));
}

}  // namespace

void apply_loop_guards(std::uint64_t task, std::string_view name, const json& args, json& result) {
    std::vector<std::string_view> warnings;
    bool same = false;
    if (const auto key = repeat_action_key(name, args)) {
        same = dd_counted(exact_action_history(), task, *key, k_same_action_span, k_same_action_threshold);
        if (same) warnings.push_back(k_same_action_warning);
    }
    json snapped = args;
    snap_action_coordinates(snapped);
    if (const auto key = repeat_action_key(name, snapped)) {
        const bool area =
            dd_counted(area_action_history(), task, *key, k_tiny_adjustments_span, k_tiny_adjustments_threshold);
        if (area && !same) warnings.push_back(k_tiny_adjustments_warning);
    }
    if (undo_streak_flag.exchange(false)) warnings.push_back(k_undo_streak_warning);
    if (warnings.empty()) return;

    std::uint32_t count = 0;
    {
        WarningStreak& streak = warning_streak();
        std::lock_guard lock(streak.mutex);
        if (streak.task == task && streak.count > 0) {
            if (streak.count < std::numeric_limits<std::uint32_t>::max()) ++streak.count;
        } else {
            streak.task = task;
            streak.count = 1;
        }
        count = streak.count;
    }
    std::string text;
    for (std::string_view w : warnings) {
        if (!text.empty()) text += "\n";
        text += w;
    }
    if (count > 1) text += "\n" + escalation_text(count);
    const std::string head = std::string(k_warning_prefix) + dd_head_line(text);
    if (!result.is_object()) result = json::object();
    if (const auto did = result.find("did"); did != result.end() && did->is_string())
        *did = head + " | " + did->get<std::string>();
    else
        result["did"] = head;
    result["warning"] = std::move(text);
}

namespace {

std::string dd_string_at(const json& value, std::string_view key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void dd_app_tips(const tools::ToolContext& ctx, json& result) {
    if (!result.is_object() || result.contains("appTips")) return;
    std::string app, title;
    if (const auto window = result.find("window"); window != result.end() && window->is_object()) {
        app = dd_string_at(*window, "app");
        title = dd_string_at(*window, "title");
    } else if (const auto named = result.find("app"); named != result.end() && named->is_string()) {
        app = named->get<std::string>();
        title = dd_string_at(result, "window");
    } else {
        const json::json_pointer at("/state/active");
        const json* active = result.contains(at) ? &result.at(at) : nullptr;
        const std::string text = active && active->is_string() ? active->get<std::string>() : std::string();
        const std::size_t open = text.rfind(" (");
        if (text.ends_with(")") && open != std::string::npos) {
            app = text.substr(open + 2, text.size() - open - 3);
            if (app.find_first_of("()") != std::string::npos) app.clear();
            title = text.substr(0, open);
        } else {
            title = text;
        }
    }
    if (app.empty() && title.empty()) return;
    if (auto tip = app_tip_for(ctx.job_tag, app, title)) result["appTips"] = std::move(*tip);
}

}  // namespace

std::string escalation_text(std::uint64_t n) {
    return "ESCALATION: this is warning #" + std::to_string(n) +
           " \u2014 you MUST stop repeating this pattern now, switch to a completely different method (e.g. Fill "
           "bucket, keyboard shortcut, or desktop_find), or explain the blocker to the user.";
}

Result<json> dispatch_desktop_tool(const DesktopEnv& env, const tools::ToolContext& ctx, std::string_view name,
                                   const json& args) {
    if (!ctx.app) return fail(std::string(k_needs_app_window_text));
    if (!desktop_control_ready(env)) return fail(std::string(k_preview_only_desktop_text));
    // Nothing reaches the desktop unless the user can see the agent act and stop it.
    TRY(engage_computer_use(env));
    if (!overlay_page_ready.load()) {
        (void)runtime::clock().sleep_for(k_overlay_page_pause, nullptr);
        refresh_screens_rect(env);
    }
    const auto route = dd_routes().find(name);
    if (route == dd_routes().end()) return fail("unknown desktop action: " + std::string(name));
    // A run stopped while computer use was being engaged sends nothing more.
    if (ctx.stopped()) {
        keep_overlay_clear(env);
        return fail(release_and_cancel().error());
    }

    const bool pictured = tools::json_arg_bool(args, "screenshot").value_or(false) &&
                          std::find(k_pictured_tools.begin(), k_pictured_tools.end(), name) != k_pictured_tools.end();
    Result<json> result = [&] {
        // With a picture to follow, the handler does not wait to see what its action changed.
        NoEffectCheckScope picture_follows(pictured);
        return route->second(env, ctx, args);
    }();
    if (!result) {
        keep_overlay_clear(env);
        return result;
    }
    if (pictured) dd_attach_picture(env, ctx, args, *result);
    apply_loop_guards(ctx.job_tag, name, args, *result);
    dd_app_tips(ctx, *result);
    keep_overlay_clear(env);
    return result;
}

namespace detail {
void reset_loop_guards_for_tests() {
    for (RepeatTable* table : {&exact_action_history(), &area_action_history()}) {
        std::lock_guard lock(table->mutex);
        table->task = 0;
        table->sightings.clear();
    }
    {
        WarningStreak& streak = warning_streak();
        std::lock_guard lock(streak.mutex);
        streak.task = 0;
        streak.count = 0;
    }
    undo_streak_flag = false;
}
}  // namespace detail

}  // namespace brind::desktop
