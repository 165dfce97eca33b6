// The real OpenCode program from tests/bridge/npm over ACP, offline: run by the CTest entry
// bridge.acp_opencode_offline inside a network namespace of its own with only loopback up.
// Its model calls go to the scripted model's chat completions through a custom
// OpenAI-compatible provider in a scratch configuration folder; its home and data folders
// are scratch too, and its self-update is off as the registry row sets it.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/acp/acp_probe.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/bridged_chat_fixture.hpp"
#include "fixtures/error_of.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scripted_model.hpp"
#include "bridge/group_checks.hpp"
#include "platform/process.hpp"

namespace brind::bridge::chat_test {
namespace {

namespace fs = std::filesystem;
using OpenCodeJson = nlohmann::json;

const fs::path k_opencode_bin = fs::path(BRIND_BRIDGE_NPM) / "node_modules" / ".bin" / "opencode";

class AcpOpenCodeOffline : public BridgedChat {
protected:
    void SetUp() override {
        BridgedChat::SetUp();
        if (!std::getenv("BRIND_OFFLINE_NAMESPACE"))
            GTEST_SKIP() << "runs through the CTest entry bridge.acp_opencode_offline, inside a network namespace";
        if (!fs::exists(k_opencode_bin)) GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
        for (const fs::path& folder : {home(), config(), project()}) fs::create_directories(folder);
        process::SpawnOptions version;
        version.argv = {k_opencode_bin.string(), "--version"};
        version.env_set = base_env();
        auto ran = process::run(std::move(version), std::chrono::seconds(20), nullptr);
        if (!ran || !ran->status.success())
            GTEST_SKIP() << "opencode cannot start offline here: " << (ran ? ran->err : ran.error().message());
        bridge_->drivers = landed_drivers();
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path config() const { return dir_.path() / "opencode-config"; }
    fs::path project() const { return dir_.path() / "project"; }
    fs::path tap_log() const { return dir_.path() / "tap.jsonl"; }
    fs::path groups_file() const { return dir_.path() / "groups.txt"; }

    // No process is left in any group a probe or side command started.
    void expect_groups_gone() {
        std::ifstream in(groups_file());
        int count = 0;
        for (pid_t pgid; in >> pgid; ++count)
            EXPECT_FALSE(testing_groups::group_alive(pgid)) << "group " << pgid;
        EXPECT_GT(count, 0);
    }

    std::vector<std::pair<std::string, std::string>> base_env() const {
        return {{"HOME", home().string()},
                {"OPENCODE_CONFIG_DIR", config().string()},
                {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"XDG_DATA_HOME", (home() / ".local/share").string()},
                {"XDG_CACHE_HOME", (home() / ".cache").string()},
                {"XDG_STATE_HOME", (home() / ".local/state").string()}};
    }

    // The provider that sends every model call to `model`, and no permission settings: the
    // agent's own default runs every step unasked, so what asks is what the launch gives it.
    void write_config(const testing::ScriptedModel& model) {
        const OpenCodeJson config_file = {
            {"provider",
             {{"scripted",
               {{"npm", "@ai-sdk/openai-compatible"},
                {"name", "Scripted"},
                {"options", {{"baseURL", model.base_url() + "/v1"}, {"apiKey", "dummy-offline-key"}}},
                {"models", {{"scripted-model", {{"name", "Scripted model"}}}}}}}}},
            {"model", "scripted/scripted-model"},
            {"autoupdate", false},
            {"share", "disabled"}};
        std::ofstream(config() / "opencode.json") << config_file.dump(2);
    }

    // The program behind a script that notes its process group (the script leads it) first.
    ProbeRequest probe_request() {
        const fs::path wrapper = dir_.path() / "opencode-noting-group";
        std::ofstream(wrapper) << "#!/bin/sh\necho $$ >> \"" << groups_file().string() << "\"\nexec \""
                               << k_opencode_bin.string() << "\" \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        ProbeRequest r;
        r.program = wrapper.string();
        r.cwd = project().string();
        r.env = base_env();
        r.env.emplace_back(k_marker_var, marker_);
        return r;
    }
};

TEST_F(AcpOpenCodeOffline, AnEditAskedInAskModeIsAnsweredNoWithARejectOption) {
    const std::string target = (project() / "hello.txt").string();
    const OpenCodeJson edit = {{"text", "I will write the file."},
                               {"tool", {{"name", "write"}, {"arguments", {{"path", target}, {"content", "hi\n"}}}}}};
    // The program names its session with a model call of its own, before or beside the turn's
    // first: the edit is scripted twice so that either order ends in one.
    testing::ScriptedModel model(testing::read_model_script(
        {{"replies", {edit, edit, {{"text", "Understood, I left it."}}, {{"text", "Understood, I left it."}}}}}));
    write_config(model);
    const fs::path wrapper = dir_.path() / "opencode-tapped";
    std::ofstream(wrapper) << "#!/bin/sh\nexec \"" << BRIND_LINE_TAP << "\" \"" << tap_log().string() << "\" \""
                           << k_opencode_bin.string() << "\" \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);

    ProviderInstance instance;
    instance.id = "opencode-offline";
    instance.driver = "opencode";
    instance.binary_path = wrapper.string();
    for (const auto& [name, value] : base_env()) instance.environment.push_back({name, value, false});
    instance.environment.push_back({k_marker_var, marker_, false});
    ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name, provider_list_text({instance})));

