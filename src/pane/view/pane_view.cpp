#include "pane/view/pane_view.hpp"

#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_watch.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace brind::pane {
namespace {

namespace fs = std::filesystem;

int clamp_round(double value, int low, int fallback) {
    if (std::isnan(value)) return fallback;
    double r = std::round(value);  // halves away from zero
    if (r < low) return low;
    if (r > static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(r);
}

// The profile folder made private to this user, with its parents.
Result<void> prepare_profile(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
    return {};
}

std::vector<shell::ChildScript> pane_scripts() {
    return {
        {std::string(k_page_errors_script), false, false},
        {std::string(k_pointer_guard_script), true, true},
        {std::string(k_escape_watch_script), true, true},
    };
}

}  // namespace

bool pane_may_load(std::string_view uri) {
    auto parsed = url::parse(uri);
    if (!parsed) return false;
    std::string_view scheme = parsed->scheme();
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" || scheme == "blob";
}

Result<url::Url> pane_address(std::string_view text) {
    auto parsed = url::parse(text::trim(text));
    if (!parsed) return fail(std::string(k_bad_address_prefix) + parsed.error().message());
    if (!pane_may_load(parsed->href())) return fail(std::string(k_web_pages_only_text));
    return parsed;
}

shell::ChildRect pane_rect(double x, double y, double width, double height) {
    return {clamp_round(x, 0, 0), clamp_round(y, 0, 0), clamp_round(width, 1, 1), clamp_round(height, 1, 1)};
}

fs::path pane_profile_dir(const fs::path& data_dir) {
    return data_dir / (pane_state().safe_mode.load() ? "pane-browser-safe" : "pane-browser");
}

bool pane_exists(const PaneEnv& env) { return env.app && shell::child_view_exists(*env.app, k_pane_label); }

Result<void> place_pane_at_bounds(const PaneEnv& env, double x, double y, double width, double height) {
    if (!env.app) return fail("the app window is gone");
    return shell::place_child_view(*env.app, k_pane_label, pane_rect(x, y, width, height));
}

Result<void> open_pane_browser(const PaneEnv& env, std::string_view url_text, double x, double y, double width,
                               double height) {
    url::Url address = TRY(pane_address(url_text));
    PaneState& state = pane_state();
    if (!env.app) return fail("the app window is gone");
    shell::App& app = *env.app;
    if (pane_exists(env)) {
        (void)place_pane_at_bounds(env, x, y, width, height);
        (void)shell::set_child_view_visible(app, k_pane_label, true);
        state.marks.shown.store(true);
        return shell::load_child_view(app, k_pane_label, std::string(address.href()));
    }
    if (!app.window_exists(k_main_label))
        return fail("the app window is gone");
    if (!env.data_dir || env.data_dir->empty())
        return fail("the browser pane has no data folder: " + std::string(commands::k_no_data_dir_text));
    const bool safe = state.safe_mode.load();
    fs::path profile = pane_profile_dir(*env.data_dir);
    if (auto made = prepare_profile(profile); !made)
        return fail("the browser pane could not prepare its profile: " + made.error().message());

    shell::ChildViewConfig config;
    config.label = k_pane_label;
    config.parent = k_main_label;
    config.uri = std::string(address.href());
    config.profile_dir = profile;
    // The web engine takes no engine switches; safe mode is its software rendering instead.
    config.hardware_acceleration = !safe;
    config.world = k_agent_world;
    config.scripts = pane_scripts();
    if (auto theme = state.theme()) config.background = theme->background;
    config.rect = pane_rect(x, y, width, height);
    config.allow_navigation = [](const std::string& uri) { return pane_may_load(uri); };
    config.on_address = [app = &app](const std::string& uri) { on_pane_navigation(*app, uri); };
    if (auto made = shell::create_child_view(app, std::move(config)); !made)
        return fail("the browser pane could not start: " + made.error().message());
    state.marks.shown.store(true);
    // The view is up once the main thread has come round to it; only then does the watcher
    // have a pane to watch.
    if (shell::run_on_main_and_wait([] {}, k_pane_ready_wait)) start_input_watch(env);
    return {};
}

void close_pane_browser(const PaneEnv& env) {
    PaneState& state = pane_state();
    state.marks.shown.exchange(false);
    state.marks.design.exchange(false);
    state.marks.file_chooser_armed.exchange(false);
    if (env.app) shell::close_child_view(*env.app, k_pane_label);
}

void start_input_watch(const PaneEnv& env) {
    if (!env.app || !env.run_input_watch) return;
    if (!pane_state().claim_input_watch()) return;
    shell::AppHandle handle(*env.app);
    // A watch that ended (its display went away, say) gives its claim back, so the next
    // engagement watches Escape again.
    if (!runtime::spawn_thread("input-watch", [body = env.run_input_watch, handle] {
            body(handle);
            pane_state().release_input_watch();
        }))
        pane_state().release_input_watch();
}

}  // namespace brind::pane
