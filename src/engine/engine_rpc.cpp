#include "engine/engine_rpc.hpp"

#include <limits>

#include "engine/json_fields.hpp"
#include "llm/name_scrub.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::engine {

namespace {

using nlohmann::json;

using detail::string_member;

json scrubbed(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return llm::scrub_vendor_names(*text, {});
}

// The text of one assistant message: its string content, or its text parts joined by "\n".
std::string assistant_message_text(const json& message) {
    const auto content = message.find("content");
    if (content == message.end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::vector<std::string> parts;
    for (const json& part : *content) {
        if (!part.is_object() || string_member(part, "type") != "text") continue;
        if (auto t = string_member(part, "text")) parts.push_back(std::move(*t));
    }
    return text::join(parts, "\n");
}

}  // namespace

Result<void> send_engine_rpc(int engine_stdin, const json& value) {
    const std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (auto written = files::write_all(engine_stdin, line); !written)
        return fail(Error("writing to the engine", std::move(written.error())));
    return {};
}

EngineUiRequest parse_engine_ui_request(const json& request) {
    EngineUiRequest out;
    out.id = string_member(request, "id").value_or("");
    out.method = string_member(request, "method").value_or("");
    out.title = string_member(request, "title");
    out.message = string_member(request, "message");
    out.placeholder = string_member(request, "placeholder");
    out.prefill = string_member(request, "prefill");
    if (request.is_object()) {
        if (auto it = request.find("options"); it != request.end() && it->is_array()) {
            std::vector<std::string> options;
            for (const json& o : *it)
                if (o.is_string()) options.push_back(o.get<std::string>());
            out.options = std::move(options);
        }
        if (auto it = request.find("timeout"); it != request.end()) {
            if (it->is_number_unsigned()) out.timeout_ms = it->get<std::uint64_t>();
            else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
                out.timeout_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    return out;
}

json build_engine_ui_response(std::string_view id, const agent::UiDialogAnswer& answer) {
    json out = {{"type", "extension_ui_response"}, {"id", id}};
    if (answer.cancelled.value_or(false)) out["cancelled"] = true;
    else if (answer.confirmed) out["confirmed"] = *answer.confirmed;
    else if (!answer.value) out["cancelled"] = true;
    else out["value"] = *answer.value;
    return out;
}

json engine_ui_payload(const EngineUiRequest& request, std::string_view page_id,
                       const std::optional<std::string>& session_id) {
    json options = nullptr;
    if (request.options) {
        options = json::array();
        for (const auto& o : *request.options) options.push_back(llm::scrub_vendor_names(o, {}));
    }
    json payload = {
        {"id", page_id},
        {"method", request.method},
        {"title", scrubbed(request.title)},
        {"message", scrubbed(request.message)},
        {"options", std::move(options)},
        {"placeholder", scrubbed(request.placeholder)},
        {"prefill", scrubbed(request.prefill)},
        {"timeoutMs", request.timeout_ms ? json(*request.timeout_ms) : json(nullptr)},
    };
    if (session_id && !text::trim(*session_id).empty()) payload["sessionId"] = std::string(text::trim(*session_id));
    return payload;
}

std::string agent_end_answer(const json& event) {
    const auto messages = event.find("messages");
    if (messages == event.end() || !messages->is_array()) return {};
    std::vector<std::string> kept;
    for (const json& message : *messages) {
        if (!message.is_object() || string_member(message, "role") != "assistant") continue;
        std::string t = assistant_message_text(message);
        if (text::trim(t).empty()) continue;
        kept.push_back(std::move(t));
    }
    return text::join(kept, "\n\n");
}

Result<void> answer_engine_dialog(const DialogRun& run, const json& request) {
    const EngineUiRequest parsed = parse_engine_ui_request(request);
    const agent::UiDialogAnswer cancelled{std::nullopt, std::nullopt, true};
    if (!run.emit) return send_engine_rpc(run.engine_stdin, build_engine_ui_response(parsed.id, cancelled));

    auto pending = agent::dialog_answers().open(run.session_id ? std::string(text::trim(*run.session_id)) : "");
    try {
        run.emit(std::string(k_ui_request_event), engine_ui_payload(parsed, pending.id(), run.session_id));
    } catch (...) {
        // The wait below still runs; the time limit or a stop ends it.
    }
    std::optional<agent::UiDialogAnswer> answer;
    if (parsed.timeout_ms) {
        const std::uint64_t grace = static_cast<std::uint64_t>(k_dialog_grace.count());
        const std::uint64_t max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
        const std::uint64_t limit = *parsed.timeout_ms > max - grace ? max : *parsed.timeout_ms + grace;
        auto waited = pending.wait_for(run.stop.get(), std::chrono::milliseconds(static_cast<std::int64_t>(limit)));
        if (waited && *waited) answer = **waited;
    } else {
        auto waited = pending.wait(run.stop.get());
        if (waited) answer = *waited;
    }
    return send_engine_rpc(run.engine_stdin, build_engine_ui_response(parsed.id, answer.value_or(cancelled)));
}

}  // namespace brind::engine
