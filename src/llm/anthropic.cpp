#include "llm/anthropic.hpp"

#include <cstdint>

#include "llm/effort.hpp"
#include "llm/provider_ids.hpp"
#include "llm/provider_request.hpp"
#include "llm/tool_args.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::llm {
namespace {

using nlohmann::json;

// The fixed thinking budgets, by clamped effort level.
struct ThinkingBudget {
    std::string_view level;
    int budget_tokens;
    int max_tokens;
};
constexpr ThinkingBudget k_budgets[] = {
    {"low", 2000, 18000},
    {"medium", 8000, 24000},
    {"high", 16000, 32000},
    {"max", 32000, 48000},
};
constexpr int k_adaptive_max_tokens = 32000;

std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json text_block(std::string text) {
    json block = json::object();
    block["type"] = "text";
    block["text"] = std::move(text);
    return block;
}

using brind::json::text_member;

bool has_type(const json& block, std::string_view type) {
    if (!block.is_object()) return false;
    auto it = block.find("type");
    return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Whether the model id (lower case) names a model past the (major, minor) threshold, by
// name or by its Claude version; a date-stamped id takes only the fixed budgets.
bool claude_at_least(const std::string& lower_model, std::uint32_t minor_of_4) {
    if (lower_model.find("fable") != std::string::npos || lower_model.find("mythos") != std::string::npos) return true;
    const auto version = claude_model_version(lower_model);
    if (!version) return false;
    const auto [major, minor] = *version;
    return major >= 5 || (major == 4 && minor >= minor_of_4);
}

// The media type and payload of a data URL; the payload is not checked or decoded.
std::optional<std::pair<std::string, std::string>> split_data_url(std::string_view url) {
    constexpr std::string_view scheme = "data:";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    const auto comma = url.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = url.substr(0, comma);
    std::string media(text::trim(header.substr(0, header.find(';'))));
    if (media.empty()) media = "image/png";
    return std::pair{std::move(media), std::string(url.substr(comma + 1))};
}

json tool_use_block(const json& call) {
    json block = json::object();
    block["type"] = "tool_use";
    block["id"] = "";
    block["name"] = "";
    block["input"] = json::object();
    if (!call.is_object()) return block;
    if (auto id = call.find("id"); id != call.end() && id->is_string()) block["id"] = *id;
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) return block;
    if (auto name = function->find("name"); name != function->end() && name->is_string()) block["name"] = *name;
    if (auto args = function->find("arguments"); args != function->end())
        block["input"] = args->is_string() ? parse_tool_arguments(args->get_ref<const std::string&>()) : *args;
    return block;
}

json assistant_message(const ChatMessage& message, std::string_view model) {
    json blocks = json::array();
    if (const json* state = provider_state_for(message, ClientKind::anthropic, model); state && state->is_object())
        if (auto carried = state->find("anthropic"); carried != state->end() && carried->is_array())
            for (const auto& block : *carried) blocks.push_back(block);
    if (!message.content.empty()) blocks.push_back(text_block(message.content));
    if (message.tool_calls && message.tool_calls->is_array())
        for (const auto& call : *message.tool_calls) blocks.push_back(tool_use_block(call));
    json out = json::object();
    out["role"] = "assistant";
    out["content"] = std::move(blocks);
    return out;
}

json tool_message(const ChatMessage& message) {
    json result = json::object();
    result["type"] = "tool_result";
    result["tool_use_id"] = message.tool_call_id ? json(*message.tool_call_id) : json(nullptr);
    result["content"] = message.content;
    json out = json::object();
    out["role"] = "user";
    out["content"] = json::array({std::move(result)});
    return out;
}

json other_message(const ChatMessage& message) {
    json out = json::object();
    out["role"] = message.role;
    if (!message.images || message.images->empty()) {
        out["content"] = message.content;
        return out;
    }
    json blocks = json::array();
    if (!message.content.empty()) blocks.push_back(text_block(message.content));
    for (const auto& image : *message.images) {
        auto parsed = split_data_url(image);
        if (!parsed) continue;
        json source = json::object();
        source["type"] = "base64";
        source["media_type"] = std::move(parsed->first);
        source["data"] = std::move(parsed->second);
        json block = json::object();
        block["type"] = "image";
        block["source"] = std::move(source);
        blocks.push_back(std::move(block));
    }
    out["content"] = std::move(blocks);
    return out;
}

json convert_tools(const json& tools) {
    json out = json::array();
    if (!tools.is_array()) return out;
    for (const auto& element : tools) {
        if (!element.is_object()) continue;
        auto function = element.find("function");
        if (function == element.end() || !function->is_object()) continue;
        auto name = function->find("name");
        if (name == function->end()) continue;
        json tool = json::object();
        tool["name"] = *name;
        auto description = function->find("description");
        tool["description"] = description != function->end() ? *description : json("");
        auto parameters = function->find("parameters");
        tool["input_schema"] = parameters != function->end() ? *parameters : json{{"type", "object"}};
        out.push_back(std::move(tool));
    }
    return out;
}

// Tool-use and tool-result blocks as plain text, for a request the API would otherwise refuse.
void flatten_tool_blocks(json& message) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return;
    for (auto& block : *content) {
        if (has_type(block, "tool_result")) {
            block = text_block("[tool result]\n" + text_member(block, "content"));
        } else if (has_type(block, "tool_use")) {
            auto name = block.find("name");
            const std::string who = name != block.end() && name->is_string() ? name->get<std::string>() : "a tool";
            auto input = block.find("input");
            const std::string args = input != block.end() ? dump_compact(*input) : "null";
            block = text_block("[called " + who + " with " + args + "]");
        }
    }
}

