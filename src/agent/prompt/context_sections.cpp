#include "agent/prompt/context_sections.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/prompt/context_texts.hpp"
#include "agent/prompt/roblox_context.hpp"
#include "agent/run/turn_facts.hpp"
#include "mcp/connectors_file.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/project_display_name.hpp"
#include "state/project_prefs.hpp"
#include "state/providers.hpp"
#include "state/settings.hpp"
#include "state/test_command.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_report_base_words = 1'000;
constexpr std::size_t k_report_words_per_depth = 500;
constexpr std::size_t k_report_min_sections = 3;
constexpr std::size_t k_report_max_sections = 5;
constexpr std::size_t k_group_instruction_chars = 4'000;
constexpr std::size_t k_skill_description_chars = 220;
constexpr std::size_t k_listed_skills = 80;
constexpr std::size_t k_custom_mode_name_chars = 40;
constexpr std::size_t k_custom_mode_instruction_chars = 8'000;

constexpr std::string_view k_reverse_engineering_skill = "reverse-engineer-anything";
constexpr std::string_view k_reverse_engineering_connector = "rea";
constexpr std::string_view k_roblox_core_skill = "roblox-core";
constexpr std::string_view k_roblox_studio_connector = "roblox-studio";
constexpr std::string_view k_connected = "connected";

// The connectors file, read at most once per prompt and only when a section needs it.
class ConnectorRecords {
public:
    explicit ConnectorRecords(const std::optional<std::filesystem::path>& data_dir) : data_dir_(data_dir) {}

    bool enabled(std::string_view id) {
        if (!data_dir_) return false;
        if (!list_) list_ = mcp::load_connectors(*data_dir_);
        return std::ranges::any_of(*list_, [&](const mcp::Connector& c) { return c.enabled && c.id == id; });
    }

private:
    const std::optional<std::filesystem::path>& data_dir_;
    std::optional<std::vector<mcp::Connector>> list_;
};

