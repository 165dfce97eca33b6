#pragma once
// The page's commands for memory notes, skills and custom modes and commands.

#include "commands/dispatcher.hpp"
#include "knowledge/skill_import.hpp"

namespace brind::knowledge {

// get_memory, set_memory; skills_list, skills_get, skills_save, skills_delete,
// skills_set_enabled, skills_import; mods_get, mods_save_mode, mods_delete_mode,
// mods_save_command, mods_delete_command. Links are imported through `hosts`.
// brain_status, brain_prepare, brain_build, brain_graph_status, brain_view, brain_file too.
void register_knowledge_commands(commands::Dispatcher& dispatcher, SkillHosts hosts = {});

// The brain's commands (with register_knowledge_commands).
void register_brain_commands(commands::Dispatcher::Registrar& r);

}  // namespace brind::knowledge
