#include "llm/gemini.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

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

constexpr std::string_view k_key_header = "x-goog-api-key";

std::mutex& base_url_mutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& base_url_override() {
    static std::optional<std::string> url;
    return url;
}

std::string gemini_base_url() {
    std::lock_guard lock(base_url_mutex());
    if (base_url_override()) return *base_url_override();
    return std::string(provider_base_url("gemini"));  // the descriptor's address
}

using text::leading_number;

using brind::json::member;

std::uint64_t count_of(const json& object, std::string_view key) {
    const json* v = member(object, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        return n < 0 ? 0 : static_cast<std::uint64_t>(n);
    }
    return 0;
}

// The first candidate of a reply, when there is one.
const json* first_candidate(const json& reply) {
    const json* candidates = member(reply, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) return nullptr;
    return &(*candidates)[0];
}

json text_part(std::string_view text) { return json{{"text", text}}; }

// One functionCall part from an element of a message's tool_calls. No call id goes out:
// the API pairs results with calls by name.
json function_call_part(const json& call) {
    json name = "";
    json args = json::object();
    if (const json* function = member(call, "function"); function && function->is_object()) {
        if (const json* n = member(*function, "name"); n && n->is_string()) name = *n;
        if (const json* a = member(*function, "arguments")) {
            args = a->is_string() ? parse_tool_arguments(a->get_ref<const std::string&>()) : *a;
        }
    }
    return json{{"functionCall", json{{"name", std::move(name)}, {"args", std::move(args)}}}};
}

// The raw parts this client stored with an earlier reply of the same model, when any.
const json* replayable_parts(const ChatMessage& message, std::string_view model) {
    const json* state = provider_state_for(message, ClientKind::gemini, model);
    if (!state) return nullptr;
    const json* parts = member(*state, "gemini");
    if (!parts || !parts->is_array() || parts->empty()) return nullptr;
    return parts;
}

bool is_function_response_turn(const json& element) {
    const json* role = member(element, "role");
    const json* parts = member(element, "parts");
    return role && *role == "user" && parts && parts->is_array() && !parts->empty() &&
           (*parts)[0].is_object() && (*parts)[0].contains("functionResponse");
}

// Every call id a history already uses: those of assistant calls and those tool results
// answer.
std::set<std::string, std::less<>> ids_in(std::span<const ChatMessage> history) {
    std::set<std::string, std::less<>> ids;
    for (const auto& m : history) {
        if (m.tool_call_id) ids.insert(*m.tool_call_id);
        if (!m.tool_calls || !m.tool_calls->is_array()) continue;
        for (const auto& call : *m.tool_calls)
            if (const json* id = member(call, "id"); id && id->is_string()) ids.insert(id->get<std::string>());
    }
    return ids;
}

std::size_t calls_in(std::span<const ChatMessage> history) {
    std::size_t n = 0;
    for (const auto& m : history)
        if (m.tool_calls && m.tool_calls->is_array()) n += m.tool_calls->size();
    return n;
}

}  // namespace

void set_gemini_base_url_for_tests(std::optional<std::string> base_url) {
    std::lock_guard lock(base_url_mutex());
    base_url_override() = std::move(base_url);
}

std::string gemini_request_url(std::string_view model) {
    return gemini_base_url() + "/v1beta/models/" + http::url_encode_component(model) + ":generateContent";
}

std::optional<std::pair<std::string_view, std::string_view>> parse_data_url(std::string_view image) {
    constexpr std::string_view scheme = "data:";
    if (!image.starts_with(scheme)) return std::nullopt;
    const std::string_view rest = image.substr(scheme.size());
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view header = rest.substr(0, comma);
    std::string_view media_type = text::trim(header.substr(0, header.find(';')));
    if (media_type.empty()) media_type = "image/png";
    return std::pair{media_type, rest.substr(comma + 1)};
}

