#pragma once
// Reading a chat-completions event stream: the think-tag splitter that separates reasoning
// written inside "<think>" tags from the answer, the tool-call slots that assemble calls from
// their pieces, and the reader that turns the body into callbacks and the final reply.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"

namespace brind::llm {

struct ChatCompletionsClient;
class OpenedStream;

// The end-of-thinking marker some models write in their answer text; it is never shown.
inline constexpr std::string_view k_end_of_thinking_marker =
    "\xEF\xBD\x9C"
    "end\xE2\x96\x81"
    "of\xE2\x96\x81"
    "thinking\xEF\xBD\x9C";

struct ThinkPiece {
    bool reasoning = false;
    std::string text;

    bool operator==(const ThinkPiece&) const = default;
};

// Splits answer text into answer and reasoning pieces by "<think>" tags. Text that may be
// the start of a tag or of the end-of-thinking marker is kept until the next content shows
// what it is.
class ThinkSplitter {
public:
    // The pieces of one content delta, in order; none is empty.
    std::vector<ThinkPiece> feed(std::string_view content);
    // What is still held at the end of the reply, as one piece.
    std::optional<ThinkPiece> flush();
    bool in_think() const { return in_think_; }
    // True when feed(content) would give `content` whole as one answer piece (none when
    // empty) and keep nothing back: nothing is held and it has no byte that can begin a tag
    // or the marker. The caller may then pass it on as it is, without the copy feed makes.
    bool passes_through(std::string_view content) const;

private:
    std::string pending_;
    std::string holdback_;
    bool in_think_ = false;
};

// The tool calls of one stream, assembled from the pieces of the deltas' "tool_calls".
class ToolCallSlots {
public:
    // Applies one delta's "tool_calls" array. With `report`, returns the calls finished since
    // the last report: every slot before the highest one this delta touched, in order, as
    // long as its name is set and its arguments parse. A reported call already carries the
    // id the final reply gives it.
    std::vector<ToolCall> apply(const nlohmann::json& pieces, bool report);
    // The final calls: nameless slots dropped, arguments read, ids made unique.
    std::vector<ToolCall> finish() const;
    // Whether a slot with a name exists, that is, the reply has a tool call.
    bool has_calls() const;

private:
    struct Slot {
        std::string id;
        std::string name;
        nlohmann::json arguments;  // null until the first piece, then a string
    };
    std::size_t position_for(const nlohmann::json& piece, const std::string& id);

    std::vector<Slot> slots_;
    std::map<std::int64_t, std::size_t> index_map_;
    std::size_t reported_ = 0;
};

// How the reader takes each chunk event: `quick` reads the shapes nearly every chunk has
// without building a JSON tree (ChunkScanner) and hands the rest to the JSON parser; `full_parser` parses
// every event. Both give the same reply; the second is there to check that.
enum class ChunkReading { quick, full_parser };

// Reads a successful response's body to its end (or cut) and returns the reply. `label` is
// the provider's display name used in the error texts; `rate` the output pace.
//
// A reply counts as whole only when the stream ends it ("[DONE]", or a finish reason before
// the body ends) and every data line could be read. A body that ends otherwise, or after a
// data line that is not JSON, was cut: the reply comes back `incomplete` when it has answer
// text, tool calls or reasoning, and as a "stream dropped" Transient when it has nothing.
// A line longer than sse::k_max_line_bytes stops the stream with a plain error. The client's
// key is hidden in every error text (hide_key), since most of them quote the provider.
ProviderResult<ModelReply> read_chat_stream(OpenedStream& body, const ChatCompletionsClient& client,
                                            std::string_view label, StreamCallbacks& callbacks, double rate,
                                            const runtime::CancelFlag* cancel,
                                            ChunkReading reading = ChunkReading::quick);

}  // namespace brind::llm
