#pragma once
// The facts of a turn's set-up that the prompt sections and the tool hooks read. The run
// fills them once it has its route and folder; every stage below it only reads them.

#include <filesystem>
#include <optional>

#include "agent/run/agent_turn.hpp"
#include "state/model_route.hpp"

namespace brind::state {
struct HouseModel;
struct Settings;
}  // namespace brind::state

namespace brind::agent {

// The facts of a turn's set-up that the prompt and tool hooks may read.
struct TurnFacts {
    const AgentTurn& turn;
    const state::Settings& settings;
    const state::ModelRoute& route;
    const state::HouseModel* house_model = nullptr;
    const std::optional<std::filesystem::path>& working_folder;
    std::optional<std::filesystem::path> project;
    bool chat_side = false;
    bool full_control = false;
    bool key_found = false;
    bool split_work_allowed = false;
    bool knowledge_graph_available = false;  // the project's graph can be read this turn
    bool swarm_note_wanted = false;          // split work allowed and the message came with /swarm
};

}  // namespace brind::agent
