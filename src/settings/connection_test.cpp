// test_connection: one short prompt through the client a run would use, with the route a run
// would take (key from the runtime keys, the credential store, the key variable or a custom
// provider; a custom provider's own address), tried up to three times on passing failures.
// It runs on the blocking pool, and its waits go through the process clock.
#include "settings/command_groups.hpp"

#include "commands/deferred.hpp"
#include "llm/chat_client.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/custom_providers.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace brind::settings::detail {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view k_probe_prompt = "Reply with the single word: ready";
constexpr std::string_view k_probe_effort = "low";
constexpr int k_connection_attempts = 3;
// The longest wait a provider's Retry-After gets.
constexpr std::chrono::milliseconds k_longest_retry_wait = 30s;
// The first wait without Retry-After; each further one doubles, up to 2^4 times.
constexpr std::chrono::milliseconds k_retry_base_wait = 800ms;
constexpr int k_max_backoff_shift = 4;
constexpr std::uint64_t k_jitter_span_ms = 250;
constexpr std::size_t k_answer_chars = 200;
constexpr std::string_view k_usage_skipped = "usage accounting skipped: ";

struct TestConnectionArgs {
    std::optional<std::string> model;
    static constexpr auto fields = std::tuple{field("model", &TestConnectionArgs::model)};
};

// The wait before attempt `made` + 1.
std::chrono::milliseconds retry_wait(const llm::Transient& t, int made) {
    if (t.retry_after)
        return std::min<std::chrono::milliseconds>(std::chrono::seconds(*t.retry_after), k_longest_retry_wait);
    const auto jitter = std::chrono::milliseconds(runtime::clock().wall_ms() % 1000 % k_jitter_span_ms);
    return k_retry_base_wait * (1 << std::min(made - 1, k_max_backoff_shift)) + jitter;
}

// The key a run would find: this run's key, else the stored one, the key variable or a
// custom provider's empty key. A failing store fails only when nothing else has a key.
Result<std::optional<std::string>> probe_key(const commands::Services& services, const state::ProviderCatalog& providers,
                                             const std::string& provider) {
    if (auto key = services.runtime_keys ? services.runtime_keys->key_for(provider) : std::nullopt) return key;
    auto looked = providers.lookup_key(provider);
    if (looked) return looked;
    if (auto key = providers.resolve_key(provider)) return key;
    return fail(std::move(looked).error());
}

Result<state::ModelRoute> probe_route(const commands::Services& services, const state::Settings& s,
                                      const std::optional<std::string>& model_arg) {
    // Without a data folder there are no saved custom providers to test.
    const auto providers = services.data_dir ? state::ProviderCatalog(state::load_custom_providers(*services.data_dir))
                                             : state::ProviderCatalog();
    state::ModelRoute route;
    route.provider = s.provider;
    route.key = TRY(probe_key(services, providers, s.provider));
    route.model = llm::resolve_request_model_id(s.provider, model_arg.value_or(s.model));
    if (const auto* custom = providers.custom(s.provider))
        route.base_url = std::string(custom->base_url);
    else if (s.provider != state::k_gateway_provider)
        route.base_url = s.base_url;
    route.effort = std::string(k_probe_effort);
    route.max_steps = s.max_iterations;
    return route;
}

void record_usage(const commands::Services& services, const std::string& provider, const std::string& model,
                  const llm::TokenUsage& usage, std::string_view key) {
    if (!services.record_call_usage) return;
    if (provider != state::k_gateway_provider && !(services.runtime_keys && services.runtime_keys->key_for(provider)))
        return;
    auto recorded = services.record_call_usage(model, usage.input, usage.output, usage.cached);
    if (!recorded) std::cerr << k_usage_skipped << llm::hide_key(recorded.error().message(), key) << '\n';
}

Result<Value> run_connection_test(const commands::Services& services, const std::optional<std::string>& model_arg) {
    const state::Settings s = services.state->settings->snapshot();
    const state::ModelRoute route = TRY(probe_route(services, s, model_arg));
    const std::string key = route.key.value_or("");
    // The whole chain goes back to the page, each of its texts without the key.
    auto hidden = [&](const llm::ProviderError& e) { return llm::without_secrets(e, key).error(); };

    const llm::RuntimeKeys none;
    auto client = llm::client_for_model(route, services.runtime_keys ? *services.runtime_keys : none);
    if (!client) return fail(hidden(llm::ProviderError(client.error())));

    const std::vector<llm::ChatMessage> messages{{.role = "user", .content = std::string(k_probe_prompt)}};
    for (int made = 1;; ++made) {
        auto reply = (*client)->stream(messages, nlohmann::json(nullptr), {}, nullptr);
        if (reply) {
            record_usage(services, s.provider, model_arg.value_or(s.model), reply->usage, key);
            return Value(std::string(text::take_chars(text::trim(reply->text), k_answer_chars)));
        }
        const llm::Transient* passing = reply.error().transient();
        if (!passing || made == k_connection_attempts) return fail(hidden(reply.error()));
        runtime::clock().sleep_for(retry_wait(*passing, made), nullptr);
    }
}

}  // namespace

void add_connection_test_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_settings_module);
    r.add<TestConnectionArgs>("test_connection", [](const CommandContext& ctx, const TestConnectionArgs& a) -> Result<Value> {
        return commands::settle_from_blocking_job(ctx, [services = ctx.shared_services, model = a.model] {
            return run_connection_test(*services, model);
        });
    });
}

}  // namespace brind::settings::detail
