#include "agent/picture_follow_up.hpp"

namespace brind::agent {

// FIXME: the picture follow-up work replaces these placeholders.
bool wants_picture_follow_up(AgentMode, std::string_view, bool) { return false; }

PictureRoots picture_roots_for(const std::optional<std::filesystem::path>& working_folder) {
    PictureRoots roots;
    if (working_folder) roots.folders.push_back(*working_folder);
    return roots;
}

std::optional<llm::ChatMessage> picture_follow_up_message(std::string_view, const tools::ToolOutcome&,
                                                          const PictureRoots&) {
    return std::nullopt;
}

}  // namespace brind::agent
