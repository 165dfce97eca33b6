#pragma once
// A gate over a real project folder, with a settings record holding the level as stored and a
// user who answers every request the same way and keeps what was asked.

#include "approval/gate.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::approval::testing {

using nlohmann::json;

// A chat of its own: the chat marks and remembered answers are process-wide.
inline std::string fresh_session() {
    static std::atomic<int> n{0};
    return "gate-chat-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A user who answers every request the same way and keeps what was asked.
struct RecordingUser {
    UserAnswer answer{true, false};
    std::mutex mutex;
    std::vector<ConfirmRequest> asked;

    AskUser ask() {
        return [this](const ConfirmRequest& r) -> std::optional<UserAnswer> {
            std::lock_guard lock(mutex);
            asked.push_back(r);
            return answer;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
};

// A real project folder, a settings record holding the level as stored, and a recording user.
struct Gate {
    brind::testing::TempDir project{"brind-gate"};
    std::shared_ptr<state::AppState> app;
    RecordingUser user;
    GateServices services;
    GateInput input;

    explicit Gate(std::string level) {
        std::filesystem::create_directories(project.path() / "src");
        state::Settings settings = state::fresh_settings();
        settings.approval = std::move(level);
        app = state::AppState::create(settings, std::nullopt);
        services.ask = user.ask();
        input.session_id = fresh_session();
        input.project_folder = project.path();
        input.app_state = app;
        input.stop = runtime::make_cancel_token();
    }

    GateResult call(std::string_view tool, const json& args) { return gate_tool_call(tool, args, input, services); }

    // The request the call put to the user (answered with allow), or nothing when it was
    // let through without one.
    std::optional<ApprovalRequest> asked_for(std::string_view tool, const json& args) {
        const std::size_t before = user.count();
        GateResult r = call(tool, args);
        EXPECT_TRUE(r.allowed()) << tool << ": " << (r.outcome ? r.outcome->content : "");
        if (user.count() == before) return std::nullopt;
        std::lock_guard lock(user.mutex);
        return user.asked.back().request;
    }
};

}  // namespace brind::approval::testing
