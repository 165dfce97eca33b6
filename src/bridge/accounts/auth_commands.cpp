#include "bridge/accounts/auth_commands.hpp"

#include "bridge/accounts/auth_flows.hpp"
#include "bridge/programs/discovery.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/programs/sign_in_methods.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

using commands::CommandContext;
using commands::field;
using AuthValue = nlohmann::ordered_json;

constexpr std::string_view k_auth_module = "bridge";

struct SignInArgs {
    std::string instance;
    std::optional<std::string> method;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    static constexpr auto fields = std::tuple{field("instance", &SignInArgs::instance), field("method", &SignInArgs::method),
                                              field("cols", &SignInArgs::cols), field("rows", &SignInArgs::rows)};
};
struct SignOutArgs {
    std::string instance;
    static constexpr auto fields = std::tuple{field("instance", &SignOutArgs::instance)};
};
struct AuthInputArgs {
    std::uint32_t flow = 0;
    std::string data;
    static constexpr auto fields = std::tuple{field("flow", &AuthInputArgs::flow), field("data", &AuthInputArgs::data)};
};
struct AuthResizeArgs {
    std::uint32_t flow = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    static constexpr auto fields = std::tuple{field("flow", &AuthResizeArgs::flow), field("cols", &AuthResizeArgs::cols),
                                              field("rows", &AuthResizeArgs::rows)};
};
struct AuthCancelArgs {
    std::uint32_t flow = 0;
    static constexpr auto fields = std::tuple{field("flow", &AuthCancelArgs::flow)};
};

std::string auth_not_set_up_text(std::string_view instance_id) {
    return std::string(instance_id) + " is not set up in Providers.";
}

Result<ProviderInstance> auth_find_instance(const std::vector<ProviderInstance>& instances, std::string_view instance_id) {
    for (const auto& instance : instances)
        if (instance.id == instance_id) return instance;
    return fail(auth_not_set_up_text(instance_id));
}

// The cached status of the instance when it was recorded for this very driver.
std::optional<ProviderStatus> cached_status_for(std::string_view instance_id, std::string_view driver_id) {
    StatusCache& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    auto it = cache.by_instance.find(std::string(instance_id));
    if (it == cache.by_instance.end() || it->second.status.instance.driver != driver_id) return std::nullopt;
    return it->second.status;
}

void forget_cached_status(std::string_view instance_id) {
    StatusCache& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    cache.by_instance.erase(std::string(instance_id));
}

// Ends the instance's flows, then closes the sessions running on the same account.
void clean_up_before_account_change(const DriverSpec& row, const ProviderInstance& instance) {
    end_instance_sign_in_flows(instance.id);
    close_sessions_sharing_home(row, instance);
}

// What an account change works on: the instance (the first with the id), its launch and its
// registry row (null for a driver the registry lacks). Own-terminal drivers get `refusal`
// before anything is resolved.
struct AuthTarget {
    ProviderInstance instance;
    InstanceLaunch launch;
    const DriverSpec* row = nullptr;
};

Result<AuthTarget> auth_target(std::string_view instance_id, std::string_view refusal) {
    const std::vector<ProviderInstance> instances = load_bridge_providers().instances;
    AuthTarget target{TRY(auth_find_instance(instances, instance_id)), {}, nullptr};
    if (signs_in_own_terminal(target.instance.driver)) return fail(std::string(refusal));
    auto launched = resolve_instance_launch(instances, instance_id);
    if (!launched) return fail(launched.error().message());
    target.launch = std::move(*launched);
    target.row = find_driver_spec(target.launch.driver_id);
    return target;
}

BridgeEventPost event_post(const CommandContext& ctx) {
    return ctx.services().bridge ? ctx.services().bridge->bridge_app_handle : BridgeEventPost{};
}

}  // namespace

