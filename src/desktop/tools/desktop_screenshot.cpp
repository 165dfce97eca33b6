#include "desktop/tools/desktop_screenshot.hpp"

#include "desktop/tools/app_tips.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/windows/screen_sources.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "tools/viewing/screenshots_folder.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <vector>

namespace brind::desktop {
namespace {

constexpr std::string_view k_all_screens_words[] = {"*", "all", "both", "desk", "everything"};

std::string region_outside_text(const LastPicture& picture) {
    return "that region is outside the last picture, \"" + picture.short_description + "\", which is " +
           std::to_string(picture.picture_width) + "x" + std::to_string(picture.picture_height) +
           " pixels. Read the numbers off that image, or take a fresh look first.";
}

bool region_inside(const PictureRegion& r, const LastPicture& p) {
    return r.x >= 0 && r.y >= 0 && r.x + r.width <= p.picture_width + 0.5 && r.y + r.height <= p.picture_height + 0.5;
}

DeskRect rect_of_screen(const ScreenInfo& s) { return {s.x, s.y, s.width, s.height}; }

std::int64_t far_edge(std::int32_t left, std::int64_t width) { return std::int64_t(left) + width; }

std::string window_key(std::uint32_t id) { return std::string(k_window_key_prefix) + std::to_string(id); }

// The window's rectangle cut to its bounds: its home screen when maximised or nearly inside
// it, else all screens.
std::optional<DeskRect> visible_rect(const DesktopEnv& env, const UserWindow& w, const std::vector<ScreenInfo>& screens) {
    const double cx = w.left + w.width * 0.5, cy = w.top + w.height * 0.5;
    const auto home = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) {
        return cx >= s.x && cy >= s.y && cx < double(far_edge(s.x, s.width)) && cy < double(far_edge(s.y, s.height));
    });
    std::int64_t bl, bt, br, bb;
    const std::int64_t wr = far_edge(w.left, w.width), wb = far_edge(w.top, w.height);
    const bool near_home = home != screens.end() && home->x - std::int64_t(w.left) <= k_window_screen_slack &&
                           home->y - std::int64_t(w.top) <= k_window_screen_slack &&
                           wr - far_edge(home->x, home->width) <= k_window_screen_slack &&
                           wb - far_edge(home->y, home->height) <= k_window_screen_slack;
    if (home != screens.end() && (w.maximized || near_home)) {
        bl = home->x, bt = home->y, br = far_edge(home->x, home->width), bb = far_edge(home->y, home->height);
    } else {
        const ScreenRect all = all_screens_rect(env);
        bl = all.x, bt = all.y, br = far_edge(all.x, all.width), bb = far_edge(all.y, all.height);
    }
    const std::int64_t l = std::max<std::int64_t>(w.left, bl), t = std::max<std::int64_t>(w.top, bt);
    const std::int64_t r = std::min(wr, br), b = std::min(wb, bb);
    if (r <= l || b <= t) return std::nullopt;
    return DeskRect{static_cast<std::int32_t>(l), static_cast<std::int32_t>(t), static_cast<std::uint32_t>(r - l),
                    static_cast<std::uint32_t>(b - t)};
}

// The close-up inside the window's visible rectangle.
Result<DeskRect> window_closeup(const UserWindow& w, const DeskRect& visible, const PictureRegion& region) {
    double x0, y0, x1, y1;
    const auto last = last_picture();
    if (last && last->key == window_key(w.window_id)) {
        if (!region_inside(region, *last)) return fail(region_outside_text(*last));
        const double s = picture_scale(*last);
        x0 = saturate_i32(last->left + region.x * s), y0 = saturate_i32(last->top + region.y * s);
        x1 = saturate_i32(last->left + (region.x + region.width) * s);
        y1 = saturate_i32(last->top + (region.y + region.height) * s);
    } else {
        x0 = double(saturate_i32(region.x)) + visible.left, y0 = double(saturate_i32(region.y)) + visible.top;
        x1 = double(saturate_i32(region.x + region.width)) + visible.left;
        y1 = double(saturate_i32(region.y + region.height)) + visible.top;
    }
    const double vr = double(far_edge(visible.left, visible.width)), vb = double(far_edge(visible.top, visible.height));
    x0 = std::clamp(x0, double(visible.left), vr), x1 = std::clamp(x1, double(visible.left), vr);
    y0 = std::clamp(y0, double(visible.top), vb), y1 = std::clamp(y1, double(visible.top), vb);
    if (x1 <= x0 || y1 <= y0) return fail(std::string(k_closeup_outside_window_text));
    return DeskRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::uint32_t>(x1 - x0),
                    static_cast<std::uint32_t>(y1 - y0)};
}

