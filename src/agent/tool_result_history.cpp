#include "agent/tool_result_history.hpp"

namespace brind::agent {

// FIXME: the tool-result work replaces these placeholders.
std::string fit_text_keep_ends(std::string_view text, std::size_t, std::string_view) { return std::string(text); }

llm::ChatMessage tool_result_message(std::string_view call_id, std::string_view tool_name, std::string_view text) {
    llm::ChatMessage m;
    m.role = "tool";
    m.content = std::string(text);
    m.tool_call_id = std::string(call_id);
    m.tool_name = std::string(tool_name);
    return m;
}

llm::ChatMessage tool_result_message_with_spill(const std::optional<std::filesystem::path>&, std::string_view call_id,
                                                std::string_view tool_name, std::string_view text) {
    return tool_result_message(call_id, tool_name, text);
}

}  // namespace brind::agent
