#pragma once
// What the page learns about a running agent turn: one `agent-event` payload per step, a
// tagged union of 23 kinds. On the wire each event is one JSON object whose first key is
// `kind`, then `sessionId`, then the kind's own fields in a fixed order; the page and the
// bridged-turn drivers rely on that layout, so it is written by hand rather than through a
// key-sorted map. Keys are written in lower camel case (the C++ field `parent_id` is the key
// `parentId`), as every key towards the page is.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brind::agent {

// An optional text that is always written: `null` when there is no value.
using OptText = std::optional<std::string>;

// An illustration of one answer choice: a row of colours, a code sample or a picture.
struct AskPreviewColors {
    std::vector<std::string> colors;
    bool operator==(const AskPreviewColors&) const = default;
};
struct AskPreviewCode {
    std::string text;
    bool operator==(const AskPreviewCode&) const = default;
};
struct AskPreviewImage {
    std::string src;
    bool operator==(const AskPreviewImage&) const = default;
};
using AskPreview = std::variant<AskPreviewColors, AskPreviewCode, AskPreviewImage>;

struct AskOption {
    std::string label;
    OptText description;
    bool recommended = false;  // taken when the user lets the wait run out
    std::optional<AskPreview> preview;  // key left out when unset
    bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
    OptText header;
    std::string question;
    OptText why;
    std::vector<AskOption> options;  // empty: free text only
    bool multi_select = false;       // written as `multiSelect`
    bool operator==(const AskQuestion&) const = default;
};

// The kinds in their wire order; the names are kind_name().
enum class AgentEventKind : std::uint8_t {
    assistant_chunk,
    reasoning_chunk,
    reasoning_start,
    tool_call,
    tool_result,
    subagent_start,
    subagent_end,
    swarm,
    console_line,
    notice,
    stream_discarded,
    key_rejected,
    ask,
    confirm,
    context_tokens,
    call_usage,
    compacted,
    reconnecting,
    steered,
    steer_returned,
    completed,
    cancelled,
    error,
};

// "assistant_chunk", "tool_call", ...
std::string_view kind_name(AgentEventKind kind);