bool is_assistant(const json& message) { return message.value("role", "") == "assistant"; }

bool holds_only_tool_results(const json& message) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_array() || content->empty()) return false;
    for (const auto& block : *content)
        if (!has_type(block, "tool_result")) return false;
    return true;
}

bool starts_with_thinking(const json& message) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_array() || content->empty()) return false;
    const json& first = content->front();
    return has_type(first, "thinking") || has_type(first, "redacted_thinking");
}

// With thinking on, the API refuses a tool loop still in progress (the assistant turn after
// the last real user message) whose first assistant message does not start with a thinking
// block. That happens when the loop began with another client or model, whose blocks are not
// ours to replay. Such steps are sent as text, up to the first of our own steps that opens
// with thinking; that step then starts the loop the API checks, and thinking stays on.
void repair_open_tool_loop(json& messages) {
    std::size_t start = 0;
    for (std::size_t i = messages.size(); i-- > 0;) {
        if (!is_assistant(messages[i]) && !holds_only_tool_results(messages[i])) {
            start = i + 1;
            break;
        }
    }
    std::optional<std::size_t> first_lacking;
    std::size_t end = messages.size();
    for (std::size_t i = start; i < messages.size(); ++i) {
        if (!is_assistant(messages[i])) continue;
        if (starts_with_thinking(messages[i])) {
            end = i;
            break;
        }
        if (!first_lacking) first_lacking = i;
    }
    if (!first_lacking) return;
    for (std::size_t i = start; i < end; ++i) flatten_tool_blocks(messages[i]);
}

bool stopped(const runtime::CancelFlag* cancel, const Error& error) {
    return (cancel && cancel->raised()) || error.message() == http::k_cancelled;
}

}  // namespace

bool takes_adaptive_thinking(std::string_view model) { return claude_at_least(text::ascii_lower(model), 6); }

bool is_newest_claude_model(std::string_view model) { return claude_at_least(text::ascii_lower(model), 7); }

json to_anthropic_messages(std::span<const ChatMessage> messages, std::string_view model) {
    json out = json::array();
    for (const auto& message : messages) {
        if (message.role == "system") continue;
        if (message.role == "tool") out.push_back(tool_message(message));
        else if (message.role == "assistant") out.push_back(assistant_message(message, model));
        else out.push_back(other_message(message));
    }
    return out;
}

AnthropicRequest build_anthropic_request(const AnthropicClient& client, std::span<const ChatMessage> messages,
                                         const json& tools) {
    std::string system;
    for (const auto& message : messages) {
        if (message.role == "system") {
            system = message.content;
            break;
        }
    }
    json converted_tools = convert_tools(tools);
    json converted = to_anthropic_messages(messages, client.config.model);
    if (converted_tools.empty())
        for (auto& message : converted) flatten_tool_blocks(message);

    json body = json::object();
    body["model"] = client.config.model;
    body["max_tokens"] = k_anthropic_max_tokens;
    body["system"] = std::move(system);
    if (!converted_tools.empty()) body["tools"] = std::move(converted_tools);

    const std::string_view level = clamp_effort_level(client.config.effort);
    if (client.config.base_url.find("commandcode") != std::string::npos) {
        body["reasoning_effort"] = level;
    } else {
        if (client.config.provider == "anthropic" && takes_adaptive_thinking(client.config.model)) {
            json thinking = json::object();
            thinking["type"] = "adaptive";
            if (is_newest_claude_model(client.config.model)) thinking["display"] = "summarized";
            body["thinking"] = std::move(thinking);
            const bool xhigh = parse_effort_level(client.config.effort) == "xhigh" && supports_xhigh_effort(client.config.model);
            body["output_config"] = json{{"effort", xhigh ? std::string_view("xhigh") : level}};
            body["max_tokens"] = k_adaptive_max_tokens;
        } else {
            ThinkingBudget budget = k_budgets[3];
            for (const auto& row : k_budgets)
                if (row.level == level) budget = row;
            body["thinking"] = json{{"type", "enabled"}, {"budget_tokens", budget.budget_tokens}};
            body["max_tokens"] = budget.max_tokens;
        }
        repair_open_tool_loop(converted);
    }
    body["messages"] = std::move(converted);

    AnthropicRequest request;
    std::string_view base = client.config.base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    request.url = std::string(base) + "/messages";
    request.headers = {{"content-type", "application/json"}};
    add_key_header(request.headers, "x-api-key", "", client.config.api_key);
    request.headers.emplace_back("anthropic-version", std::string(k_anthropic_version));
    if (client.config.opencode_session) request.headers.emplace_back("x-opencode-session", *client.config.opencode_session);
    request.body = std::move(body);
    return request;
}

