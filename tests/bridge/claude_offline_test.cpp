// The real Claude Code program from tests/bridge/npm, offline: run by the CTest entry
// bridge.claude_offline inside a network namespace of its own with only the loopback
// interface up, beside the scripted model it is pointed at, with a scratch home and
// configuration folder, a dummy key, and its update and telemetry switches off.

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "bridge/agent_env.hpp"
#include "bridge/claude_driver.hpp"
#include "bridge/claude_probe.hpp"
#include "claude_line_pump.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scripted_model.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace brind::bridge::claude_offline_tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_dummy_key = "sk-ant-dummy-offline-key-5b1f";

// Processes whose command line holds `needle`, found by one pass over /proc.
std::vector<std::string> cmdlines_holding(const std::string& needle) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::string(entry->d_name) + ": " + cmdline);
    }
    ::closedir(proc);
    return found;
}

class ClaudeOffline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("BRIND_OFFLINE_NAMESPACE"))
            GTEST_SKIP() << "runs through the CTest entry bridge.claude_offline, inside a network namespace";
        if (!fs::exists(bin_ / "claude") || !fs::exists(bin_ / "node"))
            GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
        fs::create_directories(home());
        fs::create_directories(config());
        fs::create_directories(project());
        // The lookups of this process must not see the developer's own settings.
        env_.set("HOME", home().c_str());
        env_.set("ANTHROPIC_BASE_URL", nullptr);
        env_.set("CLAUDE_CONFIG_DIR", nullptr);
    }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path config() const { return dir_.path() / "config"; }
    fs::path project() const { return dir_.path() / "project"; }

    ProbeRequest request(const std::string& base_url) const {
        ProbeRequest r;
        r.program = (bin_ / "claude").string();
        r.cwd = project().string();
        r.env = {{"HOME", home().string()},
                 {"CLAUDE_CONFIG_DIR", config().string()},
                 {"PATH", bin_.string() + ":/usr/bin:/bin"},
                 {"ANTHROPIC_BASE_URL", base_url},
                 {"ANTHROPIC_API_KEY", k_dummy_key},
                 {"DISABLE_AUTOUPDATER", "1"},
                 {"DISABLE_TELEMETRY", "1"},
                 {"DISABLE_ERROR_REPORTING", "1"},
                 {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
        r.include_usage = true;
        return r;
    }

    const fs::path bin_ = fs::path(BRIND_BRIDGE_NPM) / "node_modules/.bin";
    testing::TempDir dir_;
    testing::ScopedEnv env_;
};

TEST_F(ClaudeOffline, ProbeOfTheRealProgram) {
    {
        // The scan sees a key that does stand in a command line.
        process::SpawnOptions holder;
        holder.argv = {"sh", "-c", "sleep 20", k_dummy_key};
        auto child = process::spawn(holder);
        ASSERT_TRUE(child);
        EXPECT_EQ(cmdlines_holding(k_dummy_key).size(), 1u);
        process::kill_process_group(**child);
    }
    brind::testing::ScriptedModel model({}, (dir_.path() / "model.log").string());
    std::atomic<bool> probing{true};
    // While the probe runs, no process shows the key in its arguments.
    auto scan = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        while (probing) {
            for (auto& hit : cmdlines_holding(k_dummy_key)) seen.push_back(std::move(hit));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen;
    });
    auto report = probe_claude(request(model.base_url()));
    probing = false;
    EXPECT_EQ(scan.get(), std::vector<std::string>{});

    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->auth_label, "Custom API endpoint");
    EXPECT_FALSE(report->models.empty());
    for (const auto& m : report->models) {
        EXPECT_FALSE(m.value.empty());
        EXPECT_FALSE(m.label.empty());
    }
    // Offline, on a key, the program has no plan limits to tell: it says so, or the limits
    // could not be read.
    ASSERT_TRUE(report->usage_limits);
    ASSERT_TRUE(report->usage_limits->unavailable);
    const auto& why = *report->usage_limits->unavailable;
    EXPECT_TRUE(why.reason == "unsupported" || (why.reason == "probeFailed" && why.message == "Could not read limits."))
        << why.reason;
    std::printf("offline probe: %zu models, first %s; limits %s\n", report->models.size(),
                report->models.empty() ? "-" : report->models[0].value.c_str(), why.reason.c_str());
}

// Processes of the process group `pgid`, by one pass over /proc.
std::vector<int> group_members(int pgid) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0, pgrp = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
            found.push_back(std::atoi(entry->d_name));
    }
    ::closedir(proc);
    return found;
}

std::string chunk_text(const DriverOutputs& outputs, std::size_t from = 0) {
    std::string text;
    for (std::size_t i = from; i < outputs.size(); ++i)
        if (const auto* e = std::get_if<agent::AgentEvent>(&outputs[i]))
            if (const auto* c = std::get_if<agent::AgentEvent::AssistantChunk>(&e->body)) text += c->text;
    return text;
}

