#pragma once
// Keeping a run's history small before each model step: older tool results are shortened
// and older pictures dropped, and for the small house model the earlier conversation is
// compacted once into a summary when the context nears its window.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/step/model_step.hpp"
#include "llm/chat_message.hpp"
#include "platform/result.hpp"

namespace brind::agent {

inline constexpr std::string_view k_trim_marker =
    "\n... (trimmed for the conversation; this older result was shortened - run the step again if you need it "
    "whole) ...\n";
inline constexpr std::string_view k_dropped_picture_note =
    "\n(The picture was dropped to save room; take a new one if you need it.)";
// The model whose context the loop compacts, and the estimate at which it does.
inline constexpr std::string_view k_compacting_model = "claude-haiku-5-5-house";
inline constexpr std::uint64_t k_compaction_threshold_tokens = 72'000;

// What the loop remembers of the last model call's prompt size.
struct ContextMemo {
    bool valid = false;
    std::uint64_t tokens = 0;    // input plus cached tokens of the last call
    std::uint64_t messages = 0;  // the history's length at that call
    bool compaction_tried = false;  // once per run
};

// Shortens all but the newest `keep_results` tool results to `max_chars` and drops the
// pictures of all but the newest `keep_pictures` messages that carry any; true when a
// message changed.
bool trim_old_tool_results(std::span<llm::ChatMessage> messages, std::size_t keep_results, std::size_t max_chars,
                           std::size_t keep_pictures);

// For the small house model near its window: one compaction per run of the messages before
// this turn's user message (`turn_start` moves back with it), then a hard trim of this
// turn's results while the context is still large. Fails only with "cancelled".
Result<void> auto_compact_history(const StepContext& context, std::vector<llm::ChatMessage>& history,
                                  std::size_t& turn_start, ContextMemo& memo);

}  // namespace brind::agent