struct AgentEvent {
    // `parent_id`: null for the main agent, else the id of the subagent's `subagent_start`.
    // `depth`: 0 for the main agent, one more per subagent level.
    struct AssistantChunk {
        std::string text;
        OptText parent_id;
        bool operator==(const AssistantChunk&) const = default;
    };
    struct ReasoningChunk {
        std::string text;
        OptText parent_id;
        bool operator==(const ReasoningChunk&) const = default;
    };
    struct ReasoningStart {
        OptText parent_id;
        bool operator==(const ReasoningStart&) const = default;
    };
    struct ToolCall {
        std::string id;
        std::string name;
        nlohmann::json arguments;  // as the model gave them; objects come out key-sorted
        std::uint32_t depth = 0;
        OptText parent_id;
        bool operator==(const ToolCall&) const = default;
    };
    struct ToolResult {
        std::string id;
        bool ok = false;
        std::string summary;
        OptText detail;
        std::uint32_t depth = 0;
        OptText parent_id;
        std::optional<bool> read_local;  // key left out when unset
        bool operator==(const ToolResult&) const = default;
    };
    struct SubagentStart {
        std::string id;
        std::string name;
        std::string description;
        std::uint32_t depth = 0;
        OptText parent_id;
        bool operator==(const SubagentStart&) const = default;
    };
    struct SubagentEnd {
        std::string id;
        bool ok = false;
        std::string summary;
        std::uint32_t depth = 0;
        OptText parent_id;
        std::uint32_t tool_calls = 0;
        std::vector<std::string> tools_used;
        bool operator==(const SubagentEnd&) const = default;
    };
    struct Swarm {
        std::string id;
        std::uint32_t total = 0;
        std::uint32_t limit = 0;
        std::vector<std::string> members;
        std::vector<std::string> briefs;
        std::vector<std::vector<std::string>> files;  // key left out when empty
        bool operator==(const Swarm&) const = default;
    };
    struct ConsoleLine {
        std::string stream;  // "stdout" or "stderr"
        std::string line;
        bool operator==(const ConsoleLine&) const = default;
    };
    struct Notice {
        std::string text;
        bool operator==(const Notice&) const = default;
    };
    struct StreamDiscarded {
        OptText parent_id;
        std::uint64_t text_units = 0;       // UTF-16 code units already shown
        std::uint64_t reasoning_units = 0;  // likewise for the reasoning text
        bool retrying = false;
        bool operator==(const StreamDiscarded&) const = default;
    };
    struct KeyRejected {
        std::string provider;
        std::string key_tail;  // the key's last 6 characters, never more
        std::string detail;
        bool operator==(const KeyRejected&) const = default;
    };
    struct Ask {
        std::string id;
        std::vector<AskQuestion> questions;
        std::string mode;
        OptText origin;
        std::string remember_scope;  // "project" or "personal"
        bool operator==(const Ask&) const = default;
    };
    struct Confirm {
        std::string id;
        std::string tool;
        std::string title;
        std::string target;
        bool remember = false;
        std::string full;  // the whole target, not cut and not scrubbed
        bool operator==(const Confirm&) const = default;
    };
    struct ContextTokens {
        std::string model;
        std::uint64_t tokens = 0;
        std::uint64_t system = 0;
        std::uint64_t tools = 0;
        std::uint64_t messages = 0;
        std::uint64_t output = 0;
        bool operator==(const ContextTokens&) const = default;
    };
    struct CallUsage {
        std::uint64_t input = 0;
        std::uint64_t cache = 0;
        std::uint64_t output = 0;
        std::optional<double> tps;  // key left out when unset; not finite writes null
        bool operator==(const CallUsage&) const = default;
    };
    struct Compacted {
        std::uint32_t dropped = 0;
        std::string summary;
        std::uint64_t input_tokens = 0;
        std::uint64_t output_tokens = 0;
        bool operator==(const Compacted&) const = default;
    };
    struct Reconnecting {
        std::uint32_t attempt = 0;
        std::uint64_t wait_ms = 0;
        std::string reason;
        bool operator==(const Reconnecting&) const = default;
    };
    struct Steered {
        std::string id;
        std::string text;
        bool operator==(const Steered&) const = default;
    };
    struct SteerReturned {
        std::string id;
        bool operator==(const SteerReturned&) const = default;
    };
    struct Completed {
        std::string summary;
        bool partial = false;
        bool operator==(const Completed&) const = default;
    };
    struct Cancelled {
        std::uint32_t iteration = 0;
        bool operator==(const Cancelled&) const = default;
    };
    struct Error {
        std::string message;
        std::string code;
        bool operator==(const Error&) const = default;
    };

    // Alternatives in the order of AgentEventKind.
    using Body = std::variant<AssistantChunk, ReasoningChunk, ReasoningStart, ToolCall, ToolResult, SubagentStart,
                              SubagentEnd, Swarm, ConsoleLine, Notice, StreamDiscarded, KeyRejected, Ask, Confirm,
                              ContextTokens, CallUsage, Compacted, Reconnecting, Steered, SteerReturned, Completed,
                              Cancelled, Error>;

    std::string session_id;  // the chat the page routes the event to
    Body body;

    AgentEventKind kind() const { return static_cast<AgentEventKind>(body.index()); }
    // The two streamed-text kinds, which the emitter coalesces.
    bool is_chunk() const {
        return kind() == AgentEventKind::assistant_chunk || kind() == AgentEventKind::reasoning_chunk;
    }

    bool operator==(const AgentEvent&) const = default;
};

// The event's JSON text: `kind`, `sessionId`, then the kind's fields in their fixed order,
// compact, strings escaped as JSON requires (invalid UTF-8 replaced by U+FFFD). Never fails.
std::string to_json_text(const AgentEvent& event);
// The same, appended to `out`.
void append_json_text(std::string& out, const AgentEvent& event);

}  // namespace brind::agent
