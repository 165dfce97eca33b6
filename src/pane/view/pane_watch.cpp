#include "pane/view/pane_watch.hpp"

#include "pane/view/capture.hpp"
#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "shell/shell.hpp"

#include <charconv>

namespace brind::pane {

using nlohmann::json;

void on_pane_navigation(shell::App& app, const std::string& uri) {
    // A view on its way out reports an empty address, and a refused load may be named before
    // it is refused: neither is a place the pane went to.
    auto parsed = url::parse(uri);
    if (!parsed || !pane_may_load(parsed->href())) return;
    std::string address(parsed->href());
    pane_state().set_url(address);
    app.emit("pane-browser-nav", json(address));
}

Result<json> report_pane_takeover(const PaneEnv& env, json args, int seconds) {
    if (!env.app) return fail(std::string(k_pane_not_open_text));
    auto run = [&](const json& a) -> Result<json> {
        auto outcome = TRY(evaluate_with_timeout(*env.app, k_pane_label, script_call(k_drive_script, a),
                                                 shell::ScriptWorld::isolated, false, seconds));
        if (outcome.kind != shell::ScriptOutcome::Kind::value) return fail(outcome.error);
        return outcome.value;
    };
    json answer = TRY(run(args));
    if (!answer.is_object() || !answer.contains("person") || answer["person"] != json(true)) return json::object();
    PaneState& state = pane_state();
    // An Escape of the design-pick mode, or one of a user who already holds the pane, stops nothing.
    if (state.marks.design.load() || state.marks.paused.exchange(true)) {
        args["ignorePerson"] = true;
        TRY(run(args));
        return json::object();
    }
    (void)set_pane_cursor_overlay(env, false);
    release_file_chooser_later(env);
    env.app->emit("pane-browser-takeover", json(nullptr));
    return fail(std::string(k_takeover_text));
}

Result<void> set_pane_cursor_overlay(const PaneEnv& env, bool show) {
    PaneState& state = pane_state();
    const bool effective = show && state.marks.shown.load();
    json args = {{"show", effective}, {"look", env.cu_look ? env.cu_look->current() : std::string()}};
    TRY(pane_evaluate(env, script_call(k_cursor_overlay_script, args)));
    state.marks.overlay_shown.store(effective);
    return {};
}

std::string cursor_point_text(double x, double y) {
    auto one = [](double v) {
        char buffer[400];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
        return ec == std::errc() ? std::string(buffer, end) : std::string("0");
    };
    return one(x) + ", " + one(y);
}

Result<void> show_pane_cursor(const PaneEnv& env, std::optional<std::pair<double, double>> point, bool click) {
    json args = {{"show", true},
                 {"point", point ? cursor_point_text(point->first, point->second) : std::string()},
                 {"click", click},
                 {"look", env.cu_look ? env.cu_look->current() : std::string()}};
    TRY(pane_evaluate(env, script_call(k_cursor_overlay_script, args)));
    pane_state().marks.overlay_shown.store(true);
    return {};
}

void release_file_chooser(const PaneEnv& env) {
    PaneState& state = pane_state();
    std::lock_guard lock(state.file_chooser_lock);
    if (!state.marks.file_chooser_armed.exchange(false)) return;
    (void)pane_call(env, "Page.setInterceptFileChooserDialog", json{{"enabled", false}}, k_pane_call_seconds);
}

void release_file_chooser_later(const PaneEnv& env) {
    runtime::spawn_thread("pane-release", [env] { release_file_chooser(env); });
}

}  // namespace brind::pane
