#include "pane/headless/page_screenshot.hpp"

#include "tools/viewing/screenshots_folder.hpp"

#include "pane/tools/browser_bridge.hpp"
#include "pane/tools/screenshot_files.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace brind::pane {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::uint64_t clamp_arg(const json& args, std::string_view key, std::uint64_t fallback, std::uint64_t low,
                        std::uint64_t high) {
    return std::clamp(tools::json_arg_u64(args, key).value_or(fallback), low, high);
}

// The picture's file, reserved under a name no other call holds. It is removed when the
// render leaves nothing worth keeping.
struct ReservedPicture {
    fs::path path;
    bool keep = false;

    ReservedPicture(const ReservedPicture&) = delete;
    ReservedPicture& operator=(const ReservedPicture&) = delete;
    explicit ReservedPicture(fs::path p) : path(std::move(p)) {}
    ~ReservedPicture() {
        if (keep) return;
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Runs the browser until it ends, its deadline passes or the run stops; the picture, if any,
// is then at `picture`. Errors: "cancelled", the start failure, the wait's own error.
Result<void> render_page(const PageScreenshotEnv& env, const tools::ToolContext& ctx, const fs::path& browser,
                         const fs::path& picture, const ShotPage& page, const PageShotSize& size) {
    // Beside the picture and named after it, so a glance at the folder tells whose it is.
    // Without a profile of its own the browser would open the user's: no render then.
    const ProfileFolder profile = TRY(ProfileFolder::make(picture.parent_path(), picture.filename().string() + ".profile"));
    process::SpawnOptions spawn;
    spawn.argv = screenshot_browser_arguments(browser, profile.path(), picture, size, page.address);
    spawn.out = process::SpawnOptions::Stdio::null;
    spawn.err = process::SpawnOptions::Stdio::null;
    const auto started_at = runtime::clock().mono();
    auto child = process::spawn(std::move(spawn));
    if (!child) return fail(Error(std::string(k_start_browser_text), std::move(child.error())));
    const auto deadline = started_at + std::chrono::milliseconds(size.budget_ms) + env.render_grace;
    const BrowserEnd end = TRY(await_browser(**child, deadline, ctx.stop, env.poll));
    if (end == BrowserEnd::stopped) return fail(std::string(k_shot_cancelled_text));
    // A browser past its deadline was killed; the file alone tells whether it got that far.
    return {};
}

std::optional<std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Whether the interface sees one colour or none in the picture. Only with a window; any
// failure of the question counts as "not blank".
bool looks_blank(const tools::ToolContext& ctx, const fs::path& picture) {
    if (!ctx.app) return false;
    auto bytes = read_whole_file(picture);
    if (!bytes) return false;
    if (bytes->empty()) return true;
    auto reply = send_browser_request(*ctx.app, ctx.session_id, "inspect", json{{"png", base64::encode(*bytes)}},
                                      ctx.stop, k_inspect_seconds);
    if (!reply) return false;
    auto inspected = browser_action_result(*reply);
    if (!inspected || !inspected->is_object()) return false;
    auto uniform = inspected->find("uniform");
    return uniform != inspected->end() && *uniform == json(true);
}

Result<json> desktop_shot(const PageScreenshotEnv& env, const tools::ToolContext& ctx, const json& args) {
    if (!ctx.app) return fail(std::string(k_desktop_needs_app_text));
    if (!env.capture_desktop || !env.full_control_ready || !env.full_control_ready())
        return fail(std::string(k_preview_only_text));
    return env.capture_desktop(ctx, args, tools::json_arg_u64(args, "width").value_or(k_shot_width_default));
}

// The answer once the render is over: the page's picture, or the pane's in its place.
Result<json> judge_picture(const PageScreenshotEnv& env, const tools::ToolContext& ctx, const json& args,
                           ReservedPicture& picture, const ShotPage& page) {
    std::error_code ec;
    const auto bytes = fs::file_size(picture.path, ec);
    // The file was made empty when its name was taken: still empty means no picture came.
    if (ec || bytes == 0) {
        if (auto pane = pane_screenshot_to_file(env.pane, ctx, args, k_render_failed_note)) return std::move(*pane);
        return fail("the headless browser produced no image at " + state::path_display_text(picture.path));
    }
    const auto size = png_dimensions(picture.path);
    if (looks_blank(ctx, picture.path)) {
        if (auto pane = pane_screenshot_to_file(env.pane, ctx, args, k_render_blank_note)) {
            picture.keep = true;
            return std::move(*pane);
        }
        return fail(std::string(k_flat_colour_text));
    }
    picture.keep = true;
    return json{{"ok", true},
                {"path", state::path_display_text(picture.path)},
                {"width", size ? size->first : 0},
                {"height", size ? size->second : 0},
                {"bytes", bytes},
                {"captured", page.captured},
                {"scope", "page"},
                {"note", k_page_note}};
}

}  // namespace

PageShotSize page_shot_size(const json& args) {
    return {clamp_arg(args, "width", k_shot_width_default, k_shot_width_min, k_shot_width_max),
            clamp_arg(args, "height", k_shot_height_default, k_shot_height_min, k_shot_height_max),
            clamp_arg(args, "delayMs", k_shot_budget_default_ms, k_shot_budget_min_ms, k_shot_budget_max_ms)};
}

Result<ShotPage> shot_page(const tools::ToolContext& ctx, const json& args) {
    const json* url = args.is_object() && args.contains("url") ? &args["url"] : nullptr;
    const std::string given = url && url->is_string() ? std::string(text::trim(url->get_ref<const std::string&>())) : "";
    if (given.empty()) {
        auto found = find_project_page(ctx.workspace_root);
        if (!found) return fail(std::string(k_no_page_text));
        return ShotPage{page_file_url(*found), state::path_display_text(*found)};
    }
    // Any address the user's own browser would open, private networks included: a
    // development server elsewhere on the local network is a usual target.
    if (given.starts_with("http://") || given.starts_with("https://")) return ShotPage{given, given};
    const auto mark = given.find('?');
    const std::string query = mark == std::string::npos ? "" : given.substr(mark);
    const fs::path file = TRY(state::resolve_in_workspace(ctx.workspace_root, given.substr(0, mark),
                                                          ctx.unrestricted_paths));
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return fail("there is no page to screenshot at " + state::path_display_text(file));
    return ShotPage{page_file_url(file) + query, state::path_display_text(file) + query};
}

std::vector<std::string> screenshot_browser_arguments(const fs::path& browser, const fs::path& profile,
                                                      const fs::path& picture, const PageShotSize& size,
                                                      const std::string& address) {
    return {browser.string(),
            "--headless=new",
            "--disable-gpu",
            "--hide-scrollbars",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--mute-audio",
            "--user-data-dir=" + profile.string(),
            "--force-device-scale-factor=1",
            "--run-all-compositor-stages-before-draw",
            "--disable-new-content-rendering-timeout",
            "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height),
            "--virtual-time-budget=" + std::to_string(size.budget_ms),
            "--screenshot=" + picture.string(),
            address};
}

Result<json> tool_take_screenshot(const PageScreenshotEnv& env, const tools::ToolContext& ctx, const json& args) {
    if (ctx.stopped()) return fail(std::string(k_shot_cancelled_text));
    if (tools::targets_desktop(args)) return desktop_shot(env, ctx, args);
    const fs::path wanted = screenshot_file_path(ctx.workspace_root, args, "shot", "png");
    const ShotPage page = TRY(shot_page(ctx, args));
    const auto browser = env.find_browser ? env.find_browser() : std::nullopt;
    if (!browser) return fail(std::string(k_no_browser_text));
    const PageShotSize size = page_shot_size(args);
    // The name is taken before the browser runs, so parallel calls never share a picture.
    auto [path, file] = TRY(tools::open_new_file(wanted));
    file.reset();
    ReservedPicture picture(std::move(path));
    TRY(render_page(env, ctx, *browser, picture.path, page, size));
    return judge_picture(env, ctx, args, picture, page);
}

}  // namespace brind::pane
