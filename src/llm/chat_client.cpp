#include "llm/chat_client.hpp"

#include "llm/anthropic.hpp"
#include "llm/chat_completions.hpp"
#include "llm/fusion.hpp"
#include "llm/gemini.hpp"
#include "llm/provider_ids.hpp"
#include "llm/responses.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"

#include <atomic>
#include <chrono>

namespace brind::llm {
namespace {

// The wire kind of a provider id as given (trimmed by the caller), or none.
std::optional<state::WireKind> wire_of(std::string_view provider) {
    if (const auto* p = state::find_provider(provider)) return p->wire;
    return std::nullopt;
}

template <typename Client>
std::unique_ptr<Client> with_http() {
    auto client = std::make_unique<Client>();
    client->http = shared_http_client();
    return client;
}

}  // namespace

std::string_view client_kind_name(ClientKind kind) {
    switch (kind) {
        case ClientKind::fusion: return "fusion";
        case ClientKind::chat_completions: return "chat_completions";
        case ClientKind::responses: return "responses";
        case ClientKind::anthropic: return "anthropic";
        case ClientKind::gemini: return "gemini";
    }
    return "unknown";
}

nlohmann::json tag_provider_state(ClientKind kind, std::string_view model, nlohmann::json state) {
    nlohmann::json tagged = nlohmann::json::object();
    tagged["client"] = client_kind_name(kind);
    tagged["model"] = model;
    tagged["state"] = std::move(state);
    return tagged;
}

const nlohmann::json* provider_state_for(const ChatMessage& message, ClientKind kind, std::string_view model) {
    if (!message.provider_state) return nullptr;
    const nlohmann::json& s = *message.provider_state;
    const bool tagged = s.is_object() && s.size() == 3 && s.contains("client") && s.contains("model") &&
                        s.contains("state") && s["client"].is_string() && s["model"].is_string();
    if (!tagged) return &s;
    if (s["client"].get_ref<const std::string&>() != client_kind_name(kind) ||
        s["model"].get_ref<const std::string&>() != model)
        return nullptr;
    return &s["state"];
}

std::string base_url_for(std::string_view provider, const std::optional<std::string>& base_url) {
    if (base_url && !text::trim(*base_url).empty()) return *base_url;
    return std::string(provider_base_url(provider));
}

std::optional<std::string> opencode_session_id(const state::ModelRoute& route) {
    const auto* row = state::find_provider(text::trim(text::ascii_lower(route.provider)));
    if (!row || !row->session_header) return std::nullopt;
    if (route.session_id && !text::trim(*route.session_id).empty()) return std::string(text::trim(*route.session_id));
    static std::atomic<std::uint64_t> counter{0};
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0
                           ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const auto n = counter.fetch_add(1);
    return "brindlemarsh-" + std::to_string(nanos) + "-" + std::to_string(n);
}

bool prefers_responses_api(std::string_view provider, std::string_view model) {
    if (wire_of(text::trim(provider)) != state::WireKind::opencode) return false;
    const std::string m = text::ascii_lower(text::trim(model));
    return m.starts_with("gpt") || (m.size() > 3 && (m.starts_with("grok") || m.starts_with("muse")));
}

ClientConfig client_config(const state::ModelRoute& route) {
    ClientConfig config;
    config.provider = route.provider;
    config.base_url = base_url_for(route.provider, route.base_url);
    config.api_key = route.key.value_or("");
    config.model = route.model;
    config.effort = route.effort;
    config.opencode_session = opencode_session_id(route);
    return config;
}

Result<std::unique_ptr<ChatClient>> client_for_model(const state::ModelRoute& route, const RuntimeKeys& runtime_keys) {
    const std::string_view p = text::trim(route.provider);
    const std::string m = text::ascii_lower(text::trim(route.model));

    auto responses_like = [&]<typename Client>(std::unique_ptr<Client> c) -> std::unique_ptr<ChatClient> {
        c->config = client_config(route);
        return c;
    };
    auto chat_completions = [&]() -> std::unique_ptr<ChatClient> {
        auto c = with_http<ChatCompletionsClient>();
        c->config = client_config(route);
        c->house_model = route.house_model;
        c->fast = route.fast;
        c->fusion = route.extended_effort;
        return c;
    };

    if (p.starts_with(state::k_custom_provider_prefix)) return chat_completions();
    const auto wire = wire_of(p);
    if (!wire) return fail("unknown provider '" + std::string(p) + "'");
    switch (*wire) {
        case state::WireKind::chat_completions: return chat_completions();
        case state::WireKind::anthropic: return responses_like(with_http<AnthropicClient>());
        case state::WireKind::gemini: {
            auto c = with_http<GeminiClient>();
            c->config.api_key = route.key.value_or("");
            c->config.model = route.model;
            c->config.effort = route.effort;
            return std::unique_ptr<ChatClient>(std::move(c));
        }
        case state::WireKind::fusion:
            return std::unique_ptr<ChatClient>(std::make_unique<FusionClient>(fusion_candidates(route, runtime_keys)));
        case state::WireKind::opencode:
            if (m.starts_with("claude") || m.starts_with("qwen")) return responses_like(with_http<AnthropicClient>());
            if (m.starts_with("gemini"))
                return fail("OpenCode's Gemini models arrive in a later update; pick another model for now.");
            if (prefers_responses_api(p, route.model)) return responses_like(with_http<ResponsesClient>());
            return chat_completions();
        case state::WireKind::commandcode:
            if (m.starts_with("claude") || m.starts_with("anthropic/"))
                return responses_like(with_http<AnthropicClient>());
            return chat_completions();
    }
    return fail("unknown provider '" + std::string(p) + "'");
}

}  // namespace brind::llm
