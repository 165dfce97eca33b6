#include "pane/commands/pane_commands.hpp"

#include "commands/dispatcher.hpp"
#include "pane/tools/browser_bridge.hpp"
#include "pane/view/capture.hpp"
#include "pane/commands/design_mode.hpp"
#include "pane/commands/device_views.hpp"
#include "pane/serve/expo_server.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/view/pane_watch.hpp"
#include "pane/serve/preview_server.hpp"
#include "pane/commands/preview_shot.hpp"
#include "platform/text.hpp"
#include "shell/child_view.hpp"
#include "state/app_state.hpp"

#include <nlohmann/json.hpp>

namespace brind::pane {
namespace {

using commands::CommandContext;
using commands::field;
using commands::NoArgs;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_module = "pane";

struct OpenArgs {
    std::string url;
    double x = 0, y = 0, width = 0, height = 0;
    static constexpr auto fields = std::tuple{field("url", &OpenArgs::url), field("x", &OpenArgs::x),
                                              field("y", &OpenArgs::y), field("width", &OpenArgs::width),
                                              field("height", &OpenArgs::height)};
};
struct BoundsArgs {
    double x = 0, y = 0, width = 0, height = 0;
    static constexpr auto fields = std::tuple{field("x", &BoundsArgs::x), field("y", &BoundsArgs::y),
                                              field("width", &BoundsArgs::width), field("height", &BoundsArgs::height)};
};
struct NavigateArgs {
    std::string url;
    static constexpr auto fields = std::tuple{field("url", &NavigateArgs::url)};
};
struct HistoryArgs {
    std::string action;
    static constexpr auto fields = std::tuple{field("action", &HistoryArgs::action)};
};
struct VisibleArgs {
    bool visible = false;
    static constexpr auto fields = std::tuple{field("visible", &VisibleArgs::visible)};
};
struct PausedArgs {
    bool paused = false;
    static constexpr auto fields = std::tuple{field("paused", &PausedArgs::paused)};
};

struct BrowserResultArgs {
    std::string id;
    bool ok = false;
    nlohmann::json result;
    std::optional<std::string> error;
    static constexpr auto fields =
        std::tuple{field("id", &BrowserResultArgs::id), field("ok", &BrowserResultArgs::ok),
                   field("result", &BrowserResultArgs::result), field("error", &BrowserResultArgs::error)};
};
struct ThemeArgs {
    std::string background;
    bool dark = false;
    static constexpr auto fields = std::tuple{field("background", &ThemeArgs::background), field("dark", &ThemeArgs::dark)};
};
struct MutedArgs {
    bool muted = false;
    static constexpr auto fields = std::tuple{field("muted", &MutedArgs::muted)};
};
struct DeviceArgs {
    std::string device;
    double width = 0, height = 0;
    static constexpr auto fields = std::tuple{field("device", &DeviceArgs::device), field("width", &DeviceArgs::width),
                                              field("height", &DeviceArgs::height)};
};

struct DesignArgs {
    bool on = false;
    static constexpr auto fields = std::tuple{field("on", &DesignArgs::on)};
};
struct PreviewShotArgs {
    ShotRect rect;
    ViewSize viewport;
    std::optional<ShotRect> stage;
    std::optional<std::uint32_t> max_width;
    static constexpr auto fields =
        std::tuple{field("rect", &PreviewShotArgs::rect), field("viewport", &PreviewShotArgs::viewport),
                   field("stage", &PreviewShotArgs::stage), field("maxWidth", &PreviewShotArgs::max_width)};
};
struct ExpoPathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &ExpoPathArgs::path)};
};
struct ExpoStartArgs {
    std::string path;
    bool tunnel = false;
    static constexpr auto fields = std::tuple{field("path", &ExpoStartArgs::path), field("tunnel", &ExpoStartArgs::tunnel)};
};

struct RouteArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &RouteArgs::path)};
};

constexpr std::string_view k_state_script =
    "({ ready: document.readyState !== 'loading', url: location.href, title: document.title })";

PaneEnv env_of(const CommandContext& ctx) { return pane_env(ctx.services()); }