// Turns of the real program through the driver, read as a session reads them. The program's
// lines are recorded by line_tap in front of it (the log is kept beside the test's files).
TEST_F(ClaudeOffline, TurnsOfTheRealProgramThroughTheDriver) {
    using nlohmann::json;
    const std::string long_text = "This reply streams slowly so that the stop arrives in the middle of it, "
                                  "piece after piece after piece after piece after piece after piece.";
    brind::testing::ScriptedModel model(
        brind::testing::read_model_script(json{
            {"replies",
             {{{"text", "Hello from the scripted model, streamed in pieces."}},
              {{"text", "I will make the file."},
               {"tool", {{"name", "Bash"}, {"arguments", {{"command", "touch made-by-model.txt"}, {"description", "Make a file"}}}}}},
              {{"text", "Understood, I left it."}},
              {{"text", "The second model speaking."}},
              {{"text", long_text}, {"pause_ms", 400}}}}}),
        (dir_.path() / "model.log").string());

    ClaudeDriver driver("chat-1", true);
    const TurnSettings first{.model = "sonnet"};
    std::vector<std::string> args = {(dir_.path() / "tap.jsonl").string(), (bin_ / "claude").string()};
    for (auto& a : driver.launch_args(std::nullopt, Mode::ask, first)) args.push_back(std::move(a));
    process::SpawnOptions options = scrub_agent_env(BRIND_LINE_TAP, args);
    for (auto& pair : request(model.base_url()).env) options.env_set.push_back(std::move(pair));
    options.cwd = project().string();
    options.in = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message();
    const int group = (*child)->pid();
    rig::LinePump pump(driver, std::move(*child));
    EXPECT_TRUE(pump.with_driver([&](ProtocolDriver& d) { return d.open(project().string(), std::nullopt, Mode::ask, first); })
                    .messages.empty());
    const auto turns_done = [&](std::size_t n) {
        return pump.wait_for([n](const DriverOutputs& o) { return rig::count_turn_done(o) >= n; });
    };
    const auto prompt = [&](const char* text, const TurnSettings& settings) {
        for (const auto& line : pump.with_driver([&](ProtocolDriver& d) { return d.prompt(text, settings); }))
            pump.send(line);
    };

    // Streamed text is shown once.
    prompt("Say hello.", first);
    ASSERT_TRUE(turns_done(1)) << "the first turn did not end; model calls: " << model.model_calls().size();
    EXPECT_EQ(chunk_text(pump.outputs()), "Hello from the scripted model, streamed in pieces.");
    EXPECT_TRUE(pump.with_driver([](ProtocolDriver& d) { return d.session_id(); }).has_value());

    // The model's tool call makes the program ask; no is written and the program carries on.
    std::size_t mark = pump.outputs().size();
    prompt("Make the file.", first);
    ASSERT_TRUE(pump.wait_for([](const DriverOutputs& o) {
        for (const auto& x : o)
            if (std::holds_alternative<PermissionRequest>(x)) return true;
        return false;
    })) << "no permission request";
    PermissionRequest asked;
    for (const auto& x : pump.outputs())
        if (const auto* p = std::get_if<PermissionRequest>(&x)) asked = *p;
    EXPECT_EQ(asked.tool, "Bash");
    EXPECT_EQ(asked.input.value("command", ""), "touch made-by-model.txt");
    pump.send(pump.with_driver([&](ProtocolDriver& d) { return d.answer(asked.request_id, false, asked.input); }));
    ASSERT_TRUE(turns_done(2)) << "the denied turn did not end";
    EXPECT_FALSE(fs::exists(project() / "made-by-model.txt"));
    EXPECT_NE(chunk_text(pump.outputs(), mark).find("Understood, I left it."), std::string::npos);
    bool denial_reached_the_model = false;
    for (const auto& call : model.model_calls())
        denial_reached_the_model = denial_reached_the_model || call.dump().find(k_claude_denied) != std::string::npos;
    EXPECT_TRUE(denial_reached_the_model);

    // Another model for the second turn: set_model, answered before the prompt goes.
    const TurnSettings second{.model = "opus"};
    EXPECT_FALSE(pump.with_driver([&](ProtocolDriver& d) { return d.needs_restart(first, second); }));
    const SetupBatch batch = pump.with_driver([&](ProtocolDriver& d) { return d.apply_settings(first, second); });
    ASSERT_EQ(batch.await_ids.size(), 1u);
    for (const auto& line : batch.messages) pump.send(line);
    ASSERT_TRUE(pump.wait_for([&](const DriverOutputs& o) {
        for (const auto& x : o)
            if (const auto* a = std::get_if<Acknowledged>(&x); a && a->id == batch.await_ids[0]) return true;
        return false;
    })) << "set_model was not answered";
    const std::size_t calls_before = model.model_calls().size();
    prompt("Who is speaking?", second);
    ASSERT_TRUE(turns_done(3));
    const auto calls = model.model_calls();
    ASSERT_GT(calls.size(), calls_before);
    EXPECT_NE(calls.back().value("model", "").find("opus"), std::string::npos) << calls.back().value("model", "");

    // A stop in the middle of the stream ends the turn; then no process of the group is left.
    mark = pump.outputs().size();
    prompt("Talk slowly.", second);
    ASSERT_TRUE(pump.wait_for([&](const DriverOutputs& o) { return !chunk_text(o, mark).empty(); }));
    for (const auto& line : pump.with_driver([](ProtocolDriver& d) { return d.interrupt(); })) pump.send(line);
    EXPECT_TRUE(turns_done(4)) << "the stopped turn did not end";
    EXPECT_NE(chunk_text(pump.outputs(), mark), long_text);
    pump.end_child();
    EXPECT_EQ(group_members(group), std::vector<int>{});
    // To record anew: BRIND_CLAUDE_TAP_COPY=FILE keeps the program's lines.
    if (const char* copy = std::getenv("BRIND_CLAUDE_TAP_COPY"))
        fs::copy_file(dir_.path() / "tap.jsonl", copy, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace brind::bridge::claude_offline_tests
