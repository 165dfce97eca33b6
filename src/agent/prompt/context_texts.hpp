#pragma once
// The fixed texts and templates of the prompt's context sections. Each section begins with a
// line feed and its heading and ends with a line feed; the skill rules and the skill lines
// continue the SKILLS section and the Roblox lines sit inside the ROBLOX section, so they
// start with their own first word.

#include <cstddef>
#include <string>
#include <string_view>

namespace brind::agent {

extern const std::string_view k_memory_section;
extern const std::string_view k_skills_section;
extern const std::string_view k_skill_rules;
extern const std::string_view k_roblox_section;
extern const std::string_view k_knowledge_graph_section;
extern const std::string_view k_split_question_section;
extern const std::string_view k_split_job_section;
extern const std::string_view k_swarm_note;
extern const std::string_view k_approvals_ask;
extern const std::string_view k_approvals_auto;

std::string research_report_section(std::size_t words, std::size_t min_sections, std::size_t max_sections);
std::string project_section(std::string_view name, std::string_view folder);
std::string protected_folders_section(std::string_view folders);
// `command` empty: the app looks for the tests itself.
std::string verify_before_done_section(std::string_view command);
// How the group's instructions begin; the message notes look for it.
inline constexpr std::string_view k_group_instructions_heading =
    "\nGROUP INSTRUCTIONS (the user set these for this group of chats):";
std::string group_instructions_section(std::string_view instructions);
std::string group_files_section(std::string_view lines);
std::string skill_line(std::string_view name, std::string_view description);
std::string skill_overflow_line(std::size_t count);
std::string custom_mode_section(std::string_view name, std::string_view instructions);

// The Roblox Studio connector line, by the connector's state.
std::string roblox_connector_not_added();
std::string roblox_connector_on(std::string_view tools);
std::string roblox_connector_not_connected();
// The Roblox tool line: all, none or some of the tools found.
std::string roblox_tools_all(std::string_view tools);
std::string roblox_tools_none(std::string_view tools);
std::string roblox_tools_some(std::string_view present, std::string_view missing);

}  // namespace brind::agent