    OpenCodeJson args = run_args("chat-oc", "Write hello.txt", {{"cwd", project().string()}, {"mode", "ask"}});
    args["agent"] = "opencode-offline";
    auto turn = std::async(std::launch::async, [&] { return testing::call_command(*dispatcher_, "bridge_run", args); });
    std::vector<OpenCodeJson> confirms;
    ASSERT_TRUE(testing::eventually(
        [&] {
            confirms.clear();
            for (const auto& e : events_of("chat-oc"))
                if (e.value("kind", "") == "confirm") confirms.push_back(e);
            return !confirms.empty();
        },
        std::chrono::seconds(25)))
        << OpenCodeJson(events_of("chat-oc")).dump();
    EXPECT_EQ(confirms[0]["tool"], "Edit");
    EXPECT_EQ(confirms[0]["target"], target);
    EXPECT_EQ(call("bridge_answer", {{"requestId", confirms[0]["id"]}, {"allow", false}}).value, true);
    // A second ask (the scripted edit coming again) is refused the same way.
    std::set<std::string> answered{confirms[0]["id"].get<std::string>()};
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& e : events_of("chat-oc"))
                if (e.value("kind", "") == "confirm" && answered.insert(e["id"].get<std::string>()).second)
                    call("bridge_answer", {{"requestId", e["id"]}, {"allow", false}});
            return turn.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(25)));
    const auto reply = turn.get();
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_FALSE(fs::exists(target)) << "No left the file unwritten";

    // The line our side wrote for the answer selects the request's reject option.
    bool rejected = false;
    std::ifstream tap(tap_log());
    for (std::string line; std::getline(tap, line);) {
        const auto entry = OpenCodeJson::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("dir", "") != "in" || !entry.contains("text")) continue;
        const auto message = OpenCodeJson::parse(entry["text"].get<std::string>(), nullptr, false);
        if (!message.is_object() || !message.contains("result") || !message["result"].is_object()) continue;
        const auto& outcome = message["result"].value("outcome", OpenCodeJson());
        if (outcome.is_object() && outcome.value("outcome", "") == "selected")
            rejected = outcome.value("optionId", "").starts_with("reject") || rejected;
    }
    EXPECT_TRUE(rejected);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-oc"}}).ok);
}

// Under Auto the agent may edit unasked but still asks before a command.
TEST_F(AcpOpenCodeOffline, ACommandUnderAutoIsAsked) {
    const std::string target = (project() / "made-by-command.txt").string();
    const OpenCodeJson command = {
        {"text", "I will run a command."},
        {"tool", {{"name", "bash"}, {"arguments", {{"command", "touch " + target}, {"description", "Make a file"}}}}}};
    testing::ScriptedModel model(testing::read_model_script(
        {{"replies", {command, command, {{"text", "Understood, I left it."}}, {{"text", "Understood, I left it."}}}}}));
    write_config(model);
    ProviderInstance instance;
    instance.id = "opencode-offline";
    instance.driver = "opencode";
    instance.binary_path = k_opencode_bin.string();
    for (const auto& [name, value] : base_env()) instance.environment.push_back({name, value, false});
    instance.environment.push_back({k_marker_var, marker_, false});
    ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name, provider_list_text({instance})));
    OpenCodeJson args = run_args("chat-auto", "Make the file", {{"cwd", project().string()}, {"mode", "auto"}});
    args["agent"] = "opencode-offline";
    auto turn = std::async(std::launch::async, [&] { return testing::call_command(*dispatcher_, "bridge_run", args); });
    std::set<std::string> answered;
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& e : events_of("chat-auto"))
                if (e.value("kind", "") == "confirm" && answered.insert(e["id"].get<std::string>()).second) {
                    EXPECT_EQ(e["tool"], "Bash") << e.dump();
                    call("bridge_answer", {{"requestId", e["id"]}, {"allow", false}});
                }
            return turn.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(25)));
    EXPECT_TRUE(turn.get().ok);
    EXPECT_FALSE(answered.empty()) << OpenCodeJson(events_of("chat-auto")).dump();
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-auto"}}).ok);
}

TEST_F(AcpOpenCodeOffline, TheProbeReadsTheProgramAndLeavesNothingRunning) {
    testing::ScriptedModel model(testing::read_model_script({{"replies", OpenCodeJson::array()}}));
    write_config(model);
    const auto report = probe_acp_agent(*find_driver_spec("opencode"), probe_request());
    ASSERT_TRUE(report) << testing::error_of(report);
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->version, "2.2.5");
    bool scripted = false;
    for (const auto& m : report->models) scripted = scripted || m.value == "scripted/scripted-model";
    EXPECT_TRUE(scripted) << report->models.size();
    bool login = false;
    for (const auto& m : report->sign_in_methods) login = login || (m.kind == "terminal" && m.args == std::vector<std::string>{"auth", "login"});
    EXPECT_TRUE(login);
    expect_groups_gone();

    // Its own account list feeds the DeepSeek check: JSON without a deepseek connection.
    testing::ScopedEnv no_key;
    no_key.set("DEEPSEEK_API_KEY", nullptr);
    EXPECT_EQ(deepseek_key_status(probe_request()).status, "unauthenticated");
    expect_groups_gone();
    // The account list starts the program's own background service in a session of its own,
    // outside the group we started: it is the test's to end.
    for (pid_t pid : marked_processes(marker_)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace brind::bridge::chat_test