Result<AuthValue> bridge_sign_in_job(const BridgeEventPost& post, std::string_view instance_id,
                                     const std::optional<std::string>& method, std::uint16_t cols, std::uint16_t rows) {
    const AuthTarget target = TRY(auth_target(instance_id, k_sign_in_own_terminal_text));
    const auto& [instance, launch, row] = target;
    if (!row) return fail(std::string(k_no_sign_in_method_text));

    std::vector<SignInMethod> methods;
    if (auto cached = cached_status_for(instance_id, launch.driver_id); cached && !cached->sign_in.empty())
        methods = cached->sign_in;
    else
        methods = sign_in_methods(launch.driver_id);
    const SignInMethod* chosen = nullptr;
    for (const auto& candidate : methods) {
        if (!method || candidate.id == *method) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) return fail(std::string(k_no_sign_in_method_text));

    clean_up_before_account_change(*row, instance);
    if (chosen->kind == "terminal") {
        const pty::Command command = terminal_sign_in_command(launch, row->home_flag, instance.home_path, chosen->args);
        const std::uint32_t flow = TRY(start_terminal_sign_in_flow(post, instance_id, command, cols, rows, launch.secrets));
        return AuthValue{{"flow", flow}, {"kind", "terminal"}};
    }
    const std::uint32_t flow = start_agent_sign_in_flow(post, instance_id, *row, launch, chosen->id);
    return AuthValue{{"flow", flow}, {"kind", "agent"}};
}

Result<std::string> bridge_sign_out_job(std::string_view instance_id, const SignOutLimits& limits) {
    const AuthTarget target = TRY(auth_target(instance_id, k_sign_out_own_terminal_text));
    const auto& [instance, launch, row] = target;
    const std::string name = row ? std::string(row->name) : launch.driver_id;
    const std::string refused = name + " cannot sign out from Bridge. Sign out in its own app or terminal.";
    if (!row) return fail(refused);

    const auto cached = cached_status_for(instance_id, launch.driver_id);
    const bool can_sign_out = cached && cached->can_sign_out;
    const bool command_route = text::is_one_of(launch.driver_id, {"grok", "codex", "minimax"});
    if (launch.driver_id == "deepseek" || (!command_route && !can_sign_out)) return fail(refused);

    clean_up_before_account_change(*row, instance);
    std::optional<std::string> reason;
    if (command_route) {
        SignOutResult result = run_sign_out_command(launch, row->home_flag, instance.home_path, {"logout"}, limits.command);
        if (!result.ok) reason = std::move(result.text);
    } else {
        auto slot = std::make_shared<AgentChildSlot>();
        auto answer = run_acp_sign_in(*row, launch, "logout", nlohmann::json::object(), limits.agent, {}, slot);
        if (!answer) reason = answer.error().message();
    }
    forget_cached_status(instance_id);
    if (reason) return fail(name + " sign-out failed: " + *reason);
    return std::string(k_signed_out_text);
}

void register_auth_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_auth_module);
    r.add<SignInArgs>("bridge_sign_in", [](const CommandContext& ctx, const SignInArgs& a) -> Result<AuthValue> {
        return commands::settle_from_blocking_job(ctx, [post = event_post(ctx), a]() -> Result<AuthValue> {
            return bridge_sign_in_job(post, a.instance, a.method, a.cols, a.rows);
        });
    });
    r.add<SignOutArgs>("bridge_sign_out", [](const CommandContext& ctx, const SignOutArgs& a) -> Result<AuthValue> {
        return commands::settle_from_blocking_job(ctx, [instance = a.instance]() -> Result<AuthValue> {
            return AuthValue(TRY(bridge_sign_out_job(instance)));
        });
    });
    r.add<AuthInputArgs>("bridge_auth_input", [](const CommandContext& ctx, const AuthInputArgs& a) -> Result<AuthValue> {
        // Looked up and given its place here, in the order the page sent it; only the write
        // waits on the blocking pool.
        SignInInput input = TRY(queue_sign_in_flow_input(a.flow, a.data));
        return commands::settle_from_blocking_job(ctx, [input = std::move(input)]() mutable -> Result<AuthValue> {
            TRY(input.write());
            return AuthValue(nullptr);
        });
    });
    r.add<AuthResizeArgs>("bridge_auth_resize", [](const CommandContext&, const AuthResizeArgs& a) -> Result<AuthValue> {
        TRY(sign_in_flow_resize(a.flow, a.cols, a.rows));
        return AuthValue(nullptr);
    });
    r.add<AuthCancelArgs>("bridge_auth_cancel", [](const CommandContext&, const AuthCancelArgs& a) -> Result<AuthValue> {
        end_sign_in_flow(a.flow);
        return AuthValue(nullptr);
    });
}

}  // namespace brind::bridge
