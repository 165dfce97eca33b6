#include "desktop/tools/desktop_launch.hpp"

#include "desktop/tools/desktop_wait.hpp"

#include "desktop/tools/desktop_context.hpp"
#include "desktop/tools/desktop_find.hpp"
#include "desktop/windows/launch_entries.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace brind::desktop {
namespace {

std::string launch_quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string launch_nothing_found_text(std::string_view target) {
    return "nothing called " + launch_quoted(target) +
           " was found to open: no program by that name, no app in the menu, and no such file. Check the name, or "
           "give the full path.";
}

// The file or folder the target names: "~/" under the home folder, a relative path under the
// workspace.
std::filesystem::path launch_target_path(std::string_view target, const tools::ToolContext& ctx) {
    if (target.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && text::is_valid_utf8(home)) return std::string(home) + "/" + std::string(target.substr(2));
    }
    std::filesystem::path path{std::string(target)};
    if (path.is_relative() && !ctx.workspace_root.empty()) return ctx.workspace_root / path;
    return path;
}

std::vector<std::string> launch_words(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < s.size() && !(s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
        if (i > start) words.emplace_back(s.substr(start, i - start));
    }
    return words;
}

// Starts what the target stands for, or fails with the reason; nothing is started on a failure.
Result<void> launch_start_target(std::string_view target, const tools::ToolContext& ctx) {
    if (is_launch_address(target)) {
        TRY(check_launch_address(target));
        return start_program("xdg-open", {std::string(target)});
    }
    // A bare word names a program before a file of the project of that name: "gimp" starts
    // the program even beside a folder "gimp"; a path has a slash ("./gimp", "docs/gimp").
    const std::vector<std::string> words = launch_words(target);
    const bool bare_word = words.size() == 1 && target.find('/') == std::string_view::npos && !target.starts_with('~');
    if (bare_word && program_on_path(words.front())) return start_program(words.front(), {});
    const std::filesystem::path path = launch_target_path(target, ctx);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return start_program("xdg-open", {path.string()});
    if (words.size() == 1 && program_on_path(words.front())) return start_program(words.front(), {});
    if (words.size() > 1 && program_on_path(words.front())) return fail(std::string(k_launch_command_line_text));
    const auto entry = find_menu_entry(target);
    if (!entry) return fail(launch_nothing_found_text(target));
    std::vector<std::string> argv = TRY(parse_exec_line(entry->exec));
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return start_program(program, argv);
}

std::optional<UserWindow> launch_already_open(std::string_view target) {
    const std::string stem = launch_target_stem(target);
    std::vector<UserWindow> candidates;
    for (UserWindow& w : list_user_windows())
        if (window_is_launch_target(w, stem)) candidates.push_back(std::move(w));
    auto best = find_window_by_name(candidates, stem);
    if (!best || best->own) return std::nullopt;
    return best;
}

// The first window, topmost first, that was not there before and is not this program's.
Result<std::optional<UserWindow>> launch_wait_for_window(const tools::ToolContext& ctx,
                                                      const std::set<std::uint32_t>& before, std::uint64_t budget_ms) {
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + std::chrono::milliseconds(budget_ms);
    while (clock.mono() < deadline) {
        (void)clock.sleep_for(k_launch_poll, ctx.stop.get());
        if (ctx.stopped()) return fail(std::string(k_launch_cancelled_text));
        for (UserWindow& w : list_user_windows())
            if (!w.own && !before.contains(w.window_id)) return std::optional<UserWindow>(std::move(w));
    }
    return std::optional<UserWindow>{};
}

nlohmann::json launch_window_report(const DesktopEnv& env, const UserWindow& w) {
    nlohmann::json out{{"title", w.title}, {"app", w.app_name}};
    const auto screens = list_screens(env);
    const auto label = screen_for_point(screens ? *screens : std::vector<ScreenInfo>{}, w.left + w.width / 2,
                                        w.top + w.height / 2);
    out["screen"] = label ? nlohmann::json(*label) : nlohmann::json(nullptr);
    out["size"] = std::to_string(w.width) + "x" + std::to_string(w.height);
    out["minimize"] = w.minimized;
    out["maximize"] = w.maximized;
    out["focused"] = w.active;
    return out;
}

}  // namespace

Result<nlohmann::json> desktop_launch(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args) {
    const auto given = json_arg_text(args, "target");
    if (!given) return fail(std::string(k_launch_missing_target_text));
    const std::string& target = *given;
    std::uint64_t budget = k_launch_default_wait_ms;
    if (const auto wait_ms = tools::json_arg_u64(args, "waitMs")) budget = std::min(*wait_ms, k_launch_max_wait_ms);
    else if (tools::json_arg_bool(args, "wait") == false) budget = 0;
    const bool maximize = tools::json_arg_bool(args, "maximize").value_or(true);
    const bool new_window = tools::json_arg_bool(args, "newWindow").value_or(false);
    const bool address = is_launch_address(target);

    std::optional<UserWindow> window;
    bool was_open = false;
    if (!new_window && !address) {
        window = launch_already_open(target);
        if (window) {
            (void)raise_window(window->window_id);
            was_open = true;
        }
    }
    if (!was_open) {
        std::set<std::uint32_t> before;
        for (const UserWindow& w : list_user_windows()) before.insert(w.window_id);
        TRY(launch_start_target(target, ctx));
        if (budget > 0) window = TRY(launch_wait_for_window(ctx, before, budget));
    }
    if (window) {
        if (maximize && !window->maximized) (void)maximize_window(window->window_id);
        if (auto fresh = window_record_by_id(window->window_id)) window = std::move(fresh);
    }

    std::string did;
    if (was_open)
        did = launch_quoted(target) + " was already open; brought its window " + launch_quoted(window->title) + " to the front";
    else if (window)
        did = "opened " + launch_quoted(target) + "; its window " + launch_quoted(window->title) + " is now open" +
              (window->maximized ? " and filling its screen" : "");
    else if (budget > 0)
        did = "asked the system to open " + launch_quoted(target) + "; no new window appeared in " + std::to_string(budget) +
              " ms";
    else
        did = "asked the system to open " + launch_quoted(target);

    nlohmann::json out{{"ok", true}, {"did", did}};
    if (window) {
        out["window"] = launch_window_report(env, *window);
        if (!window->active)
            out["note"] = "it is not in front yet - look at its screen and click it once before typing into it";
        else if (maximize && !window->maximized)
            out["note"] = "it keeps its own size; look at it (or photograph it with window: \"...\") and click inside it";
        else
            out["note"] = "look at it (or photograph it with window: \"...\") before clicking anything in it";
    } else if (budget > 0) {
        out["note"] = "it may still be starting. desktop_windows or desktop_wait with window will show it when it arrives.";
    }
    out["state"] = desktop_state_for_result(env);
    return out;
}

}  // namespace brind::desktop