// The page's state. While a load asked of the pane has not committed, the document that
// answers is the one being left (or a new pane's empty one): that page is not ready, or an
// agent's next action would find the old page. The question comes before the script, so a
// commit between the two cannot pass the old document off as the new one.
Result<Value> page_state(const PaneEnv& env) {
    const bool on_its_way = env.app && shell::child_view_awaits_load(*env.app, k_pane_label).value_or(false);
    Value state = Value(TRY(pane_evaluate(env, k_state_script)));
    if (on_its_way && state.is_object()) state["ready"] = false;
    return state;
}

Result<Value> done(Result<void> outcome) {
    if (!outcome) return fail(std::move(outcome).error());
    return Value(nullptr);
}

Result<Value> open(const CommandContext& ctx, const OpenArgs& a) {
    // Recorded before the address is read, so a refused address is what a restart would try.
    pane_state().set_placement({a.url, a.x, a.y, a.width, a.height});
    return done(open_pane_browser(env_of(ctx), a.url, a.x, a.y, a.width, a.height));
}

Result<Value> bounds(const CommandContext& ctx, const BoundsArgs& a) {
    pane_state().set_bounds(a.x, a.y, a.width, a.height);
    PaneEnv env = env_of(ctx);
    if (!pane_exists(env)) return Value(nullptr);
    return done(place_pane_at_bounds(env, a.x, a.y, a.width, a.height));
}

Result<Value> navigate(const CommandContext& ctx, const NavigateArgs& a) {
    url::Url address = TRY(pane_address(a.url));
    PaneEnv env = env_of(ctx);
    if (!pane_exists(env)) return fail(std::string(k_pane_not_open_text));
    return done(shell::load_child_view(*env.app, k_pane_label, std::string(address.href())));
}

Result<Value> history(const CommandContext& ctx, const HistoryArgs& a) {
    std::string script;
    if (a.action == "back")
        script = "history.back()";
    else if (a.action == "forward")
        script = "history.forward()";
    else if (a.action == "reload")
        script = "location.reload()";
    else
        return fail("unknown browser action: " + a.action);
    PaneEnv env = env_of(ctx);
    if (!pane_exists(env)) return fail(std::string(k_pane_not_open_text));
    // Handed over without waiting: the page may be the one that does not answer.
    shell::evaluate_in_view(*env.app, k_pane_label, std::move(script), shell::ScriptWorld::isolated, false,
                            [](shell::ScriptOutcome) {});
    return Value(nullptr);
}

Result<Value> visible(const CommandContext& ctx, const VisibleArgs& a) {
    pane_state().marks.shown.store(a.visible);
    PaneEnv env = env_of(ctx);
    if (!pane_exists(env)) return Value(nullptr);
    return done(shell::set_child_view_visible(*env.app, k_pane_label, a.visible));
}

Result<Value> paused(const CommandContext& ctx, const PausedArgs& a) {
    pane_state().marks.paused.store(a.paused);
    if (a.paused) {
        PaneEnv env = env_of(ctx);
        (void)set_pane_cursor_overlay(env, false);
        release_file_chooser_later(env);
    }
    return Value(nullptr);
}

Result<Value> browser_result(const CommandContext&, const BrowserResultArgs& a) {
    const nlohmann::json error = a.error ? nlohmann::json(*a.error) : nlohmann::json(nullptr);
    deliver_browser_answer(a.id, browser_answer(a.ok, a.result, error));
    return Value(nullptr);
}

Result<Value> theme(const CommandContext& ctx, const ThemeArgs& a) {
    if (auto colour = parse_pane_background(a.background)) {
        pane_state().set_theme(PaneTheme{*colour});
        PaneEnv env = env_of(ctx);
        if (pane_exists(env)) (void)shell::set_child_view_background(*env.app, k_pane_label, *colour);
    }
    return Value(nullptr);
}

Result<Value> muted(const CommandContext& ctx, const MutedArgs& a) {
    PaneEnv env = env_of(ctx);
    if (!pane_exists(env)) return Value(nullptr);
    return done(shell::set_child_view_muted(*env.app, k_pane_label, a.muted));
}

