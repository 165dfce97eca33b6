#include "desktop/desktop_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "desktop/desktop_env.hpp"
#include "desktop/full_control.hpp"

#include <nlohmann/json.hpp>

namespace brind::desktop {
namespace {

using commands::CommandContext;
using commands::NoArgs;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_module = "desktop";

// Enable and disable write files and (on Wayland) may wait for the user's answer to the
// desktop's questions: they run on the blocking pool and answer from there.
Result<Value> on_blocking_pool(const CommandContext& ctx, Result<Value> (*work)(const DesktopEnv&)) {
    TRY(commands::app_state(ctx));
    return commands::settle_from_blocking_job(ctx, [env = desktop_env(ctx.services()), work] { return work(env); });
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
}

}  // namespace brind::desktop
