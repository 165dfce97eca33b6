#pragma once
// The fixed texts the system prompt is made of. Every section text begins with a line feed
// and its heading line and ends with a line feed, so sections are simply concatenated. The
// two base prompts, the answer-length blocks and the notes and lines that continue a bullet
// list start with their first line instead (no leading line feed) and also end with one.
//
// The assembly rewrites some of these texts by whole-text replacement, so the pieces it
// looks for (the short-answer blocks, the summary length line, the DIAGRAMS texts and
// REMINDER) must keep their exact wording.

#include <string>
#include <string_view>

namespace brind::agent {

// ---- Base prompts and the guides of every code-side prompt ----

// Starts "You are BRINDLEMARSH, a coding agent working for the user on Linux."
extern const std::string_view k_code_base_prompt;
// The short-answer bullets inside the code base prompt's WRITING list.
extern const std::string_view k_code_short_answer_block;
// The length bullet inside the code base prompt's SUMMARY list.
extern const std::string_view k_summary_length_line;

extern const std::string_view k_chat_base_prompt;
// The short-answer bullets that follow the chat base prompt's CHAT list.
extern const std::string_view k_chat_short_answer_block;

extern const std::string_view k_secrecy;
extern const std::string_view k_diagrams_code;
extern const std::string_view k_diagrams_chat;
extern const std::string_view k_plan;
extern const std::string_view k_step_narration;
extern const std::string_view k_browser_window;
extern const std::string_view k_pc_itself;

// ---- Answer-length blocks chosen by the replyLength setting ----

extern const std::string_view k_detailed_answers;
extern const std::string_view k_medium_answers;
extern const std::string_view k_summary_length_long;    // about 15-25 lines
extern const std::string_view k_summary_length_medium;  // about 10-12 lines

// ---- Short texts of the assembly ----

extern const std::string_view k_linux_line;
extern const std::string_view k_access;
extern const std::string_view k_chrome_connected_note;
extern const std::string_view k_chrome_extension_note;
extern const std::string_view k_images;
extern const std::string_view k_language;
extern const std::string_view k_history_notes;
extern const std::string_view k_reminder;
extern const std::string_view k_connectors_line;
extern const std::string_view k_diagrams_off;
extern const std::string_view k_reminder_diagrams_off;

// The line that follows THE PC ITSELF on a desktop that shows no frame and reported its own
// stop shortcut.
std::string stop_key_line(std::string_view label);

}  // namespace brind::agent
