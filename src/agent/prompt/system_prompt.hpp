#pragma once
// The body of a turn's system message: the fixed texts of the turn's side in their order,
// with the settings' two rewrites (diagrams off, answer length) applied. The run appends
// its further sections (project, memory, notes for the message...) after this body.

#include "agent/run/agent_mode.hpp"
#include "agent/prompt/mode_sections.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace brind::state {
struct HouseModel;
}

namespace brind::agent {

// What the assembly needs from the run. The services that compute these (identity, live
// connectors, the Chrome link, the desktop's stop key) are asked by the run beforehand.
struct SystemPromptInput {
    AgentMode mode = AgentMode::auto_;  // Chat runs on the chat side, every other mode on the code side
    std::string working_folder;        // always set on the code side
    bool full_control = false;         // computer use at full potential is available
    const state::HouseModel* house_model = nullptr;  // the run's house-model row, if any
    std::string route_provider;
    std::string route_model;
    bool diagrams = true;      // settings: diagrams
    std::string reply_length;  // settings: replyLength
    std::string identity_section;           // the IDENTITY section built for this route
    std::size_t connector_tool_count = 0;   // live connector tools (chat side)
    bool chrome_connected = false;          // the link to the Chrome extension is up
    bool extension_installed = false;       // the extension is in some Chrome profile
    std::optional<std::string> stop_key_label;  // the desktop's own stop shortcut (Wayland)
    MotionInstructionsLoader motion_instructions;  // read once, for the first Motion turn
};

// The prompt body for the input. Never fails.
std::string build_system_prompt_body(const SystemPromptInput& input);

}  // namespace brind::agent
