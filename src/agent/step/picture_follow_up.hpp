#pragma once
// Tool results reach the model as text, but screenshots, document pages, video frames and
// generated images are judged best by looking. After such a call the loop adds a user message
// that carries up to three of the pictures themselves. A picture is read only when it is one
// (its first bytes say so) and lies where the run may show it: a path a tool or a connector
// names is never trusted to point at a picture.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/run/agent_mode.hpp"
#include "llm/chat_message.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::agent {

// Whether a follow-up is attempted after the tool.
bool wants_picture_follow_up(AgentMode mode, std::string_view tool_name, bool screen_control);

// The folders a picture must resolve into (links followed): the run's working folder, the
// program's data folder and its temporary folder.
struct PictureRoots {
    std::vector<std::filesystem::path> folders;
    // What a relative picture path is taken against; without it such a path is skipped.
    std::optional<std::filesystem::path> working_folder;
};

// The most bytes a picture a tool names may have (all but generate_image's, which are
// decoded and re-encoded).
inline constexpr std::uint64_t k_max_follow_up_picture_bytes = 3ull * 1024 * 1024;
// The most pictures one follow-up carries.
inline constexpr std::size_t k_max_follow_up_pictures = 3;
// The roots of a run in `working_folder` (none: the data and temporary folders only).
PictureRoots picture_roots_for(const std::optional<std::filesystem::path>& working_folder,
                               const std::optional<std::filesystem::path>& data_dir);

// The follow-up message for the tool's result, or nothing.
std::optional<llm::ChatMessage> picture_follow_up_message(std::string_view tool_name, const tools::ToolOutcome& outcome,
                                                          const PictureRoots& roots);

}  // namespace brind::agent
