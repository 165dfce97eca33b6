#pragma once
// The rig every protocol driver is tested with: its outputs written as JSON, transcripts of a
// child's lines and the driver calls between them replayed against a driver, and a look at a
// driver's state through what it answers next.
//
// A transcript has one JSON object per line (blank lines are skipped), each one of:
//   {"child": "a line the child wrote"}       the line goes to on_line, then session_id
//   {"hex": "7b7d"}                           the same for raw bytes, invalid UTF-8 allowed
//   {"call": "open", "cwd": "/w", "resume": null, "mode": 0, "settings": {"model": "m"}}
//   {"call": "launch_args" | "apply_settings" | "needs_restart" | "prompt" | "interrupt" |
//            "answer" | "session_id", ...}    arguments: "resume", "mode", "settings", "last",
//                                             "next", "text", "request_id", "allow", "input"
//   {"expect": ...}                           what the step before gave, as output_json or
//                                             result_json writes it
// A step with no "expect" after it is run but not compared.

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"

namespace brind::bridge::rig {

// An event as the landed writer sends it to the page; every other output as
// {"kind": "send", "message": ...}, with the kinds permission_request (request_id, tool,
// input), model_list (models), context_window (model, window), rate_limits (payload),
// turn_done, acknowledged (id), send (message) and fatal (message).
nlohmann::json output_json(const DriverOutput& output);
nlohmann::json outputs_json(const DriverOutputs& outputs);
nlohmann::json batch_json(const SetupBatch& batch);
TurnSettings settings_from_json(const nlohmann::json& settings);

// Runs every step of the transcript against `driver`, with the id counter started afresh, and
// fails at the first step whose result differs from its "expect", naming the line, the step,
// what was expected and what came.
::testing::AssertionResult replay_transcript(ProtocolDriver& driver, const std::filesystem::path& file);

// What a driver answers to a fixed round of calls (session id, restart question, settings,
// prompt, interrupt, a refusal, then `follow_up` lines): two drivers in the same state answer
// the same, with the id counter at the same number.
nlohmann::json observe(ProtocolDriver& driver, const std::vector<std::string>& follow_up);

}  // namespace brind::bridge::rig
