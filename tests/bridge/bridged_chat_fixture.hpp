#pragma once
// Bridged chats driven through the page's commands against the stand-in agent program
// (tests/programs/bridge_stand_in.cpp), with the rig's sample driver as the protocol's
// driver, shortened waits and a recording event sink.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/events/event_emitter.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/dispatcher.hpp"
#include "bridge/base/driver_registry.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"

namespace brind::bridge::chat_test {

// The registry row the stand-in runs under: an ACP row with no home folder of its own.
inline constexpr const char* k_stand_in_driver = "kilo";
inline constexpr const char* k_stand_in_agent = "stand-in";
inline constexpr const char* k_marker_var = "BRIND_STAND_IN_MARKER";

// The processes that carry `marker` in their environment (the stand-ins and what they
// forked), zombies left out.
inline std::vector<pid_t> marked_processes(const std::string& marker) {
    std::vector<pid_t> out;
    const std::string needle = std::string(k_marker_var) + "=" + marker;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream env(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        if (text.find(needle + '\0') == std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X'))
            continue;
        out.push_back(std::stoi(name));
    }
    return out;
}

class BridgedChat : public ::testing::Test {
public:
    void SetUp() override {
        process::ignore_sigpipe();
        reset_live_bridge_sessions_for_tests();
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str());
        state::reset_app_data_dir_for_tests();
        std::filesystem::create_directories(state::app_data_dir());
        std::filesystem::create_directories(work());
        marker_ = "m" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The record outlives the fixture: a reader thread that is still winding down may
        // hold the emitter.
        auto emitter =
            std::make_shared<agent::EventEmitter>([record = record_](const std::string& name, const std::string& payload) {
                std::lock_guard lock(record->mutex);
                record->events.push_back({name, nlohmann::json::parse(payload)});
            });
        bridge_ = std::make_shared<BridgeServices>();
        bridge_->events = emitter;
        bridge_->drivers["acp"] = [](const DriverSpec&, const BridgeLaunch&, const std::string& chat) {
            return rig::registered_driver("sample").for_chat(chat);
        };
        bridge_->waits.new_session_start = std::chrono::seconds(20);
        bridge_->waits.reused_session_start = std::chrono::seconds(20);
        bridge_->waits.stop_rest = std::chrono::milliseconds(1500);
        bridge_->waits.output_end_grace = std::chrono::milliseconds(500);
        services_ = std::make_shared<commands::Services>();
        services_->events = emitter;
        services_->bridge = bridge_;
        dispatcher_ = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services_);
        register_bridge_commands(*dispatcher_);
        use_script("");
    }

    void TearDown() override {
        reset_live_bridge_sessions_for_tests();
        EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }))
            << "a stand-in outlived its test";
        state::reset_app_data_dir_for_tests();
    }

    std::filesystem::path work() const { return dir_.path() / "work"; }
    std::filesystem::path log_path() const { return dir_.path() / "stand-in.log"; }

    // The stand-in instance with these behaviours, and more environment entries.
    void use_script(const std::string& script, std::vector<EnvVar> more = {}) {
        ProviderInstance instance;
        instance.id = k_stand_in_agent;
        instance.driver = k_stand_in_driver;
        instance.binary_path = BRIND_BRIDGE_STAND_IN;
        instance.environment = {{"BRIND_STAND_IN_SCRIPT", script, false},
                                {"BRIND_STAND_IN_LOG", log_path().string(), false},
                                {k_marker_var, marker_, false}};
        for (auto& var : more) instance.environment.push_back(std::move(var));
        ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name,
                                                 provider_list_text({instance})));
    }

    nlohmann::json run_args(const std::string& chat, const std::string& prompt, nlohmann::json extra = {}) const {
        nlohmann::json args{{"sessionId", chat}, {"agent", k_stand_in_agent}, {"prompt", prompt},
                            {"cwd", work().string()}, {"mode", "ask"}};
        if (extra.is_object())
            for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    shell::ReplyOutcome run(const std::string& chat, const std::string& prompt, nlohmann::json extra = {}) {
        return testing::call_command(*dispatcher_, "bridge_run", run_args(chat, prompt, std::move(extra)));
    }
    shell::ReplyOutcome call(const std::string& name, nlohmann::json args) {
        return testing::call_command(*dispatcher_, name, std::move(args));
    }

    // The agent events of the chat so far, as the page receives them.
    std::vector<nlohmann::json> events_of(const std::string& chat) {
        services_->events->flush();
        std::lock_guard lock(record_->mutex);
        std::vector<nlohmann::json> out;
        for (const auto& [name, payload] : record_->events)
            if (name == agent::k_agent_event_name && payload.value("sessionId", "") == chat) out.push_back(payload);
        return out;
    }
    std::vector<std::string> kinds_of(const std::string& chat) {
        std::vector<std::string> out;
        for (const auto& e : events_of(chat)) out.push_back(e.value("kind", ""));
        return out;
    }

    // The stand-in's log: "START {pid} {args}" and "IN {line}" lines.
    std::vector<std::string> log_lines(std::string_view prefix = {}) const {
        std::ifstream f(log_path());
        std::vector<std::string> out;
        for (std::string line; std::getline(f, line);)
            if (line.starts_with(prefix)) out.push_back(line);
        return out;
    }
    std::size_t prompts_received() const {
        std::size_t n = 0;
        for (const auto& line : log_lines("IN "))
            if (line.find(R"("method":"prompt")") != std::string::npos) ++n;
        return n;
    }
    std::vector<std::string> start_pids() const {
        std::vector<std::string> out;
        for (const auto& line : log_lines("START ")) out.push_back(line.substr(6, line.find(' ', 6) - 6));
        return out;
    }
    std::optional<BridgeSession> live(const std::string& chat) {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        auto it = table.sessions.find(chat);
        if (it == table.sessions.end()) return std::nullopt;
        return it->second;
    }

    testing::TempDir dir_{"brind-bridged-chat"};
    testing::ScopedEnv env_;
    std::string marker_;
    std::shared_ptr<BridgeServices> bridge_;
    std::shared_ptr<commands::Services> services_;
    std::unique_ptr<commands::Dispatcher> dispatcher_;
    struct Record {
        std::mutex mutex;
        std::vector<std::pair<std::string, nlohmann::json>> events;
    };
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace brind::bridge::chat_test
