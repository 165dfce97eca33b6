#include "llm/chat_completions.hpp"

#include <arpa/inet.h>

#include <iostream>
#include <mutex>
#include <set>

#include "llm/chat_completions_stream.hpp"
#include "llm/effort.hpp"
#include "llm/output_pace.hpp"
#include "llm/provider_ids.hpp"
#include "llm/provider_request.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"

namespace brind::llm {
namespace {

constexpr std::string_view k_chat_path = "/chat/completions";

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

bool is_protocol_effort(std::string_view value) {
    static constexpr std::string_view known[] = {"low", "max", "high", "none", "xhigh", "medium", "minimal"};
    for (auto k : known)
        if (value == k) return true;
    return false;
}

// Statuses after which the gateway's other host is worth a try.
bool moves_to_next_target(long status) {
    switch (status) {
        case 401: case 403: case 404:
        case 500: case 502: case 503: case 504:
            return true;
        default:
            return status >= 520 && status <= 530;
    }
}

bool is_loopback_host(std::string_view host) {
    if (text::equals_ci(host, "localhost") || text::equals_ci(host, "localhost.")) return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

// Says once per address that a key goes out unencrypted; only the host is named.
void warn_plain_http_once(const std::string& base_url) {
    auto warning = plain_http_warning(base_url);
    if (!warning) return;
    // Immortal: calls on detached threads may still warn while the process exits.
    static auto* mutex = new std::mutex;
    static auto* warned = new std::set<std::string>;
    {
        std::lock_guard lock(*mutex);
        if (!warned->insert(base_url).second) return;
    }
    std::cerr << "brindlemarsh: " << *warning << '\n';
}

}  // namespace

std::string chat_completions_url(std::string_view base_url) {
    return std::string(without_trailing_slashes(base_url)) + std::string(k_chat_path);
}

std::vector<std::string> chat_completions_targets(std::string_view provider, std::string_view base_url) {
    const std::string primary = chat_completions_url(base_url);
    if (provider == state::k_gateway_provider &&
        without_trailing_slashes(base_url) == without_trailing_slashes(provider_base_url(state::k_gateway_provider)))
        return {chat_completions_url(gateway_alternate_base_url()), primary};
    return {primary};
}

bool reasoning_effort_eligible(std::string_view provider, std::string_view model) {
    std::string_view p = text::trim(provider);
    if (p == "opencodego") p = "opencode-go";
    if (text::equals_ci(p, "opencode")) return false;
    for (std::string_view always : {std::string_view("ollama"), std::string_view("commandcode"),
                                    std::string_view("opencode-go"), state::k_gateway_provider})
        if (text::equals_ci(p, always)) return true;
    const std::string m = text::ascii_lower(model);
    if (m.starts_with("gpt-5")) return true;
    for (std::string_view marker : {"o1", "o3", "o4", "deepseek-r", "glm-5", "reasoner"})
        if (m.find(marker) != std::string::npos) return true;
    return false;
}

std::optional<std::string> chat_reasoning_effort(std::string_view provider, std::string_view model,
                                                 std::string_view effort) {
    if (!reasoning_effort_eligible(provider, model)) return std::nullopt;
    const std::string_view value = chat_completions_effort(provider, model, effort);
    if (!is_protocol_effort(value)) return std::nullopt;
    return std::string(value);
}

nlohmann::json chat_message_json(const ChatMessage& message, std::string_view model) {
    nlohmann::json out = nlohmann::json::object();
    if (message.role == "tool") {
        out["role"] = "tool";
        out["tool_call_id"] = message.tool_call_id ? nlohmann::json(*message.tool_call_id) : nlohmann::json(nullptr);
        out["content"] = message.content;
        return out;
    }
    if (message.role == "assistant" && message.tool_calls) {
        out["role"] = "assistant";
        out["content"] = message.content.empty() ? nlohmann::json(nullptr) : nlohmann::json(message.content);
        out["tool_calls"] = *message.tool_calls;
        if (const auto* state = provider_state_for(message, ClientKind::chat_completions, model)) {
            if (state->is_array() && !state->empty()) out["reasoning_items"] = *state;
            else if (state->is_object() && state->contains("reasoning_content"))
                out["reasoning_content"] = (*state)["reasoning_content"];
        }
        return out;
    }
    out["role"] = message.role;
    if (message.images && !message.images->empty()) {
        nlohmann::json parts = nlohmann::json::array();
        if (!message.content.empty()) parts.push_back({{"type", "text"}, {"text", message.content}});
        for (const auto& image : *message.images)
            parts.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
        out["content"] = std::move(parts);
    } else {
        out["content"] = message.content;
    }
    return out;
}

nlohmann::json chat_completions_body(const ChatCompletionsClient& client, std::span<const ChatMessage> messages,
                                     const nlohmann::json& tools) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = client.config.model;
    nlohmann::json converted = nlohmann::json::array();
    for (const auto& message : messages) converted.push_back(chat_message_json(message, client.config.model));
    body["messages"] = std::move(converted);
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    if (tools.is_array() && !tools.empty()) body["tools"] = tools;
    if (auto effort = chat_reasoning_effort(client.config.provider, client.config.model, client.config.effort))
        body["reasoning_effort"] = *effort;
    return body;
}

std::optional<std::string> plain_http_warning(std::string_view base_url) {
    std::string_view rest = text::trim(base_url);
    if (!text::starts_with_ci(rest, "http://")) return std::nullopt;
    rest.remove_prefix(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string_view host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty() || is_loopback_host(host)) return std::nullopt;
    return "This provider's address uses plain http to " + std::string(host) +
           ": your key and messages travel unencrypted.";
}

ProviderResult<ModelReply> ChatCompletionsClient::stream(std::span<const ChatMessage> messages,
                                                         const nlohmann::json& tools, StreamCallbacks callbacks,
                                                         const runtime::CancelFlag* cancel) const {
    const std::string label(get_provider_display_name(config.provider));
    warn_plain_http_once(config.base_url);
    const std::string body =
        chat_completions_body(*this, messages, tools).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto targets = chat_completions_targets(config.provider, config.base_url);
    for (const auto& target : targets)
        TRY(check_provider_request(label, config.base_url, target, config.api_key));
    const auto client = http ? http : shared_http_client();

    for (std::size_t attempt = 0; attempt < targets.size(); ++attempt) {
        const bool another = attempt + 1 < targets.size();
        http::Request request;
        request.method = "POST";
        request.url = targets[attempt];
        add_key_header(request.headers, "Authorization", "Bearer ", config.api_key);
        if (config.opencode_session) request.headers.emplace_back("x-opencode-session", *config.opencode_session);
        if (config.provider == state::k_gateway_provider && fusion) request.headers.emplace_back("x-brind-fusion", "1");
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = body;

        auto opened = client->open_stream(std::move(request), cancel, k_response_head_timeout);
        if (!opened) {
            const OpenFailure& failure = opened.error();
            if (failure.kind == OpenFailure::Kind::cancelled) return std::unexpected(ProviderError(failure.error));
            if (failure.kind == OpenFailure::Kind::head_timed_out) {
                if (another) continue;
                return std::unexpected(transient_error(Transient{
                    .message = label + " sent no answer for " + std::to_string(k_response_head_timeout.count()) +
                               " seconds"}));
            }
            ProviderError error = send_failure(label, failure.error, config.api_key);
            // A request that could not even be formed fails the same way everywhere.
            if (error.transient() && another) continue;
            return std::unexpected(std::move(error));
        }

        const long status = opened->head().status;
        if (status >= 200 && status <= 299) {
            const double rate = choose_output_rate(house_model, fast, config.model, config.provider);
            auto reply = read_chat_stream(*opened, *this, label, callbacks, rate, cancel);
            if (!reply) return std::unexpected(without_secrets(reply.error(), config.api_key));
            return reply;
        }
        if (moves_to_next_target(status) && another) continue;  // the set-aside answer is dropped here
        auto text = opened->read_all(cancel);
        if (cancel && cancel->raised()) return std::unexpected(ProviderError(Error(std::string(http::k_cancelled))));
        return std::unexpected(
            classify_failed_response(label, opened->head(), text ? std::string_view(*text) : std::string_view(), config.api_key));
    }
    return std::unexpected(ProviderError(Error("provider request could not be sent")));  // no target: cannot happen
}

}  // namespace brind::llm