Result<nlohmann::json> window_mode(const DesktopEnv& env, const tools::ToolContext& ctx, std::string_view name,
                                   const std::optional<PictureRegion>& region, std::uint32_t limit) {
    const std::vector<ScreenInfo> screens = TRY(list_screens(env));
    auto found = find_window_by_name(list_user_windows(), name);
    if (!found)
        return fail("no open window matches \"" + std::string(name) + "\". Call desktop_windows to see what is open.");
    UserWindow w = std::move(*found);
    if (w.own) return fail(std::string(k_own_window_picture_text));
    bool brought_back = false;
    if (w.minimized) {
        restore_hidden_window(w.window_id);
        if (auto fresh = window_record_by_id(w.window_id)) w = std::move(*fresh);
        if (w.minimized)
            return fail("\"" + w.title + "\" is minimized and the system would not bring it back; call desktop_focus on "
                                         "it first");
        brought_back = true;
    }
    if (w.width <= 0 || w.height <= 0) return fail("\"" + w.title + "\" has no visible area to photograph");
    const auto visible = visible_rect(env, w, screens);
    if (!visible) return fail(no_visible_area_text(w.title));
    const DeskRect rect = region ? TRY(window_closeup(w, *visible, *region)) : *visible;
    step_aside_main_window(env, ctx.app, {rect});
    PictureRequest request;
    request.image = TRY(capture_desk_region(env, screens, rect));
    request.key = window_key(w.window_id);
    request.short_description = region ? "close-up on \"" + w.title + "\"" : "the window \"" + w.title + "\"";
    request.covered = rect;
    const std::string description = std::string(region ? "a close-up of the window" : "the window") + " \"" + w.title +
                                    "\" (" + (w.app_name.empty() ? std::string("unknown app") : w.app_name) + ") at (" +
                                    std::to_string(rect.left) + ", " + std::to_string(rect.top) + ")" +
                                    (brought_back ? std::string(k_brought_back_note) : std::string()) +
                                    (w.covered ? std::string(k_partly_covered_note) : std::string());
    nlohmann::json out = TRY(publish_desk_picture(env, ctx.workspace_root, request, limit, screens,
                                                  region ? "window-closeup" : "window", description));
    if (auto tip = app_tip_for(ctx.job_tag, w.app_name, w.title)) out["appTips"] = std::move(*tip);
    return out;
}

Result<nlohmann::json> desk_closeup_mode(const DesktopEnv& env, const tools::ToolContext& ctx,
                                         const PictureRegion& region, std::uint32_t limit) {
    const LastPicture current = TRY(current_picture());
    const LastPicture chosen = picture_for_points(current, picture_before_closeup(),
                                                  {{region.x, region.y}, {region.x + region.width, region.y + region.height}});
    if (!region_inside(region, chosen)) return fail(region_outside_text(chosen));
    const double s = picture_scale(chosen);
    const double l = chosen.left + region.x * s, t = chosen.top + region.y * s;
    const double r = chosen.left + (region.x + region.width) * s, b = chosen.top + (region.y + region.height) * s;
    auto size = [](double v) -> std::uint32_t {
        if (!(v >= 1)) return 1;
        return v >= 4294967295.0 ? 4294967295U : static_cast<std::uint32_t>(std::round(v));
    };
    const DeskRect rect{saturate_i32(l), saturate_i32(t), size(r - l), size(b - t)};
    const std::vector<ScreenInfo> screens = TRY(list_screens(env));
    const auto home = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& sc) {
        return rect.left >= sc.x && rect.top >= sc.y && far_edge(rect.left, rect.width) <= far_edge(sc.x, sc.width) &&
               far_edge(rect.top, rect.height) <= far_edge(sc.y, sc.height);
    });
    if (home == screens.end()) return fail(std::string(k_closeup_crosses_screens_text));
    step_aside_main_window(env, ctx.app, {rect});
    PictureRequest request;
    request.image = TRY(capture_desk_region(env, screens, rect));
    request.key = std::string(k_monitor_key_prefix) + std::to_string(home->id);
    request.short_description = "close-up on \"" + home->label + "\"";
    request.covered = rect;
    const std::string description = "a close-up of \"" + home->label + "\" at (" + std::to_string(rect.left) + ", " +
                                    std::to_string(rect.top) + ") on the desk";
    return publish_desk_picture(env, ctx.workspace_root, request, limit, screens, "closeup", description);
}

Result<nlohmann::json> screen_mode(const DesktopEnv& env, const tools::ToolContext& ctx, std::string_view text,
                                   std::uint32_t limit) {
    const std::vector<ScreenInfo> screens = TRY(list_screens(env));
    const auto screen = screen_for_text(screens, text);
    if (!screen) return capture_whole_desk(env, ctx.app, ctx.workspace_root, screens, limit);
    step_aside_main_window(env, ctx.app, {rect_of_screen(*screen)});
    PictureRequest request;
    request.image = TRY(capture_screen_image(env, *screen));
    request.key = std::string(k_monitor_key_prefix) + std::to_string(screen->id);
    request.short_description = screen->label;
    request.covered = rect_of_screen(*screen);
    return publish_desk_picture(env, ctx.workspace_root, request, limit, screens, "screen",
                                "\"" + screen->label + "\", the whole screen");
}

}  // namespace

