#include "bridge/page/bridge_commands.hpp"

#include <nlohmann/json.hpp>

#include "bridge/accounts/auth_commands.hpp"
#include "bridge/copies/copies_commands.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/providers/provider_commands.hpp"
#include "bridge/page/local_servers.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/turn_driver.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"

namespace brind::bridge {

namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_bridge_module = "bridge";

// The page's arguments are the job's request, key by key.
struct RunArgs : BridgeRunRequest {
    static constexpr auto fields = std::tuple{
        field("sessionId", &BridgeRunRequest::session_id), field("agent", &BridgeRunRequest::agent),
        field("prompt", &BridgeRunRequest::prompt),        field("cwd", &BridgeRunRequest::cwd),
        field("resume", &BridgeRunRequest::resume),        field("mode", &BridgeRunRequest::mode),
        field("model", &BridgeRunRequest::model),          field("effort", &BridgeRunRequest::effort),
        field("fast", &BridgeRunRequest::fast),
    };
};
struct SessionArgs {
    std::string session_id;
    static constexpr auto fields = std::tuple{field("sessionId", &SessionArgs::session_id)};
};
struct StopArgs {
    std::optional<std::string> session_id;
    static constexpr auto fields = std::tuple{field("sessionId", &StopArgs::session_id)};
};
struct AnswerArgs {
    std::string request_id;
    bool allow = false;
    static constexpr auto fields =
        std::tuple{field("requestId", &AnswerArgs::request_id), field("allow", &AnswerArgs::allow)};
};

Result<std::shared_ptr<const BridgeServices>> bridge_services(const CommandContext& ctx) {
    if (!ctx.services().bridge) return fail(std::string(commands::k_not_set_up_text));
    return std::shared_ptr<const BridgeServices>(ctx.services().bridge);
}

void register_session_commands(commands::Dispatcher::Registrar& r) {
    r.add<RunArgs>("bridge_run", [](const CommandContext& ctx, const RunArgs& a) -> Result<Value> {
        auto services = TRY(bridge_services(ctx));
        BridgeRunRequest request = a;
        // Noted as the command arrives: a stop that reaches its worker before this job reaches
        // its own still stops the turn.
        auto asked = note_bridge_turn_requested(request.session_id);
        return commands::settle_from_blocking_job(ctx, [services, request, asked]() -> Result<Value> {
            auto id = TRY(bridge_run_job(services, request, asked));
            return id ? Value(*id) : Value(nullptr);
        });
    });
    r.add<SessionArgs>("bridge_active", [](const CommandContext&, const SessionArgs& a) -> Result<Value> {
        return Value(bridge_session_running(a.session_id));
    });
    r.add<AnswerArgs>("bridge_answer", [](const CommandContext&, const AnswerArgs& a) -> Result<Value> {
        return Value(answer_bridge_request(a.request_id, a.allow));
    });
    r.add<StopArgs>("bridge_stop", [](const CommandContext& ctx, const StopArgs& a) -> Result<Value> {
        auto services = TRY(bridge_services(ctx));
        return commands::settle_from_blocking_job(ctx, [services, id = a.session_id.value_or("")]() -> Result<Value> {
            stop_bridge_session(id, services->waits);
            return Value(nullptr);
        });
    });
    r.add<SessionArgs>("bridge_close", [](const CommandContext& ctx, const SessionArgs& a) -> Result<Value> {
        auto services = TRY(bridge_services(ctx));
        return commands::settle_from_blocking_job(ctx, [services, id = a.session_id]() -> Result<Value> {
            close_bridge_session(id, services->waits);
            return Value(nullptr);
        });
    });
}

}  // namespace

void register_bridge_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_bridge_module);
    r.add<commands::NoArgs>("bridge_drivers",
                            [](const CommandContext&, const commands::NoArgs&) -> Result<Value> { return drivers_json(); });
    register_session_commands(r);
    r.add<commands::NoArgs>("bridge_local_servers", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, []() -> Result<Value> { return local_servers_json(discover_local_servers()); });
    });
    r.add<commands::NoArgs>("bridge_agents", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, []() -> Result<Value> { return installed_agents_json(); });
    });
    register_provider_commands(dispatcher);
    register_copy_commands(dispatcher);
    register_auth_commands(dispatcher);
}

}  // namespace brind::bridge