std::optional<json> gemini_thinking_config(std::string_view model, std::string_view effort) {
    const std::string lowered = text::ascii_lower(model);
    std::string_view last = lowered;
    if (const std::size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    constexpr std::string_view prefix = "gemini-";
    if (!last.starts_with(prefix)) return std::nullopt;
    last.remove_prefix(prefix.size());
    const auto [major, major_len] = leading_number(last);
    if (!major) return std::nullopt;
    std::optional<std::uint32_t> minor;
    if (major_len < last.size()) minor = leading_number(last.substr(major_len + 1)).first;
    const bool flash = lowered.find("flash") != std::string::npos;
    const std::string_view level = parse_effort_level(effort);

    if (*major >= 3) {
        std::string_view thinking = "high";
        if (level == "none") thinking = flash ? "minimal" : "low";
        else if (level == "low" || level == "light") thinking = "low";
        else if (level == "medium") thinking = flash ? "medium" : "high";
        return json{{"thinkingLevel", thinking}};
    }
    if (*major == 2 && minor && *minor >= 5) {
        std::int64_t budget = 16384;  // high and xhigh
        if (level == "none") budget = flash ? 0 : 128;
        else if (level == "low" || level == "light") budget = 1024;
        else if (level == "medium") budget = 8192;
        else if (level == "ultra" || level == "max") budget = flash ? 24576 : 32768;
        return json{{"thinkingBudget", budget}};
    }
    return std::nullopt;
}

json gemini_contents(std::span<const ChatMessage> history, std::string_view model) {
    json contents = json::array();
    for (const auto& message : history) {
        if (message.role == "system") continue;

        if (message.role == "assistant") {
            // Raw parts go back exactly as the API sent them: their thought signatures must
            // reach it unchanged.
            if (const json* parts = replayable_parts(message, model)) {
                contents.push_back(json{{"role", "model"}, {"parts", *parts}});
                continue;
            }
            json parts = json::array();
            if (!message.content.empty()) parts.push_back(text_part(message.content));
            if (message.tool_calls && message.tool_calls->is_array())
                for (const auto& call : *message.tool_calls) parts.push_back(function_call_part(call));
            if (!parts.empty()) contents.push_back(json{{"role", "model"}, {"parts", std::move(parts)}});
            continue;
        }

        if (message.role == "tool") {
            json part = {{"functionResponse",
                          json{{"name", message.tool_name ? json(*message.tool_name) : json(nullptr)},
                               {"response", json{{"result", message.content}}}}}};
            // The results of one batch of calls travel as one user turn, in history order.
            if (!contents.empty() && is_function_response_turn(contents.back()))
                contents.back()["parts"].push_back(std::move(part));
            else
                contents.push_back(json{{"role", "user"}, {"parts", json::array({std::move(part)})}});
            continue;
        }

        json parts = json::array();
        if (!message.content.empty()) parts.push_back(text_part(message.content));
        if (message.images) {
            for (const auto& image : *message.images) {
                const auto data = parse_data_url(image);
                if (!data) continue;  // only inline pictures can be sent; addresses are dropped
                parts.push_back(json{{"inlineData", json{{"mimeType", data->first}, {"data", data->second}}}});
            }
        }
        if (!parts.empty()) contents.push_back(json{{"role", message.role}, {"parts", std::move(parts)}});
    }
    return contents;
}

json gemini_function_declarations(const json& tools) {
    json declarations = json::array();
    if (!tools.is_array()) return declarations;
    for (const auto& tool : tools) {
        const json* function = member(tool, "function");
        if (!function || !function->is_object()) continue;
        const json* name = member(*function, "name");
        if (!name) continue;
        const json* description = member(*function, "description");
        const json* parameters = member(*function, "parameters");
        declarations.push_back(json{
            {"name", *name},
            {"description", description ? *description : json("")},
            {"parametersJsonSchema", parameters ? *parameters : json{{"type", "object"}}},
        });
    }
    return declarations;
}

json gemini_request_body(std::span<const ChatMessage> history, const json& tools, std::string_view model,
                         std::string_view effort) {
    json body = json::object();
    body["contents"] = gemini_contents(history, model);

    const auto system = std::find_if(history.begin(), history.end(),
                                     [](const ChatMessage& m) { return m.role == "system"; });
    if (system != history.end() && !system->content.empty())
        body["systemInstruction"] = json{{"parts", json::array({text_part(system->content)})}};

    json declarations = gemini_function_declarations(tools);
    if (!declarations.empty())
        body["tools"] = json::array({json{{"functionDeclarations", std::move(declarations)}}});

    if (auto thinking = gemini_thinking_config(model, effort))
        body["generationConfig"] = json{{"thinkingConfig", std::move(*thinking)}};
    return body;
}

TokenUsage gemini_usage(const json& reply) {
    const json* usage = member(reply, "usageMetadata");
    if (!usage || !usage->is_object()) return {};
    const std::uint64_t cached = count_of(*usage, "cachedContentTokenCount");
    const std::uint64_t prompt = count_of(*usage, "promptTokenCount");
    return TokenUsage{
        .input = cached > prompt ? 0 : prompt - cached,
        .output = saturating_add(count_of(*usage, "candidatesTokenCount"), count_of(*usage, "thoughtsTokenCount")),
        .cached = cached,
    };
}

ModelReply read_gemini_reply(const json& reply, std::string_view model, std::span<const ChatMessage> history,
                             const StreamCallbacks& callbacks) {
    ModelReply out;
    const json* candidate = first_candidate(reply);
    json parts = json::array();
    if (const json* content = candidate ? member(*candidate, "content") : nullptr)
        if (const json* p = member(*content, "parts"); p && p->is_array()) parts = *p;

    const bool has_call =
        std::any_of(parts.begin(), parts.end(), [](const json& p) { return p.is_object() && p.contains("functionCall"); });
    if (has_call) out.provider_state = tag_provider_state(ClientKind::gemini, model, json{{"gemini", parts}});

    auto used = ids_in(history);
    std::size_t number = calls_in(history);
    for (const auto& part : parts) {
        if (!part.is_object()) continue;
        if (const json* t = member(part, "text"); t && t->is_string()) {
            const auto& piece = t->get_ref<const std::string&>();
            out.text += piece;
            if (callbacks.on_text && !piece.empty()) callbacks.on_text(piece);
        }
        const json* call = member(part, "functionCall");
        if (!call) continue;
        ToolCall tool;
        if (const json* n = member(*call, "name"); n && n->is_string()) tool.name = n->get<std::string>();
        const json* args = member(*call, "args");
        tool.arguments = args ? *args : json::object();
        do {
            tool.id = "gemini_" + std::to_string(number++) + "_" + tool.name;
        } while (used.contains(tool.id));
        used.insert(tool.id);
        out.tool_calls.push_back(std::move(tool));
        if (callbacks.on_tool_call) callbacks.on_tool_call(out.tool_calls.back());
    }

    // A candidate without its finish reason had not stopped generating: the answer was cut.
    // A reply without any candidate (a refused prompt) is an empty, finished answer.
    const json* finish = candidate ? member(*candidate, "finishReason") : nullptr;
    if (finish && finish->is_string() && !finish->get_ref<const std::string&>().empty())
        out.finish_reason = finish->get<std::string>();
    else if (candidate)
        out.incomplete = true;
    else
        out.finish_reason = "STOP";
    out.usage = gemini_usage(reply);
    return out;
}

ProviderResult<ModelReply> GeminiClient::stream(std::span<const ChatMessage> messages, const json& tools,
                                                StreamCallbacks callbacks, const runtime::CancelFlag* cancel) const {
    http::Request request;
    request.method = "POST";
    request.url = gemini_request_url(config.model);
    TRY(check_provider_request(k_gemini_label, gemini_base_url(), request.url, config.api_key));
    add_key_header(request.headers, k_key_header, "", config.api_key);
    request.headers.emplace_back("content-type", "application/json");
    request.body = brind::json::to_compact(gemini_request_body(messages, tools, config.model, config.effort));

    const auto client = http ? http : shared_http_client();
    // No limit on the head: a thinking model answers only once it is done, and the run's
    // stop flag ends the wait.
    auto opened = client->open_stream(std::move(request), cancel, std::nullopt);
    if (!opened) {
        if (opened.error().kind == OpenFailure::Kind::cancelled) return std::unexpected(cancelled_error());
        return std::unexpected(send_failure(k_gemini_label, opened.error().error, config.api_key));
    }

    auto body = opened->read_all(cancel);
    if (cancel && cancel->raised()) return std::unexpected(cancelled_error());
    const http::Response& head = opened->head();
    if (head.status < 200 || head.status > 299)
        return std::unexpected(classify_failed_response(k_gemini_label, head, body ? *body : std::string(), config.api_key,
                                                        RetryAfter::ignore));

    auto cut_off = [&](const Error& error) {
        return std::unexpected(ProviderError(
            Transient{.message = hide_key("Gemini reply was cut off: " + error.message(), config.api_key)}));
    };
    if (!body) return cut_off(body.error());
    auto parsed = brind::json::parse_strict(*body);
    if (!parsed) return cut_off(parsed.error());
    return read_gemini_reply(*parsed, config.model, messages, callbacks);
}

}  // namespace brind::llm
