// Fuzz target: one input is read as a streamed or whole model reply by every reader the
// provider clients have (the event-stream parser, the chat-completions stream read both ways,
// the Responses event stream, and the Anthropic and Gemini reply readers). The first byte sets
// how the body is cut into network pieces; the rest is the body.
//
// Besides the sanitizers' findings, two things must hold and abort the run when they do not:
// the quick and the full reading of a chat stream agree, and what the callbacks of a chat
// stream were given is exactly the reply's text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "llm/anthropic.hpp"
#include "llm/chat_completions.hpp"
#include "llm/chat_completions_stream.hpp"
#include "llm/gemini.hpp"
#include "llm/http_client.hpp"
#include "llm/output_pace.hpp"
#include "llm/provider_errors.hpp"
#include "llm/responses.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/sse.hpp"

namespace brind::llm {
namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "llm_stream_fuzz: %s\n", what);
    std::abort();
}

// The body as a 200 answer that arrives in pieces of `piece` bytes. A body larger than the
// transfer queue holds is handed over from its own thread, as the network would.
class Body {
public:
    Body(std::string_view bytes, std::size_t piece) : chunks_(std::make_shared<llm::BodyChunks>()) {
        auto send = [chunks = chunks_, bytes = std::string(bytes), piece] {
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                if (!chunks->push(std::string_view(bytes).substr(at, piece))) return;
            chunks->finish();
        };
        if (bytes.size() < llm::BodyChunks::k_queue_limit / 2) send();
        else sender_ = std::thread(send);
    }
    ~Body() {
        chunks_->close();
        if (sender_.joinable()) sender_.join();
    }
    llm::OpenedStream open() { return llm::OpenedStream(http::Response{.status = 200}, chunks_); }

private:
    std::shared_ptr<llm::BodyChunks> chunks_;
    std::thread sender_;
};

void read_event_stream(std::string_view body, std::size_t piece) {
    sse::Parser parser;
    std::size_t data = 0;
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (!parser.feed(body.substr(at, piece), [&](sse::Event&& e) { data += e.data.size(); })) break;
    (void)parser.flush_incomplete();
}

struct ChatReading {
    std::string shown;
    std::optional<llm::ModelReply> reply;
    std::string error;
};

ChatReading read_chat(std::string_view body, std::size_t piece, llm::ChunkReading how) {
    llm::ChatCompletionsClient client;
    client.config.provider = "deepseek";  // also takes the reasoning carry of tool-call replies
    client.config.model = "fuzz-model";
    ChatReading out;
    llm::StreamCallbacks callbacks{
        .on_text = [&](std::string_view t) { out.shown += t; },
        .on_reasoning = [](std::string_view) {},
        .on_tool_call = [](const llm::ToolCall&) {},
    };
    Body wire(body, piece);
    auto opened = wire.open();
    auto reply = llm::read_chat_stream(opened, client, "Fuzz", callbacks, llm::k_no_pacing, nullptr, how);
    if (reply) {
        reply->output_ms.reset();  // a time, not a reading
        out.reply = std::move(*reply);
    } else {
        out.error = reply.error().message();
    }
    return out;
}

void read_chat_both_ways(std::string_view body, std::size_t piece) {
    const ChatReading quick = read_chat(body, piece, llm::ChunkReading::quick);
    const ChatReading full = read_chat(body, piece, llm::ChunkReading::full_parser);
    if (quick.reply != full.reply || quick.error != full.error || quick.shown != full.shown)
        broken("the quick and the full reading of a chat stream differ");
    if (quick.reply && quick.shown != quick.reply->text) broken("the callbacks were not given the reply's text");
}

void read_responses(std::string_view body, std::size_t piece) {
    llm::ModelReply gathered;
    llm::StreamCallbacks callbacks{
        .on_text = [](std::string_view) {},
        .on_reasoning = [](std::string_view) {},
        .on_tool_call = [](const llm::ToolCall&) {},
    };
    Body wire(body, piece);
    auto opened = wire.open();
    (void)llm::read_responses_stream(opened, gathered, callbacks, "Fuzz", "sk-fuzz", nullptr);
}

void read_whole_replies(std::string_view body) {
    auto parsed = brind::json::parse_strict(body);
    if (!parsed) return;
    llm::StreamCallbacks callbacks{.on_text = [](std::string_view) {}};
    (void)llm::read_anthropic_reply(*parsed, "claude-fuzz", callbacks);
    (void)llm::read_gemini_reply(*parsed, "gemini-fuzz", {}, callbacks);
    (void)llm::responses_final_reply(*parsed);
}

}  // namespace
}  // namespace brind::llm

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Pieces from 1 byte (every split point) to 4 KiB (whole events at a time).
    const std::size_t piece = data[0] < 128 ? 1 + data[0] % 16 : 1 + (static_cast<std::size_t>(data[0]) - 128) * 32;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    brind::llm::read_event_stream(body, piece);
    brind::llm::read_chat_both_ways(body, piece);
    brind::llm::read_responses(body, piece);
    brind::llm::read_whole_replies(body);
    return 0;
}