Result<std::optional<PictureRegion>> region_from_args(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("region")) return std::optional<PictureRegion>();
    const nlohmann::json& region = args["region"];
    if (!region.is_object()) return fail(std::string(k_region_not_object_text));
    auto number = [&](const char* key, const char* stand_in) -> Result<double> {
        auto it = region.find(key);
        if ((it == region.end() || !it->is_number()) && stand_in) it = region.find(stand_in);
        if (it == region.end() || !it->is_number()) return fail("region needs a number '" + std::string(key) + "'");
        return it->get<double>();
    };
    PictureRegion out;
    out.x = TRY(number("x", nullptr));
    out.y = TRY(number("y", nullptr));
    out.width = TRY(number("width", "w"));
    out.height = TRY(number("height", "h"));
    if (!(out.width > 0) || !(out.height > 0)) return fail(std::string(k_region_positive_text));
    return std::optional<PictureRegion>(out);
}

std::optional<ScreenInfo> screen_for_text(const std::vector<ScreenInfo>& screens, std::string_view text) {
    const std::string lowered = text::ascii_lower(text::trim(text));
    if (std::find(std::begin(k_all_screens_words), std::end(k_all_screens_words), lowered) != std::end(k_all_screens_words))
        return std::nullopt;
    const auto primary = [&] {
        const auto it = std::find_if(screens.begin(), screens.end(), [](const ScreenInfo& s) { return s.primary; });
        return it != screens.end() ? *it : screens.front();
    };
    if (lowered.empty()) return primary();
    if (lowered.starts_with(k_monitor_key_prefix)) {
        const auto id = parse_source_number(text::trim(std::string_view(lowered).substr(k_monitor_key_prefix.size())));
        const auto it = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) { return id && s.id == *id; });
        if (it != screens.end()) return *it;
    }
    if (const auto n = parse_source_number(lowered); n && *n >= 1 && *n <= screens.size()) return screens[*n - 1];
    const auto named = std::find_if(screens.begin(), screens.end(), [&](const ScreenInfo& s) {
        return text::ascii_lower(s.label).find(lowered) != std::string::npos;
    });
    return named != screens.end() ? *named : primary();
}

namespace {

// Whether the run works in the workspace folder, with no project: its pictures are not the
// user's documents.
bool works_without_project(const DesktopEnv& env, const tools::ToolContext& ctx) {
    if (ctx.workspace_root.empty()) return true;
    if (!env.state || !env.state->settings) return false;
    std::error_code ec;
    return std::filesystem::equivalent(ctx.workspace_root,
                                       state::workspace_dir(env.state->settings->snapshot().workspace_dir), ec);
}

// Keeps the newest k_loose_pictures_kept desk pictures ("{kind}-{ms}.jpg") of the folder.
void prune_loose_pictures(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, fs::path>> pictures;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".jpg") || name.find('-') == std::string::npos || !it->is_regular_file(ec)) continue;
        pictures.emplace_back(it->last_write_time(ec), it->path());
    }
    if (pictures.size() <= k_loose_pictures_kept) return;
    std::sort(pictures.begin(), pictures.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = k_loose_pictures_kept; i < pictures.size(); ++i) fs::remove(pictures[i].second, ec);
}

Result<nlohmann::json> capture_desktop_picture(const DesktopEnv& env, const tools::ToolContext& ctx,
                                               const nlohmann::json& args, std::uint64_t width_limit);

}  // namespace

Result<nlohmann::json> capture_desktop_for_tool(const DesktopEnv& env, const tools::ToolContext& ctx,
                                                const nlohmann::json& args, std::uint64_t width_limit) {
    if (!works_without_project(env, ctx)) return capture_desktop_picture(env, ctx, args, width_limit);
    // No project: the picture is kept in our data folder, standing in for the project (the
    // session's runtime folder is emptied at logout, while a chat may still show the picture),
    // and that folder stays small.
    tools::ToolContext loose = ctx;
    loose.workspace_root = env.data_dir && !env.data_dir->empty() ? *env.data_dir : state::app_data_dir();
    auto out = capture_desktop_picture(env, loose, args, width_limit);
    if (out) prune_loose_pictures(tools::screenshots_folder(loose.workspace_root));
    return out;
}

namespace {

Result<nlohmann::json> capture_desktop_picture(const DesktopEnv& env, const tools::ToolContext& ctx,
                                               const nlohmann::json& args, std::uint64_t width_limit) {
    if (!ctx.app) return fail(std::string(k_needs_app_window_text));
    if (!desktop_control_ready(env)) return fail(std::string(k_preview_only_desktop_text));
    TRY(engage_computer_use(env));
    const auto limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(width_limit, k_desk_width_min, k_desk_width_max));
    const nlohmann::json none = nlohmann::json::object();
    const nlohmann::json& given = args.is_object() ? args : none;
    std::string screen;
    if (auto it = given.find("screen"); it != given.end() && it->is_string())
        screen = std::string(text::trim(it->get_ref<const std::string&>()));
    const std::optional<PictureRegion> region = TRY(region_from_args(given));
    if (const auto window = json_arg_text(given, "window")) return window_mode(env, ctx, *window, region, limit);
    if (region) return desk_closeup_mode(env, ctx, *region, limit);
    return screen_mode(env, ctx, screen, limit);
}

}  // namespace

}  // namespace brind::desktop
