#pragma once
// What the rest of the program gets of this module: the two delegated runtimes and the
// delegation agent's tools, filled into the agent's and the tool dispatcher's seams at
// set-up, the page's engine commands, and the folder the engine's package work runs in.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/step/delegation.hpp"
#include "engine/engine_rpc.hpp"
#include "tools/commands/command_services.hpp"

namespace brind::commands {
class Dispatcher;
}
namespace brind::shell {
class App;
}
namespace brind::state {
class AppState;
}

namespace brind::engine {

inline constexpr std::string_view k_engine_module = "engine";

// The agent may install npm packages only; every other kind waits for the user's own hand.
inline constexpr std::string_view k_npm_only =
    "the agent may install npm packages only; other sources can be installed from the settings page";

struct EngineWiring {
    shell::App* app = nullptr;                   // where dialogs are shown; null: none
    std::optional<std::filesystem::path> data_dir;  // the helper's install prefix lies below it
    std::function<Result<void>(std::string_view model, const llm::TokenUsage&)> record_usage;
};

// Sends to the page through the application; empty without one.
UiEmitter app_emitter(shell::App* app);

// {data folder}/engine/npm; empty without a data folder.
std::filesystem::path helper_install_prefix(const std::optional<std::filesystem::path>& data_dir);

agent::DelegationServices delegation_services(const EngineWiring& wiring);
tools::DelegationAgent delegation_agent();

// Whether the model's pi_install may take this source: npm sources only.
Result<void> check_agent_install_source(std::string_view source);

// The open project's folder, else the workspace folder, made when missing; the temporary
// folder when it still is none.
std::filesystem::path prepare_engine_folder(const state::AppState& state);

void register_engine_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::engine
