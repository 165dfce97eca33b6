#include "desktop/desktop_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/desktop_env.hpp"
#include "desktop/full_control.hpp"
#include "desktop/overlay.hpp"
#include "desktop/screen_sources.hpp"

#include <nlohmann/json.hpp>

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
}

}  // namespace brind::desktop