ModelReply read_anthropic_reply(const json& reply, std::string_view model, const StreamCallbacks& callbacks) {
    ModelReply out;
    out.incomplete = true;  // until the reply shows its stop reason
    if (!reply.is_object()) return out;

    json kept = json::array();
    if (auto content = reply.find("content"); content != reply.end() && content->is_array()) {
        for (const auto& block : *content) {
            if (has_type(block, "text")) {
                const std::string piece = text_member(block, "text");
                out.text += piece;
                if (callbacks.on_text) callbacks.on_text(piece);
            } else if (has_type(block, "thinking")) {
                const std::string piece = text_member(block, "thinking");
                out.reasoning += piece;
                kept.push_back(block);
                if (callbacks.on_reasoning) callbacks.on_reasoning(piece);
            } else if (has_type(block, "redacted_thinking")) {
                kept.push_back(block);
            } else if (has_type(block, "tool_use")) {
                auto input = block.find("input");
                out.tool_calls.push_back(ToolCall{
                    .id = text_member(block, "id"),
                    .name = text_member(block, "name"),
                    .arguments = input != block.end() ? *input : json::object(),
                });
                if (callbacks.on_tool_call) callbacks.on_tool_call(out.tool_calls.back());
            }
        }
    }
    if (!kept.empty()) out.provider_state = tag_provider_state(ClientKind::anthropic, model, json{{"anthropic", kept}});
    if (auto usage = reply.find("usage"); usage != reply.end() && !usage->is_null())
        out.usage = parse_token_usage(*usage);
    // Every finished reply names why it stopped; one that does not was cut short on the way,
    // however whole its JSON looks.
    if (auto stop = reply.find("stop_reason"); stop != reply.end() && stop->is_string()) {
        out.finish_reason = stop->get<std::string>();
        out.incomplete = out.finish_reason.empty();
    }
    return out;
}

ProviderResult<ModelReply> AnthropicClient::stream(std::span<const ChatMessage> messages, const json& tools,
                                                   StreamCallbacks callbacks,
                                                   const runtime::CancelFlag* cancel) const {
    const std::string label(get_provider_display_name(config.provider));
    AnthropicRequest built = build_anthropic_request(*this, messages, tools);
    TRY(check_provider_request(label, config.base_url, built.url, config.api_key));

    http::Request request;
    request.method = "POST";
    request.url = std::move(built.url);
    request.headers = std::move(built.headers);
    request.body = dump_compact(built.body);

    const auto client = http ? http : shared_http_client();
    // The reply comes whole, after all its thinking: no limit on the head, only the stop flag.
    auto opened = client->open_stream(std::move(request), cancel, std::nullopt);
    if (!opened) {
        switch (opened.error().kind) {
            case OpenFailure::Kind::cancelled: return std::unexpected(cancelled_error());
            case OpenFailure::Kind::failed: return std::unexpected(send_failure(label, opened.error().error, config.api_key));
            case OpenFailure::Kind::head_timed_out: break;  // no head limit is asked for
        }
        return std::unexpected(send_failure(label, Error("no answer arrived"), config.api_key));
    }

    const long status = opened->head().status;
    auto body = opened->read_all(cancel);
    if (!body && stopped(cancel, body.error())) return std::unexpected(cancelled_error());
    if (status < 200 || status > 299)
        return std::unexpected(classify_failed_response(label, opened->head(), body ? *body : "", config.api_key));

    auto cut_off = [&](const Error& error) {
        return std::unexpected(
            transient_error(Transient{.message = hide_key(label + " reply was cut off: " + error.long_form(), config.api_key)}));
    };
    if (!body) return cut_off(body.error());
    auto parsed = brind::json::parse_strict(*body);
    if (!parsed) return cut_off(parsed.error());
    if (cancel && cancel->raised()) return std::unexpected(cancelled_error());
    return read_anthropic_reply(*parsed, config.model, callbacks);
}

}  // namespace brind::llm
