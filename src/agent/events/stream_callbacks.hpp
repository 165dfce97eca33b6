#pragma once
// The three callbacks one model attempt hands the client. Every streamed piece passes the
// loop watch and the thought cap (either may stop the attempt), then the secrecy scrubber
// (which holds back what could still grow into a hidden name), then, in a research run, the
// citation rewrite; what is left reaches the page as `assistant_chunk` / `reasoning_chunk`.
// Finished tool calls go straight to the step's sink so read-only calls can start early.
//
// The callbacks and the model call share one AttemptState: the model call only reads its
// flags, the callbacks only raise them. Raising the discard flag also raises the attempt's
// cancel flag, which the client was given, so the stream stops at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/events/event_emitter.hpp"
#include "agent/run/loop_watch.hpp"
#include "llm/chat_client.hpp"
#include "llm/name_scrub.hpp"
#include "platform/runtime.hpp"

namespace brind::agent {

// Reasoning above this many bytes, before any answer text or tool call, stops the attempt.
inline constexpr std::uint64_t k_thought_cap_bytes = 60'000;

// What a research run lends the model call: a snapshot of its citation state that a
// thrown-away reply puts back, and the rewrite of streamed answer text for citations. Any
// member may be empty.
struct ResearchStreamHooks {
    std::function<void()> take_snapshot;
    std::function<void()> restore_snapshot;
    std::function<std::string(std::string_view)> rewrite_stream;
};

// Where a finished tool call goes; it drops the call itself when nobody receives any more.
using ToolCallSink = std::function<void(const llm::ToolCall&)>;

// Shared by the callbacks of one attempt and the model call that made them.
struct AttemptState {
    explicit AttemptState(const llm::ExemptionList& exemptions) {
        answer_scrubber.exemptions = exemptions;
        reasoning_scrubber.exemptions = exemptions;
    }

    // Sets thought_cap_hit (when asked) before discard_flag, so a reader that sees the
    // discard also sees why; then stops the client.
    void discard(bool thought_cap);

    std::atomic<bool> discard_flag{false};
    std::atomic<bool> thought_cap_hit{false};
    std::atomic<bool> tool_call_seen{false};
    std::atomic<std::uint64_t> text_units{0};
    std::atomic<std::uint64_t> reasoning_units{0};

    // The client's cancel flag for this attempt: raised by a discard or by the run's stop.
    runtime::CancelFlag cancel;

    // Never held together, except that the answer side takes the reasoning lock alone.
    std::mutex answer_mutex;
    llm::StreamScrubber answer_scrubber;
    std::mutex reasoning_mutex;
    llm::StreamScrubber reasoning_scrubber;
};

struct StreamCallbackSettings {
    EventEmitter& events;
    std::string session_id;
    std::optional<std::string> parent_id;
    bool loop_watch_on = true;
    bool thought_cap_on = true;
    // Present only for a research run at depth 0.
    std::shared_ptr<const ResearchStreamHooks> research;
    ToolCallSink tool_call_sink;
};

// The client's callbacks for one attempt. They keep `state` alive for as long as the client
// holds them.
llm::StreamCallbacks make_stream_callbacks(std::shared_ptr<AttemptState> state, StreamCallbackSettings settings);

enum class StreamKind { answer, reasoning };

// After a successful reply: sends what the scrubber still holds back, scrubbed whole (the
// answer through the research rewrite too). The unit counters are left alone.
void flush_stream_scrubber(AttemptState& state, StreamKind kind, EventEmitter& events, const std::string& session_id,
                           const std::optional<std::string>& parent_id,
                           const std::shared_ptr<const ResearchStreamHooks>& research);

}  // namespace brind::agent
