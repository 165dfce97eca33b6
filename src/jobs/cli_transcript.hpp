#pragma once
// The newest chat of the product's CLI as a Markdown transcript: the CLI is run twice as an
// ordinary child (its session list, then the export of the newest session), and the JSON it
// prints is laid out as a hand-over text.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::jobs {

// How long one run of the CLI may take.
inline constexpr std::chrono::seconds k_cli_answer_limit{20};
// The newest part of a transcript that is returned, in bytes.
inline constexpr std::size_t k_transcript_bytes = 524'288;

// The first JSON array or object in `text` that only white space follows. Each candidate is
// read only up to its own end, so text after a long value costs one pass, not one per
// bracket.
std::optional<nlohmann::json> first_json_value(std::string_view text);

// The transcript of an export, or the empty text when no message has text.
std::string cli_session_to_markdown(const nlohmann::json& export_value);

// The CLI's standard output for `args`, run in `folder`.
Result<std::string> run_product_cli_capture(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit = k_cli_answer_limit);

// The whole command's work, for the blocking pool.
Result<std::string> term_cli_transcript_blocking(const std::filesystem::path& folder,
                                                 std::chrono::milliseconds limit = k_cli_answer_limit);

}  // namespace brind::jobs
