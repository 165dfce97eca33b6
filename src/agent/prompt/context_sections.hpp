#pragma once
// The sections of the system prompt that describe a turn's context, appended after the
// prompt body: a research assignment, the project with its preferences, memory notes, the
// chat group, saved skills, Roblox work, the knowledge graph, work splitting, a custom mode
// and the approval level. Each is added only when its condition holds, in that order.
//
// Nothing here fails a turn: an unreadable file, a missing service or a bad connector record
// leaves its section out.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::agent {

struct AgentTurn;
struct TurnFacts;

// One saved skill as the skills module lists it.
struct SkillEntry {
    std::string name;
    std::string description;
    std::string source;  // where it comes from (built in, the user's, the project's)
    bool enabled = false;
    bool hidden = false;
    std::string body;  // the instructions; only a single look-up fills them
};

// One chat group: the user's standing instructions for its chats.
struct ChatGroupRecord {
    std::string id;
    std::string name;
    std::string instructions;
};

// What a running connector server reports now.
struct LiveConnectorState {
    std::string status;                   // "connected" when usable
    std::vector<std::string> tool_names;  // the names the model calls its tools by
};

// The services of the modules that own memory notes, skills, chat groups, running connector
// servers and the knowledge graph. Set-up fills each member from its module; a member left
// empty leaves its section out (and, for the graph, counts as not available).
struct ContextServices {
    // The saved notes and instruction files as prompt text: personal notes always, the
    // project's with a folder.
    std::function<std::string(const std::optional<std::filesystem::path>& working_folder)> memory_block;
    // The skill entries for the folder, in list order.
    std::function<std::vector<SkillEntry>(const std::optional<std::filesystem::path>& working_folder)> skill_entries;
    // One skill by name, with its enabled flag and body; nothing when there is none.
    std::function<std::optional<SkillEntry>(const std::optional<std::filesystem::path>& working_folder,
                                            std::string_view name)>
        find_skill;
    // The saved chat groups.
    std::function<std::vector<ChatGroupRecord>()> chat_groups;
    // The full paths of the files in a group's folder.
    std::function<std::vector<std::filesystem::path>(std::string_view group_id)> chat_group_files;
    // The running server of a connector, by connector id; nothing when it is not running.
    std::function<std::optional<LiveConnectorState>(std::string_view connector_id)> live_connector;
    // Whether the graph tools are set up and ready.
    std::function<bool()> graph_tools_ready;
    // Where a project's graph.json lives.
    std::function<std::filesystem::path(const std::filesystem::path& project)> graph_json_path;
    // Refreshes a project's graph state; it may start a build that a later turn can use.
    std::function<void(const std::filesystem::path& project)> refresh_graph;
    // The instructions of the built-in motion-video skill, for the Motion mode's section.
    // Empty, or nothing given: the section leaves the kit out.
    std::function<std::optional<std::string>()> motion_instructions;
    // The data folder, whose connectors file says which connectors are on; none: none is.
    std::optional<std::filesystem::path> data_dir;
};

// The context sections of a turn, concatenated; empty when none applies.
std::string build_context_sections(const TurnFacts& facts, const ContextServices& services);

// Whether the turn can read its project's knowledge graph: there is a working folder, the
// graph tools are ready and the folder's graph.json is a regular file. When it cannot, a
// code-side turn with a folder that offers tools asks for the graph's refresh, so a later
// turn may have it.
bool knowledge_graph_available(const ContextServices& services, const AgentTurn& turn,
                               const std::optional<std::filesystem::path>& working_folder);

}  // namespace brind::agent
