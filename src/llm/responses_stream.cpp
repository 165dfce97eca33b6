// Reading the event stream of a streamed Responses answer.

#include "llm/responses.hpp"

#include "llm/stream_reading.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"

namespace brind::llm {

namespace bj = brind::json;

namespace {

// The payload of a "data:" line, empty for every other line.
std::string_view data_payload(std::string_view line) {
    line = text::trim(line);
    if (!line.starts_with("data:")) return {};
    line = text::trim(line.substr(5));
    if (line == "[DONE]") return {};
    return line;
}

}  // namespace

std::optional<ProviderResult<ModelReply>> read_responses_stream(OpenedStream& body, ModelReply& reply,
                                                                const StreamCallbacks& callbacks,
                                                                std::string_view label, std::string_view key,
                                                                const runtime::CancelFlag* cancel) {
    auto stopped = [&] { return cancel && cancel->raised(); };
    auto cancelled = [] { return std::unexpected(ProviderError(Error(std::string(http::k_cancelled)))); };
    sse::LineSplitter lines;
    std::optional<ModelReply> completed;
    for (;;) {
        auto piece = body.next(cancel);
        if (stopped()) return cancelled();
        if (!piece) {
            // A finished answer stays finished, whatever the connection does afterwards.
            if (completed) return std::move(*completed);
            if (reply.text.empty() && reply.tool_calls.empty()) return std::nullopt;
            return std::unexpected(ProviderError(Transient{
                .message = hide_key(std::string(label) + " stream dropped: " + piece.error().long_form(), key)}));
        }
        if (!*piece) break;
        if (auto added = lines.append(**piece); !added) return std::unexpected(stream_stopped(label, added.error()));
        while (auto raw = lines.next()) {
            if (stopped()) return cancelled();
            const std::string line = text::lossy_utf8(*raw);
            const std::string_view payload = data_payload(line);
            if (payload.empty()) continue;
            auto event = bj::parse_strict(payload);
            if (!event) continue;  // what it held reaches us again in the final object, or the reply is cut
            auto outcome = handle_responses_event(*event, reply, callbacks, label);
            if (outcome.kind == ResponsesEventOutcome::Kind::failed) return std::unexpected(std::move(*outcome.error));
            if (outcome.kind == ResponsesEventOutcome::Kind::completed) completed = std::move(outcome.reply);
        }
    }
    if (completed) return std::move(*completed);
    // The body ended cleanly but the answer never did: it was cut short.
    if (reply.text.empty() && reply.tool_calls.empty()) return std::nullopt;
    reply.incomplete = true;
    return std::move(reply);
}

}  // namespace brind::llm