std::string research_section(const AgentTurn& turn) {
    if (!turn.research) return {};
    const std::size_t words = static_cast<std::size_t>(*turn.research) * k_report_words_per_depth + k_report_base_words;
    return research_report_section(words, k_report_min_sections, k_report_max_sections);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// PROJECT, then the project's protected folders and its verify rule.
std::string project_sections(const TurnFacts& facts) {
    if (!facts.project) return {};
    const std::string path_text = state::path_display_text(*facts.project);
    // The display text has no verbatim prefix left.
    std::string out = project_section(state::resolve_project_name(facts.settings.project_names, path_text), path_text);

    const state::ProjectPrefs prefs = state::project_prefs_for(path_text);
    if (!prefs.protected_paths.empty()) out += protected_folders_section(joined(prefs.protected_paths, "; "));
    if (prefs.verify) {
        std::optional<std::string> command = prefs.test_command;
        if (!command || text::trim(*command).empty()) command = state::detect_test_command(*facts.project);
        out += verify_before_done_section(command ? std::string_view(*command) : std::string_view());
    }
    return out;
}

std::string memory_section(const TurnFacts& facts, const ContextServices& services) {
    if (facts.turn.ephemeral || !services.memory_block) return {};
    return std::string(k_memory_section) + services.memory_block(facts.working_folder);
}

std::string chat_group_sections(const TurnFacts& facts, const ContextServices& services) {
    if (!facts.chat_side || !facts.turn.chat_group || !services.chat_groups) return {};
    const std::string& id = *facts.turn.chat_group;
    const auto groups = services.chat_groups();
    const auto group = std::ranges::find(groups, id, &ChatGroupRecord::id);
    if (group == groups.end()) return {};

    std::string out;
    const std::string_view instructions = text::take_chars(text::trim(group->instructions), k_group_instruction_chars);
    if (!instructions.empty()) out += group_instructions_section(instructions);
    if (services.chat_group_files) {
        std::vector<std::string> lines;
        for (const fs::path& file : services.chat_group_files(id)) lines.push_back("- " + state::path_display_text(file));
        if (!lines.empty()) out += group_files_section(joined(lines, "\n"));
    }
    return out;
}

std::string skills_section(const TurnFacts& facts, const ContextServices& services, ConnectorRecords& connectors) {
    if (facts.chat_side || !services.skill_entries) return {};
    std::vector<SkillEntry> entries = services.skill_entries(facts.working_folder);
    std::erase_if(entries, [&](const SkillEntry& e) {
        return !e.enabled ||
               (e.name == k_reverse_engineering_skill && !connectors.enabled(k_reverse_engineering_connector));
    });
    if (entries.empty()) return {};

    std::string out = std::string(k_skills_section) + std::string(k_skill_rules);
    const std::size_t listed = std::min(entries.size(), k_listed_skills);
    for (std::size_t i = 0; i < listed; ++i)
        out += skill_line(entries[i].name, text::take_chars(entries[i].description, k_skill_description_chars));
    if (entries.size() > listed) out += skill_overflow_line(entries.size() - listed);
    return out;
}

// Whether the prompt or a user or assistant message of the history names Roblox work.
bool conversation_mentions_roblox(const AgentTurn& turn) {
    if (mentions_roblox(turn.prompt)) return true;
    return std::ranges::any_of(turn.history, [](const llm::ChatMessage& m) {
        return (m.role == "user" || m.role == "assistant") && mentions_roblox(m.content);
    });
}

std::string roblox_connector_line(const ContextServices& services, ConnectorRecords& connectors) {
    if (!connectors.enabled(k_roblox_studio_connector)) return roblox_connector_not_added();
    std::optional<LiveConnectorState> live;
    if (services.live_connector) live = services.live_connector(k_roblox_studio_connector);
    if (!live || live->status != k_connected) return roblox_connector_not_connected();
    std::vector<std::string> names = live->tool_names;
    std::ranges::sort(names);
    return roblox_connector_on(joined(names, ", "));
}

std::string roblox_section(const TurnFacts& facts, const ContextServices& services, ConnectorRecords& connectors) {
    if (facts.chat_side || !services.find_skill) return {};
    const std::optional<SkillEntry> core = services.find_skill(facts.working_folder, k_roblox_core_skill);
    if (!core || !core->enabled) return {};
    const bool project_files = facts.working_folder && has_roblox_project_files(*facts.working_folder);
    if (!project_files && !conversation_mentions_roblox(facts.turn)) return {};

    std::string out(k_roblox_section);
    out += roblox_connector_line(services, connectors);
    out += '\n';
    if (project_files) {
        out += roblox_tool_line(roblox_tools_on_path());
        out += '\n';
    }
    out += '\n';
    out += text::trim(core->body);
    out += '\n';
    return out;
}

std::string splitting_sections(const TurnFacts& facts) {
    std::string out;
    if (facts.split_work_allowed) {
        const bool reading_only = facts.turn.mode == AgentMode::plan || facts.turn.mode == AgentMode::ask;
        out += reading_only ? k_split_question_section : k_split_job_section;
    }
    if (facts.swarm_note_wanted) out += k_swarm_note;
    return out;
}

std::string custom_mode_sections(const AgentTurn& turn) {
    if (!turn.custom_mode_instructions) return {};
    const std::string_view instructions =
        text::take_chars(text::trim(*turn.custom_mode_instructions), k_custom_mode_instruction_chars);
    if (instructions.empty()) return {};
    const std::string_view given = turn.custom_mode_name ? std::string_view(*turn.custom_mode_name) : std::string_view();
    const std::string_view name = text::take_chars(text::trim(given), k_custom_mode_name_chars);
    return custom_mode_section(name, instructions);
}

std::string approvals_section(const TurnFacts& facts) {
    if (facts.chat_side) return {};
    const std::string level = state::normalize_approval_level(facts.settings.approval);
    if (level == "ask") return std::string(k_approvals_ask);
    if (level == "auto") return std::string(k_approvals_auto);
    return {};
}

}  // namespace

std::string build_context_sections(const TurnFacts& facts, const ContextServices& services) {
    ConnectorRecords connectors(services.data_dir);
    std::string out = research_section(facts.turn);
    out += project_sections(facts);
    out += memory_section(facts, services);
    out += chat_group_sections(facts, services);
    out += skills_section(facts, services, connectors);
    out += roblox_section(facts, services, connectors);
    if (facts.knowledge_graph_available) out += k_knowledge_graph_section;
    out += splitting_sections(facts);
    out += custom_mode_sections(facts.turn);
    out += approvals_section(facts);
    return out;
}

bool knowledge_graph_available(const ContextServices& services, const AgentTurn& turn,
                               const std::optional<fs::path>& working_folder) {
    if (!working_folder) return false;
    bool available = false;
    if (services.graph_tools_ready && services.graph_json_path && services.graph_tools_ready()) {
        std::error_code ec;
        available = fs::is_regular_file(services.graph_json_path(*working_folder), ec);
    }
    // A code-side turn that offers tools refreshes a missing graph, so a later turn may have it.
    const bool offers_tools = turn.prompt.find(k_video_questions_marker) == std::string::npos;
    if (!available && turn_side(turn.mode) != TurnSide::chat && offers_tools && services.refresh_graph)
        services.refresh_graph(*working_folder);
    return available;
}

}  // namespace brind::agent
