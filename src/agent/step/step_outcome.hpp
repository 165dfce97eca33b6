#pragma once
// What the step loop does with a reply once the model step is over: record the tool calls
// it made, carry on after a reply the connection cut off, push the model on when it ended a
// turn without doing the step it described, turn the final text into the turn's summary,
// and ask once for a closing summary when the run has used all its steps.
//
// Messages they add go to the end of the history; notices reach the page only from the run
// itself (depth 0), never from a helper.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run/run_records.hpp"
#include "agent/step/model_step.hpp"
#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"

namespace brind::agent {

inline constexpr std::string_view k_cutoff_notice =
    "The reply was cut off before it finished - carrying on automatically.";
inline constexpr std::string_view k_cutoff_stop_notice =
    "The reply was cut off before it finished and the run stopped there. Send a message to carry on.";
inline constexpr std::string_view k_cutoff_continue =
    "Your previous message was cut off by the connection before it finished. Continue from exactly where it "
    "stopped: do not repeat or summarize what you already sent, and finish the task.";

inline constexpr std::string_view k_paused_notice =
    "The model paused before doing the step it described - carrying on automatically.";
inline constexpr std::string_view k_overthought_notice =
    "The model thought past the limit for one reply - carrying on with shorter thinking.";
inline constexpr std::string_view k_narrated_step_nudge =
    "You ended your turn by saying what you would do next, but you did not call any tool, so nothing happened and "
    "the user is still waiting. Do it now: make the tool calls you just described and carry on with the task. If the "
    "work is actually finished, call `done` with the summary instead. Stop only if you truly cannot go on without "
    "the user's answer, and then ask it as a question.";
inline constexpr std::string_view k_overthought_nudge =
    "Your last turn spent all its output on thinking and ended with no reply and no tool call. Your thinking is not "
    "kept, so anything you drafted there is gone. Do not write files or long code in your thinking: plan in a few "
    "lines, then write the file directly with `write_file` (split a large file into several write and edit calls) "
    "and carry on with the task.";
inline constexpr std::string_view k_empty_turn_nudge =
    "Your last turn ended with no reply and no tool call, so nothing happened and the user is still waiting. Carry "
    "on with the task now: make the next tool call, or call `done` with the summary if the work is finished.";

inline constexpr std::string_view k_run_step_limit_instruction =
    "You have reached the maximum number of steps for this task. Do not call any more tools. Reply now with a "
    "concise summary of what you completed and what is still unfinished.";
inline constexpr std::string_view k_subtask_step_limit_instruction =
    "You have reached the maximum number of steps for this subtask. Do not call any more tools. Reply now with a "
    "concise summary of what you completed and what is still unfinished.";

// Continuations and nudges stop after this many in a row.
inline constexpr std::uint32_t k_max_automatic_in_a_row = 2;
// Reasoning above this many bytes in an empty reply counts as thinking past the limit.
inline constexpr std::size_t k_overthought_reasoning_bytes = 20'000;

// The assistant entry that records a reply's tool calls (arguments as compact JSON text).
llm::ChatMessage build_tool_call_message(const llm::ModelReply& reply, std::span<const llm::ToolCall> calls);

// True when it appended the cut-off reply and a continue instruction (at most twice in a row).
bool continue_after_cutoff(const StepContext& context, std::vector<llm::ChatMessage>& history, std::string_view text,
                           std::uint32_t& counter);

// True when the reply narrated a step it did not carry out, or said nothing at all, and a
// nudge was appended (at most twice in a row; never for a run without tools).
bool nudge_after_empty_turn(const StepContext& context, std::vector<llm::ChatMessage>& history,
                            const llm::ModelReply& reply, std::uint32_t& counter);

// The final text trimmed, or "Finished." when nothing is left.
std::string normalize_done_summary(std::string_view text);

// One last model call without tools for a closing summary; the record's summary is replaced.
llm::ProviderResult<RunResult> summarize_at_step_limit(std::vector<llm::ChatMessage> history, RunResult record,
                                                       const StepContext& context, std::string_view instruction);

}  // namespace brind::agent
