#pragma once
// One user turn: the argument record the page sends with run_agent_cmd, read and normalised
// into the turn the job hands to the agent run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/run/agent_mode.hpp"
#include "llm/chat_message.hpp"
#include "platform/result.hpp"
#include "search/research_options.hpp"

namespace brind::agent {

// A file attached to a message.
struct Attachment {
    std::string path;
    std::string name;
    std::string kind;  // "image", "video", "audio", "file" or any other text
    std::string mime;
    std::uint64_t size = 0;
    std::optional<std::string> preview_data_url;  // previewDataUrl

    bool operator==(const Attachment&) const = default;
};

// A research turn's report length and citation style are the research module's own.
using ReportLength = search::ReportLength;
using CitationStyle = search::CitationStyle;

// The prompt marker of a turn that asks the video questions the page gathers: it offers no
// tools, its effort is low and its prompt says the questions come next.
inline constexpr std::string_view k_video_questions_marker = "(Video questions next:";

struct AgentTurn {
    std::string session_id;
    std::string prompt;
    std::vector<llm::ChatMessage> history;
    std::vector<Attachment> attachments;
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> project;
    std::optional<std::string> custom_mode_name;          // present together with the instructions
    std::optional<std::string> custom_mode_instructions;
    std::optional<std::string> chat_effort;
    std::optional<std::string> chat_group;
    bool compact = false;
    bool swarm = false;
    bool remote = false;
    bool scoped = false;
    bool fast = false;
    bool fusion = false;
    bool chat_read_local = false;
    bool ephemeral = false;
    std::optional<ReportLength> research;
    CitationStyle citation_style = CitationStyle::apa;
    AgentMode mode = AgentMode::auto_;
};

// Reads an Attachment (object or six-element array), with the exact reader texts.
Result<Attachment> read_attachment(const nlohmann::json& value);
// Reads the RunAgentArgs record and normalises it into a turn.
Result<AgentTurn> read_agent_turn(const nlohmann::json& args);

}  // namespace brind::agent
