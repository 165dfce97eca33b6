#pragma once
// The questions of the ask_user tool, as the user is shown them. The model writes the
// `questions` argument, so it is untrusted and often sloppy: malformed entries are dropped,
// every text the user reads is trimmed and scrubbed of upstream names, and each option's
// preview (a picture from the project, a row of colours or a code sample) is made
// self-contained, so the page never reads a file itself.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/events/agent_event.hpp"

namespace brind::agent {

inline constexpr std::size_t k_max_ask_questions = 3;
// A picture preview travels inside the `ask` event as Base64, so its size bounds the event.
inline constexpr std::uint64_t k_max_preview_image_bytes = 3ull * 1024 * 1024;
inline constexpr std::size_t k_max_preview_colors = 8;
inline constexpr std::size_t k_max_preview_code_lines = 20;
inline constexpr std::size_t k_max_preview_code_chars = 1200;

struct AskParseOptions {
    // Called with the picture's resolved path after it passed the checks and before it is
    // opened; tests use it to change the file in between.
    std::function<void(const std::filesystem::path&)> before_image_open;
};

// At most k_max_ask_questions questions, in the order given; never fails: whatever cannot
// be used is skipped. Without a project folder no option gets a picture.
std::vector<AskQuestion> parse_ask_questions(const nlohmann::json& questions,
                                             const std::optional<std::filesystem::path>& project_folder,
                                             const AskParseOptions& options = {});

// One option, or nothing when the value is not an object with a non-empty label.
std::optional<AskOption> parse_ask_option(const nlohmann::json& value,
                                          const std::optional<std::filesystem::path>& project_folder,
                                          const AskParseOptions& options = {});

}  // namespace brind::agent