void register_expo_commands(commands::Dispatcher::Registrar& r) {
    r.add<ExpoPathArgs>("expo_detect", [](const CommandContext&, const ExpoPathArgs& a) -> Result<Value> {
        return Value(is_expo_project(a.path));
    });
    r.add<ExpoStartArgs>("expo_start", [](const CommandContext& ctx, const ExpoStartArgs& a) -> Result<Value> {
        return done(expo_start(ExpoEnv{ctx.services().app, ctx.services().expo}, a.path, a.tunnel));
    });
    r.add<NoArgs>("expo_status", [](const CommandContext&, const NoArgs&) -> Result<Value> { return expo_status(); });
    r.add<NoArgs>("expo_stop", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        stop_expo_server();
        return Value(nullptr);
    });
}

}  // namespace

std::optional<std::array<std::uint8_t, 3>> parse_pane_background(std::string_view text) {
    const std::string_view t = text::trim(text);
    if (t.size() != 7 || t[0] != '#') return std::nullopt;
    std::array<std::uint8_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        int value = 0;
        for (char c : t.substr(1 + 2 * i, 2)) {
            int digit = 0;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return std::nullopt;
            value = value * 16 + digit;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

void register_pane_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    r.add<OpenArgs>("pane_browser_open", open);
    r.add<BoundsArgs>("pane_browser_bounds", bounds);
    r.add<NavigateArgs>("pane_browser_navigate", navigate);
    r.add<HistoryArgs>("pane_browser_history", history);
    r.add<VisibleArgs>("pane_browser_visible", visible);
    r.add<NoArgs>("pane_browser_close", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        close_pane_browser(env_of(ctx));
        return Value(nullptr);
    });
    r.add<NoArgs>("pane_browser_release", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        release_file_chooser_later(env_of(ctx));
        return Value(nullptr);
    });
    r.add<NoArgs>("pane_browser_png", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return Value(TRY(capture_pane_picture(env_of(ctx))));
    });
    r.add<VisibleArgs>("pane_browser_overlay", [](const CommandContext& ctx, const VisibleArgs& a) -> Result<Value> {
        return done(set_pane_cursor_overlay(env_of(ctx), a.visible));
    });
    r.add<PausedArgs>("pane_browser_paused", paused);
    r.add<BrowserResultArgs>("browser_result", browser_result);
    r.add<NoArgs>("pane_browser_state", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return page_state(env_of(ctx));
    });
    r.add<ThemeArgs>("pane_browser_theme", theme);
    r.add<MutedArgs>("pane_browser_muted", muted);
    r.add<NoArgs>("pane_browser_devices",
                  [](const CommandContext&, const NoArgs&) -> Result<Value> { return Value(device_list()); });
    r.add<NoArgs>("preview_server_url", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        auto url = preview_server_url();
        return url ? Value(*url) : Value(nullptr);
    });
    r.add<RouteArgs>("preview_route", [](const CommandContext& ctx, const RouteArgs& a) -> Result<Value> {
        auto route = TRY(preview_route(*ctx.services().state, a.path));
        return route ? Value(*route) : Value(nullptr);
    });
    r.add<NoArgs>("capture_pane_png", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return Value(TRY(capture_main_window_png(env_of(ctx))));
    });
    r.add<PreviewShotArgs>("preview_shot", [](const CommandContext& ctx, const PreviewShotArgs& a) -> Result<Value> {
        return preview_shot(env_of(ctx), a.rect, a.viewport, a.stage, a.max_width);
    });
    r.add<DesignArgs>("pane_design_set", [](const CommandContext& ctx, const DesignArgs& a) -> Result<Value> {
        return Value(TRY(pane_design_set(env_of(ctx), a.on)));
    });
    r.add<NoArgs>("pane_design_poll", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return Value(TRY(pane_design_poll(env_of(ctx))));
    });
    r.add<BoundsArgs>("pane_design_shot", [](const CommandContext& ctx, const BoundsArgs& a) -> Result<Value> {
        return Value(TRY(pane_design_shot(env_of(ctx), a.x, a.y, a.width, a.height)));
    });
    r.add<DeviceArgs>("pane_browser_device", [](const CommandContext& ctx, const DeviceArgs& a) -> Result<Value> {
        return done(switch_device_view(env_of(ctx), a.device, a.width, a.height));
    });
    register_expo_commands(r);
}

}  // namespace brind::pane
