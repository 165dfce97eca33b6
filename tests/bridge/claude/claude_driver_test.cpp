// The Claude Code driver against its transcripts (what it writes, a turn's messages, the
// results, compactions), the settings it changes on a running program, and the window
// reporter that tells the page the context window of the model in use.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/claude/claude_driver.hpp"
#include "bridge/claude/claude_window.hpp"
#include "bridge/session/session_records.hpp"
#include "bridge/base/driver_registry.hpp"
#include "bridge/base/driver_rig.hpp"

namespace brind::bridge::claude_driver_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path k_claude_transcripts = fs::path(BRIND_BRIDGE_FIXTURES) / "transcripts";

TEST(ClaudeDriver, ReplaysItsTranscripts) {
    for (const char* name : {"claude_writes.jsonl", "claude_turn.jsonl", "claude_results.jsonl",
                             "claude_compaction.jsonl"}) {
        ClaudeDriver driver("s1", false);
        EXPECT_TRUE(rig::replay_transcript(driver, k_claude_transcripts / name)) << name;
    }
}

// Mode 1 is the same whatever the program runs on: the program's own "auto" would run
// commands behind its own judgement.
TEST(ClaudeDriver, AutoModeAcceptsEditsOnly) {
    for (bool api_access : {false, true}) {
        ClaudeDriver driver("s1", api_access);
        const auto args = driver.launch_args(std::nullopt, Mode::auto_, {});
        const auto mode = std::find(args.begin(), args.end(), "--permission-mode");
        ASSERT_NE(mode, args.end());
        EXPECT_EQ(*(mode + 1), "acceptEdits") << api_access;
        EXPECT_EQ(std::find(args.begin(), args.end(), "auto"), args.end());
    }
}

// As root the program refuses to skip its questions: Full then asks, and the first line the
// program writes brings the notice that says so, once; another user keeps Full as it is.
TEST(ClaudeDriver, FullAccessAsRootAsksAndSaysSoFirst) {
    const auto mode_of = [](const std::vector<std::string>& args) {
        const auto at = std::find(args.begin(), args.end(), "--permission-mode");
        return at == args.end() || at + 1 == args.end() ? std::string() : *(at + 1);
    };
    const std::string init = R"({"type":"system","subtype":"init","session_id":"c-1","model":"m"})";
    ClaudeDriver root("s1", true, true);
    const auto args = root.launch_args(std::nullopt, Mode::full, {});
    EXPECT_EQ(mode_of(args), "default");
    EXPECT_EQ(std::find(args.begin(), args.end(), "--allow-dangerously-skip-permissions"), args.end());
    const DriverOutputs first = root.on_line(init);
    ASSERT_FALSE(first.empty());
    const auto* notice = std::get_if<agent::AgentEvent>(&first.front());
    ASSERT_NE(notice, nullptr);
    ASSERT_TRUE(std::holds_alternative<agent::AgentEvent::Notice>(notice->body));
    EXPECT_EQ(std::get<agent::AgentEvent::Notice>(notice->body).text, k_claude_root_full_notice);
    for (const DriverOutput& o : root.on_line(init))
        if (const auto* e = std::get_if<agent::AgentEvent>(&o))
            EXPECT_FALSE(std::holds_alternative<agent::AgentEvent::Notice>(e->body)) << "said once";
    EXPECT_EQ(mode_of(root.launch_args(std::nullopt, Mode::ask, {})), "default");
    for (const DriverOutput& o : root.on_line(init))
        if (const auto* e = std::get_if<agent::AgentEvent>(&o))
            EXPECT_FALSE(std::holds_alternative<agent::AgentEvent::Notice>(e->body)) << "only for Full";

    ClaudeDriver user("s1", true, false);
    const auto user_args = user.launch_args(std::nullopt, Mode::full, {});
    EXPECT_EQ(mode_of(user_args), "bypassPermissions");
    EXPECT_NE(std::find(user_args.begin(), user_args.end(), "--allow-dangerously-skip-permissions"), user_args.end());
}

