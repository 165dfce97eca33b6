#pragma once
// The settings module's commands on a dispatcher of their own: a private data folder (also
// XDG_DATA_HOME, for the readers that find it themselves), a fresh state, tasks run inline,
// and calls that wait for replies settled later by blocking jobs.

#include "fixtures/command_call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "llm/runtime_keys.hpp"
#include "settings/settings_commands.hpp"
#include "state/app_state.hpp"
#include "state/model_tables.hpp"
#include "state/paths.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

namespace brind::testing {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class SettingsHarness {
public:
    explicit SettingsHarness(state::Settings loaded = state::fresh_settings()) {
        data_dir_ = home_.path() / "com.tessevarn.brindlemarsh";
        std::filesystem::create_directories(data_dir_);
        env_.set("XDG_DATA_HOME", home_.path().c_str());
        state::reset_app_data_dir_for_tests();
        state::reset_model_tables_for_tests();
        state_ = state::AppState::create(std::move(loaded), std::nullopt);
        services_ = std::make_shared<commands::Services>(
            commands::Services{.data_dir = data_dir_, .state = state_, .runtime_keys = runtime_keys_});
        dispatcher_ = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        settings::register_settings_commands(*dispatcher_);
    }
    ~SettingsHarness() { state::reset_model_tables_for_tests(); }

    // Replaces the services (before any call), for a test that needs a hook of its own.
    commands::Services& services() { return *services_; }
    state::AppState& state() { return *state_; }
    llm::RuntimeKeys& runtime_keys() { return *runtime_keys_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path file(std::string_view name) const { return data_dir_ / name; }
    ScopedEnv& env() { return env_; }

    shell::ReplyOutcome call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        return brind::testing::call_command(*dispatcher_, name, std::move(args));
    }

private:
    TempDir home_{"brind-settings"};
    std::filesystem::path data_dir_;
    ScopedEnv env_;
    std::shared_ptr<state::AppState> state_;
    std::shared_ptr<llm::RuntimeKeys> runtime_keys_ = std::make_shared<llm::RuntimeKeys>();
    std::shared_ptr<commands::Services> services_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace brind::testing
