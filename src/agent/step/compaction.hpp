#pragma once
// Conversation compaction: a stretch of older messages is replaced by one short briefing
// that the run's own model writes. The model reads the stretch as a plain-text transcript
// (each message cut to a bounded length, and for the small house models only the newest
// messages that fit their window) and answers at low effort on a client of its own, so the
// run's client, and any step that starts meanwhile, keeps its effort.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/step/model_call.hpp"
#include "agent/run/run_client.hpp"
#include "llm/chat_message.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::agent {

inline constexpr std::string_view k_compaction_mark = "[Auto-compacted]";
inline constexpr std::string_view k_compaction_summary_lead =
    " The earlier conversation was compacted to free the context window. Summary:\n\n";
inline constexpr std::size_t k_compaction_message_chars = 8'000;
inline constexpr std::string_view k_compaction_message_marker = "\n... (middle of this message trimmed) ...\n";
inline constexpr std::uint64_t k_small_model_transcript_budget = 45'000;
// The transcript and the model call together.
inline constexpr std::chrono::seconds k_compaction_time_limit{90};
inline constexpr std::string_view k_compaction_prompt =
    "You compact a coding conversation so the assistant can continue with a fresh, small context window. Write a "
    "dense briefing covering: what the user has asked for across the whole session, decisions made and why, files "
    "created or changed (with paths), commands or tests run and their results, the current state of the work, and "
    "what remains to do. Keep concrete names, paths, and numbers. Write the briefing in the language the user "
    "writes in (English when unsure), never in another. Never invent anything that is not in the conversation. "
    "Plain text only: no code fences, no headings, no preamble.";

// ceil(ASCII bytes / 2.4) + the characters above U+007F.
std::uint64_t compaction_token_estimate(std::string_view text);

// The transcript budget for a model: 45,000 for the two small house models, none otherwise.
std::optional<std::uint64_t> transcript_budget(std::string_view model);

// The transcript the model reads for `messages`: every piece in order, or, past the budget,
// an earlier summary at the head (when it is small), the omission note and the newest
// pieces that fit.
std::string compaction_transcript(std::span<const llm::ChatMessage> messages, std::string_view model);

// The message that takes the place of the compacted stretch.
llm::ChatMessage make_compaction_summary_message(std::string_view briefing);

struct CompactionCall {
    std::shared_ptr<RunClient> run_client;  // its current route is used, at effort "low"
    std::string model;                      // the run's model id, for the usage record
    const runtime::CancelFlag* stop = nullptr;
    UsageRecorder record_usage;  // empty: nothing is recorded
    std::chrono::milliseconds time_limit = k_compaction_time_limit;
};

struct Compaction {
    std::string briefing;  // trimmed, never empty
    llm::TokenUsage usage;
};

// The briefing, or nothing on any failure: no client, a model error, a stop, an empty
// reply or the time limit. The usage of a reply is recorded (unless the run is on the
// user's own key) even when its text is empty.
std::optional<Compaction> compact_conversation(const CompactionCall& call, std::span<const llm::ChatMessage> messages);

}  // namespace brind::agent
