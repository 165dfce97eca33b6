#include "agent/events/stream_callbacks.hpp"

#include <cstdio>

#include "platform/text.hpp"

namespace brind::agent {

namespace {

AgentEvent chunk_event(StreamKind kind, const std::string& session_id, const std::optional<std::string>& parent_id,
                       std::string text) {
    AgentEvent event;
    event.session_id = session_id;
    if (kind == StreamKind::answer)
        event.body = AgentEvent::AssistantChunk{std::move(text), parent_id};
    else
        event.body = AgentEvent::ReasoningChunk{std::move(text), parent_id};
    return event;
}

// What the loop watch of one stream keeps between pieces.
struct WatchedSide {
    explicit WatchedSide(bool answer_side) : watch(answer_side) {}
    std::mutex mutex;
    LoopWatch watch;
};

// True when the watch fired on this piece; the line for standard error is written here.
bool loop_watch_fires(WatchedSide& side, std::string_view piece, const char* what) {
    std::string reason;
    {
        std::lock_guard lock(side.mutex);
        if (!feed_loop_watch(side.watch, piece)) return false;
        reason = side.watch.reason.value_or("?");
    }
    std::fprintf(stderr, "[loop-watch] %s stopped: %s\n", what, reason.c_str());
    return true;
}

// Takes what a scrubber holds back and scrubs it whole.
std::string take_held_back(std::mutex& mutex, llm::StreamScrubber& scrubber) {
    std::lock_guard lock(mutex);
    std::string held = std::move(scrubber.pending);
    scrubber.pending.clear();
    if (held.empty()) return held;
    return llm::scrub_vendor_names(held, scrubber.exemptions);
}

}  // namespace

void AttemptState::discard(bool thought_cap) {
    if (thought_cap) thought_cap_hit.store(true);
    discard_flag.store(true);
    cancel.raise();
}

namespace {

void on_answer_piece(AttemptState& state, const StreamCallbackSettings& settings, WatchedSide& watch,
                     std::string_view piece) {
    if (state.discard_flag.load()) return;
    // Once the model has made a tool call it is acting, so its text is no longer watched.
    if (settings.loop_watch_on && !state.tool_call_seen.load() && loop_watch_fires(watch, piece, "reply")) {
        state.discard(false);
        return;
    }
    std::string shown;
    {
        std::lock_guard lock(state.answer_mutex);
        shown = llm::scrub_stream_chunk(state.answer_scrubber, piece);
    }
    if (settings.research && settings.research->rewrite_stream) shown = settings.research->rewrite_stream(shown);
    if (shown.empty()) return;
    state.text_units.fetch_add(text::utf16_len(shown));
    // The end of the reasoning must reach the page before the answer that follows it.
    std::string reasoning_tail = take_held_back(state.reasoning_mutex, state.reasoning_scrubber);
    if (!reasoning_tail.empty()) {
        // Counted, so that a later discard tells the page every unit it was shown.
        state.reasoning_units.fetch_add(text::utf16_len(reasoning_tail));
        emit_agent_event(settings.events, chunk_event(StreamKind::reasoning, settings.session_id, settings.parent_id,
                                                      std::move(reasoning_tail)));
    }
    emit_agent_event(settings.events,
                     chunk_event(StreamKind::answer, settings.session_id, settings.parent_id, std::move(shown)));
}

// Only thinking that has produced nothing yet is cut; once an answer or a call has appeared
// the reply is under way, however long the reasoning grows. True when this piece cut it.
bool thought_cap_cuts(AttemptState& state, std::atomic<std::uint64_t>& thought_bytes, std::string_view piece) {
    const std::uint64_t total = thought_bytes.fetch_add(piece.size()) + piece.size();
    if (state.text_units.load() != 0 || state.tool_call_seen.load() || total <= k_thought_cap_bytes) return false;
    std::fprintf(stderr, "[thought-cap] thinking stopped at %llu characters\n", static_cast<unsigned long long>(total));
    state.discard(true);
    return true;
}

void on_reasoning_piece(AttemptState& state, const StreamCallbackSettings& settings, WatchedSide& watch,
                        std::atomic<std::uint64_t>& thought_bytes, std::string_view piece) {
    if (state.discard_flag.load()) return;
    if (settings.loop_watch_on && !state.tool_call_seen.load() && loop_watch_fires(watch, piece, "thinking")) {
        state.discard(false);
        return;
    }
    if (settings.thought_cap_on && thought_cap_cuts(state, thought_bytes, piece)) return;
    std::string shown;
    {
        std::lock_guard lock(state.reasoning_mutex);
        shown = llm::scrub_stream_chunk(state.reasoning_scrubber, piece);
    }
    if (shown.empty()) return;
    state.reasoning_units.fetch_add(text::utf16_len(shown));
    emit_agent_event(settings.events,
                     chunk_event(StreamKind::reasoning, settings.session_id, settings.parent_id, std::move(shown)));
}

}  // namespace

llm::StreamCallbacks make_stream_callbacks(std::shared_ptr<AttemptState> state, StreamCallbackSettings settings) {
    auto shared = std::make_shared<StreamCallbackSettings>(std::move(settings));
    llm::StreamCallbacks callbacks;

    auto answer_watch = std::make_shared<WatchedSide>(true);
    callbacks.on_text = [state, shared, answer_watch](std::string_view piece) {
        on_answer_piece(*state, *shared, *answer_watch, piece);
    };

    auto reasoning_watch = std::make_shared<WatchedSide>(false);
    auto thought_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    callbacks.on_reasoning = [state, shared, reasoning_watch, thought_bytes](std::string_view piece) {
        on_reasoning_piece(*state, *shared, *reasoning_watch, *thought_bytes, piece);
    };

    callbacks.on_tool_call = [state, shared](const llm::ToolCall& call) {
        state->tool_call_seen.store(true);
        // A discarded attempt still hands its finished calls on: the step decides about them.
        if (shared->tool_call_sink) shared->tool_call_sink(call);
    };
    return callbacks;
}

void flush_stream_scrubber(AttemptState& state, StreamKind kind, EventEmitter& events, const std::string& session_id,
                           const std::optional<std::string>& parent_id,
                           const std::shared_ptr<const ResearchStreamHooks>& research) {
    std::string text = kind == StreamKind::answer ? take_held_back(state.answer_mutex, state.answer_scrubber)
                                                  : take_held_back(state.reasoning_mutex, state.reasoning_scrubber);
    if (kind == StreamKind::answer && research && research->rewrite_stream) text = research->rewrite_stream(text);
    if (text.empty()) return;
    emit_agent_event(events, chunk_event(kind, session_id, parent_id, std::move(text)));
}

}  // namespace brind::agent
