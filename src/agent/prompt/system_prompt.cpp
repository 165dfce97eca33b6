#include "agent/prompt/system_prompt.hpp"

#include "agent/prompt/prompt_texts.hpp"
#include "platform/text.hpp"

#include <string_view>

namespace brind::agent {

namespace {

constexpr std::string_view k_writing_pointer = "see WRITING: short answer first, sections only when asked";
constexpr std::string_view k_writing_pointer_short = "see WRITING";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
}

std::string code_side_body(const SystemPromptInput& in) {
    std::string body(k_code_base_prompt);
    body += '\n';
    body += k_linux_line;
    body += '\n';
    body += k_secrecy;
    body += in.identity_section;
    body += house_contract(in.house_model);
    body += k_access;

    body += k_browser_window;
    if (in.chrome_connected)
        body += k_chrome_connected_note;
    else if (in.extension_installed)
        body += k_chrome_extension_note;

    // The read-only modes withhold the driving tools, so the desktop guide would only mislead.
    const bool read_only = in.mode == AgentMode::plan || in.mode == AgentMode::ask;
    if (in.full_control && !read_only) {
        body += k_pc_itself;
        if (in.stop_key_label && !text::trim(*in.stop_key_label).empty())
            body += stop_key_line(*in.stop_key_label);
    }

    body += k_diagrams_code;
    body += k_images;
    body += k_plan;
    body += k_language;
    body += k_history_notes;
    body += k_step_narration;
    body += mode_section(in.mode, in.motion_instructions);
    body += k_reminder;
    return body;
}

std::string chat_side_body(const SystemPromptInput& in) {
    std::string body(k_chat_base_prompt);
    if (in.connector_tool_count > 0) body += k_connectors_line;
    body += k_chat_short_answer_block;
    body += k_secrecy;
    body += in.identity_section;
    body += k_diagrams_chat;
    body += k_reminder;
    return body;
}

void apply_answer_length(std::string& body, std::string_view reply_length) {
    const std::string choice = text::ascii_lower(text::trim(reply_length));
    std::string_view block;
    std::string_view summary_line;
    if (choice == "long") {
        block = k_detailed_answers;
        summary_line = k_summary_length_long;
    } else if (choice == "medium") {
        block = k_medium_answers;
        summary_line = k_summary_length_medium;
    } else {
        return;
    }
    replace_all(body, k_code_short_answer_block, block);
    replace_all(body, k_chat_short_answer_block, block);
    replace_all(body, k_summary_length_line, summary_line);
    replace_all(body, k_writing_pointer, k_writing_pointer_short);
}

}  // namespace

std::string build_system_prompt_body(const SystemPromptInput& input) {
    std::string body = turn_side(input.mode) == TurnSide::chat ? chat_side_body(input)
                                                               : code_side_body(input);
    if (!input.diagrams) {
        replace_all(body, k_diagrams_code, k_diagrams_off);
        replace_all(body, k_diagrams_chat, k_diagrams_off);
        replace_all(body, k_reminder, k_reminder_diagrams_off);
    }
    apply_answer_length(body, input.reply_length);
    return body;
}

}  // namespace brind::agent