// A resume id that could read as a flag, or split into words, starts a fresh conversation:
// it is not passed, and the driver does not take the turn for a resume.
TEST(ClaudeDriver, ResumeIdsThatAreNotPassed) {
    const struct {
        const char* id;
        std::optional<std::string> passed;
    } cases[] = {
        {" 0b4c-77 ", "0b4c-77"},  {"-", std::nullopt},          {"--model=x", std::nullopt},
        {"a b", std::nullopt},     {"a\tb", std::nullopt},       {"a\x7f", std::nullopt},
        {"a\u2028b", std::nullopt}, {"a\xc2\x85" "b", std::nullopt}, {"\xff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(claude_resume_id(std::string(c.id)), c.passed) << c.id;

    // A refused resume is not a resume: "No conversation found" before init keeps the id.
    ClaudeDriver driver("s1", false);
    driver.open("/w", "-x", Mode::ask, {});
    driver.on_line(R"({"type":"result","subtype":"error","is_error":true,"result":"No conversation found","session_id":"n1"})");
    EXPECT_EQ(driver.session_id(), "n1");
}

struct SettingsPair {
    const char* name;
    TurnSettings last, next;
    bool restart;
    json messages;  // request bodies of apply_settings, in order
};

TEST(ClaudeDriver, SettingsOnARunningProgram) {
    const SettingsPair cases[] = {
        {"effort high to low", {.effort = "high"}, {.effort = "low"}, false,
         json::parse(R"([{"subtype":"apply_flag_settings","settings":{"effortLevel":"low","fastMode":false}}])")},
        {"effort high to none", {.effort = "high"}, {}, true,
         json::parse(R"([{"subtype":"apply_flag_settings","settings":{"effortLevel":null,"fastMode":false}}])")},
        {"none to ultrathink", {}, {.effort = "ultrathink"}, false, json::array()},
        {"ultrathink to high", {.effort = "ultrathink"}, {.effort = "high"}, true,
         json::parse(R"([{"subtype":"apply_flag_settings","settings":{"effortLevel":"high","fastMode":false}}])")},
        {"model A to B", {.model = "A"}, {.model = "B"}, false,
         json::parse(R"([{"subtype":"set_model","model":"B"}])")},
        {"model A to none", {.model = "A"}, {}, true, json::array()},
        {"model A to empty", {.model = "A"}, {.model = ""}, true,
         json::parse(R"([{"subtype":"set_model","model":""}])")},
        {"none to model A", {}, {.model = "A"}, false, json::parse(R"([{"subtype":"set_model","model":"A"}])")},
        {"same model, fast on", {.model = "A", .effort = "low"}, {.model = "A", .effort = "low", .fast = true}, false,
         json::parse(R"([{"subtype":"apply_flag_settings","settings":{"effortLevel":"low","fastMode":true}}])")},
        {"all at once", {.model = "A", .effort = "low"}, {.model = "B", .effort = "max", .fast = true}, false,
         json::parse(R"([{"subtype":"set_model","model":"B"},
                         {"subtype":"apply_flag_settings","settings":{"effortLevel":"max","fastMode":true}}])")},
        {"nothing changes", {.model = "A", .effort = "ultrathink"}, {.model = "A", .effort = ""}, false, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge_id_counter().reset_for_tests();
        ClaudeDriver driver("s9", false);
        EXPECT_EQ(driver.needs_restart(c.last, c.next), c.restart);
        const SetupBatch batch = driver.apply_settings(c.last, c.next);
        ASSERT_EQ(batch.messages.size(), c.messages.size());
        ASSERT_EQ(batch.await_ids.size(), c.messages.size());
        for (std::size_t i = 0; i < c.messages.size(); ++i) {
            const std::string id = "s9-bm-" + std::to_string(i + 1);
            EXPECT_EQ(batch.await_ids[i], id);
            EXPECT_EQ(batch.messages[i],
                      (json{{"type", "control_request"}, {"request_id", id}, {"request", c.messages[i]}}));
            // The answer to each request is what the turn driver waits for.
            const auto acked = driver.on_line(
                json{{"type", "control_response"}, {"response", {{"subtype", "success"}, {"request_id", id}}}}.dump());
            ASSERT_EQ(acked.size(), 1u);
            EXPECT_EQ(std::get<Acknowledged>(acked[0]).id, id);
        }
    }
}

// Texts cut inside a character still give lines that are JSON (the fuzzer found an effort
// cut after its first byte of U+FFFD).
TEST(ClaudeDriver, LinesStayJsonForBrokenTexts) {
    ClaudeDriver driver("s1", false);
    const TurnSettings broken{.model = std::string("m\xef"), .effort = std::string("\xef\xbf"), .fast = false};
    std::vector<json> lines = driver.apply_settings({}, broken).messages;
    for (auto& line : driver.prompt("caf\xc3", broken)) lines.push_back(line);
    for (auto& line : driver.prompt("caf\xc3", {.effort = "ultrathink"})) lines.push_back(line);
    lines.push_back(driver.answer("q\xff", true, nullptr));
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& line : lines) EXPECT_TRUE(rig::writes_as_json(line)) << line.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(lines[2]["message"]["content"], "caf\ufffd");
    EXPECT_EQ(lines[3]["message"]["content"], "Ultrathink:\ncaf\ufffd");
}

// A permission request with nothing to show is still put to the user, never answered yes.
TEST(ClaudeDriver, PermissionRequestWithoutInputOrToolIsAsked) {
    ClaudeDriver driver("s1", false);
    for (const char* line : {R"({"type":"control_request","request_id":"q7","request":{"subtype":"can_use_tool"}})",
                             R"({"type":"control_request","request_id":"q7","request":{"subtype":"can_use_tool","tool_name":5,"input":null}})"}) {
        const auto out = driver.on_line(line);
        ASSERT_EQ(out.size(), 1u) << line;
        const auto& request = std::get<PermissionRequest>(out[0]);
        EXPECT_EQ(request.request_id, "q7");
        EXPECT_EQ(request.tool, "tool");
        EXPECT_TRUE(request.input.is_null());
    }
}

TEST(ClaudeWindowReporter, InstalledOnceAndSendsBridgeWindow) {
    reset_window_reporter_for_tests();
    EXPECT_FALSE(report_context_window({"m", 1}));
    std::vector<std::pair<std::string, json>> sent;
    int second_calls = 0;
    EXPECT_FALSE(install_window_reporter({}));
    EXPECT_TRUE(install_window_reporter([&](std::string_view event, const json& payload) {
        sent.emplace_back(std::string(event), payload);
    }));
    EXPECT_FALSE(install_window_reporter([&](std::string_view, const json&) { ++second_calls; }));

    // The window the driver reports goes out with its model, as a JSON number.
    ClaudeDriver driver("s1", false);
    driver.on_line(R"({"type":"system","subtype":"init","session_id":"c","model":"claude-x"})");
    const auto out = driver.on_line(
        R"({"type":"result","subtype":"success","result":"ok","modelUsage":{"claude-x":{"contextWindow":1000000}},"usage":{"input_tokens":3}})");
    for (const auto& o : out)
        if (const auto* w = std::get_if<ContextWindow>(&o)) EXPECT_TRUE(report_context_window(*w));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "bridge-window");
    EXPECT_EQ(sent[0].second.dump(), R"({"model":"claude-x","window":1000000})");
    EXPECT_EQ(second_calls, 0);
    reset_window_reporter_for_tests();
}

TEST(ClaudeWindowReporter, TheFirstServicesWithAWindowInstallItForEverySession) {
    reset_window_reporter_for_tests();
    std::vector<std::pair<std::string, json>> first, second;
    auto a = make_bridge_services(nullptr, [&](const std::string& e, const json& p) { first.emplace_back(e, p); });
    auto b = make_bridge_services(nullptr, [&](const std::string& e, const json& p) { second.emplace_back(e, p); });
    ASSERT_TRUE(a->window_hook && b->window_hook);
    a->window_hook("claude-x", 200000);
    b->window_hook("claude-y", 1000000);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].first, "bridge-window");
    EXPECT_EQ(first[0].second.dump(), R"({"model":"claude-x","window":200000})");
    EXPECT_EQ(first[1].second.dump(), R"({"model":"claude-y","window":1000000})");
    EXPECT_TRUE(second.empty());
    EXPECT_TRUE(a->drivers.contains("claude"));
    reset_window_reporter_for_tests();
}

}  // namespace
}  // namespace brind::bridge::claude_driver_tests
