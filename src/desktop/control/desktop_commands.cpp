#include "desktop/control/desktop_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/control/desktop_env.hpp"
#include "desktop/control/engagement.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/control/overlay.hpp"
#include "desktop/windows/screen_sources.hpp"
#include "desktop/windows/user_windows.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "tools/call/tool_context.hpp"

namespace brind::desktop {
namespace {

using commands::CommandContext;
using commands::field;
using commands::NoArgs;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_module = "desktop";

struct ScreenFrameArgs {
    std::optional<std::string> source;
    std::optional<std::uint32_t> max_width;
    std::optional<std::uint8_t> quality;
    static constexpr auto fields =
        std::tuple{field("source", &ScreenFrameArgs::source), field("maxWidth", &ScreenFrameArgs::max_width),
                   field("quality", &ScreenFrameArgs::quality)};
};

// Enable and disable write files and (on Wayland) may wait for the user's answer to the
// desktop's questions: they run on the blocking pool and answer from there.
Result<Value> on_blocking_pool(const CommandContext& ctx, Result<Value> (*work)(const DesktopEnv&)) {
    TRY(commands::app_state(ctx));
    return commands::settle_from_blocking_job(ctx, [env = desktop_env(ctx.services()), work] { return work(env); });
}

struct StopAreaArgs {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    static constexpr auto fields = std::tuple{field("x", &StopAreaArgs::x), field("y", &StopAreaArgs::y),
                                              field("width", &StopAreaArgs::width),
                                              field("height", &StopAreaArgs::height)};
};

Result<Value> sources_json(const DesktopEnv& env) {
    Value out = Value::array();
    for (const ScreenSource& s : TRY(screen_sources(x11_capture_library(env.app)))) out.push_back(to_json(s));
    return out;
}

}  // namespace

void register_desktop_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    r.add<NoArgs>("full_control_enable", [](const CommandContext& ctx, const NoArgs&) {
        return on_blocking_pool(ctx, full_control_enable);
    });
    r.add<NoArgs>("full_control_disable", [](const CommandContext& ctx, const NoArgs&) {
        return on_blocking_pool(ctx, full_control_disable);
    });
    r.add<NoArgs>("full_control_status", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        TRY(commands::app_state(ctx));
        return full_control_status(desktop_env(ctx.services()));
    });
    // Listing and capturing read the X server at length: each call is its own blocking job.
    r.add<NoArgs>("screen_sources", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, [env = desktop_env(ctx.services())] { return sources_json(env); });
    });
    r.add<ScreenFrameArgs>("screen_frame", [](const CommandContext& ctx, const ScreenFrameArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, [env = desktop_env(ctx.services()), a]() -> Result<Value> {
            std::optional<std::uint32_t> quality;
            if (a.quality) quality = *a.quality;
            const ScreenFrame frame =
                TRY(screen_frame(x11_capture_library(env.app), a.source.value_or(""), a.max_width, quality));
            return to_json(frame);
        });
    });
    // The overlay page's polls, answered on the main thread where its calls arrive.
    r.add<NoArgs>("cu_cursor", [](const CommandContext&, const NoArgs&) -> Result<Value> { return cu_cursor(); });
    r.add<NoArgs>("cu_screens", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return cu_screens(desktop_env(ctx.services()));
    });
    r.add<NoArgs>("cu_ready", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        cu_ready(desktop_env(ctx.services()));
        return Value(nullptr);
    });
    r.add<NoArgs>("cu_quiet", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        cu_quiet();
        return Value(nullptr);
    });
    // The overlay's Stop: where it is (only there does the overlay take clicks), and its click.
    r.add<StopAreaArgs>("cu_stop_area", [](const CommandContext& ctx, const StopAreaArgs& a) -> Result<Value> {
        const ScreenRect area{static_cast<std::int32_t>(std::clamp<std::int64_t>(a.x, INT32_MIN, INT32_MAX)),
                              static_cast<std::int32_t>(std::clamp<std::int64_t>(a.y, INT32_MIN, INT32_MAX)),
                              static_cast<std::int32_t>(std::min<std::uint32_t>(a.width, INT32_MAX)),
                              static_cast<std::int32_t>(std::min<std::uint32_t>(a.height, INT32_MAX))};
        cu_stop_area(area);
        // The window's own idea of where it takes the pointer, then the X server's.
        if (shell::App* app = ctx.services().app)
            (void)app->window_input_area(std::string(k_overlay_label),
                                         shell::WindowBounds{area.x, area.y, static_cast<std::uint32_t>(area.width),
                                                             static_cast<std::uint32_t>(area.height)});
        if (tools::computer_use_active.load()) refresh_overlay_input_shape();
        return Value(nullptr);
    });
    r.add<NoArgs>("cu_stop", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        user_stop_computer_use();
        return Value(nullptr);
    });
}

}  // namespace brind::desktop
