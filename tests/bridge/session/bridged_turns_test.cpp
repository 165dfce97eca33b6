// Bridged turns through bridge_run, bridge_stop and bridge_active against the stand-in agent:
// start, reuse and restart of the chat's child, stops that come to rest or are ignored, the
// resume retry, and the events the page receives.

#include <future>

#include "agent/events/agent_event.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/turn_driver.hpp"
#include "bridge/bridged_chat_fixture.hpp"
#include "state/credentials.hpp"

namespace brind::bridge::chat_test {
namespace {

using nlohmann::json;

std::future<shell::ReplyOutcome> run_async(BridgedChat& t, commands::Dispatcher& d, json args) {
    (void)t;
    return std::async(std::launch::async, [&d, args] { return testing::call_command(d, "bridge_run", args); });
}

bool has_event(const std::vector<json>& events, std::string_view kind) {
    for (const auto& e : events)
        if (e.value("kind", "") == kind) return true;
    return false;
}

TEST_F(BridgedChat, ATurnReachesThePageAndItsChildServesTheNextTurn) {
    const auto first = run("chat-a", "hello");
    ASSERT_TRUE(first.ok) << first.value.dump();
    ASSERT_EQ(start_pids().size(), 1u);
    EXPECT_EQ(first.value, "agent-" + start_pids()[0]);

    // The writer's own JSON, the chat's id in every event.
    const auto events = events_of("chat-a");
    const json chunk = json::parse(agent::to_json_text(
        agent::AgentEvent{"chat-a", agent::AgentEvent::AssistantChunk{"echo: hello", std::nullopt}}));
    const json completed =
        json::parse(agent::to_json_text(agent::AgentEvent{"chat-a", agent::AgentEvent::Completed{"echo: hello", false}}));
    EXPECT_NE(std::ranges::find(events, chunk), events.end()) << json(events).dump();
    EXPECT_NE(std::ranges::find(events, completed), events.end()) << json(events).dump();
    EXPECT_FALSE(has_event(events, "error"));
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-a"}}).value, false);

    const auto second = run("chat-a", "again", {{"model", "m2"}});
    ASSERT_TRUE(second.ok) << second.value.dump();
    EXPECT_EQ(second.value, first.value);
    EXPECT_EQ(start_pids().size(), 1u) << "a setting the driver can apply keeps the child";
    EXPECT_EQ(prompts_received(), 2u);
    EXPECT_EQ(log_lines(R"(IN {"id")").size(), 4u) << "open, prompt, set_model, prompt";
}

struct RestartCase {
    const char* name;
    std::function<void(BridgedChat&, json&)> change;
};

class BridgedRestart : public BridgedChat, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(BridgedRestart, AChangeThatMattersStartsANewChildOnTheSameAgentSession) {
    const auto first = run("chat-r", "one");
    ASSERT_TRUE(first.ok);
    json args = run_args("chat-r", "two");
    GetParam().change(*this, args);
    const auto second = call("bridge_run", args);
    ASSERT_TRUE(second.ok) << second.value.dump();
    const auto starts = log_lines("START ");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].find("--resume=" + first.value.get<std::string>()), std::string::npos) << starts[1];
    EXPECT_EQ(second.value, first.value);
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).size() == 1; })) << "the old child was killed";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, BridgedRestart,
    ::testing::Values(
        RestartCase{"folder",
                    [](BridgedChat& t, json& a) {
                        std::filesystem::create_directories(t.work() / "other");
                        a["cwd"] = (t.work() / "other").string();
                    }},
        RestartCase{"mode", [](BridgedChat&, json& a) { a["mode"] = "full"; }},
        RestartCase{"fast", [](BridgedChat&, json& a) { a["fast"] = true; }},
        RestartCase{"launch_arguments",
                    [](BridgedChat& t, json&) {
                        auto path = state::app_data_dir() / k_providers_file_name;
                        auto list = json::parse(*files::read_file(path));
                        list[0]["launchArgs"] = "--extra";
                        ASSERT_TRUE(files::write_file_atomically(path, list.dump()));
                        (void)t;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgedChat, AStartThatIsNeverAcknowledgedTimesOut) {
    use_script("no_ack");
    bridge_->waits.new_session_start = std::chrono::milliseconds(300);
    const auto reply = run("chat-t", "hello");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(reply.value.is_null());
    const auto events = events_of("chat-t");
    ASSERT_EQ(events.size(), 1u) << json(events).dump();
    EXPECT_EQ(events[0]["message"], "The coding agent did not finish starting in time.");
    EXPECT_EQ(events[0]["code"], "bridge_failed");
    EXPECT_EQ(prompts_received(), 0u);
    EXPECT_FALSE(live("chat-t"));
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }));
}

TEST_F(BridgedChat, AStopDuringTheStartWaitCancelsAndEndsTheChild) {
    use_script("no_ack");
    auto reply = run_async(*this, *dispatcher_, run_args("chat-s", "hello"));
    ASSERT_TRUE(testing::eventually([&] { return log_lines(R"(IN {"id")").size() == 1; }));
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-s"}}).value, true);
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-s"}}).ok);
    ASSERT_TRUE(reply.get().ok);
    EXPECT_EQ(kinds_of("chat-s"), std::vector<std::string>{"cancelled"});
    EXPECT_EQ(prompts_received(), 0u);
    EXPECT_FALSE(live("chat-s"));
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }));
}

// The page's Stop right after Send: both commands wait for a blocking worker, and the stop's
// may run first, while the chat has no running turn yet. It still stops the turn it follows.
TEST_F(BridgedChat, AStopBeforeTheTurnsJobBeginsStopsThatTurn) {
    ASSERT_TRUE(run("chat-e", "hello").ok);
    const auto asked = note_bridge_turn_requested("chat-e");
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-e"}}).ok);
    const BridgeRunRequest request{
        .session_id = "chat-e", .agent = std::string(k_stand_in_agent), .prompt = "hang", .cwd = work().string(), .mode = "ask"};
    auto turn = std::async(std::launch::async, [&] { return bridge_run_job(bridge_, request, asked); });
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stopped turn never ended";
    ASSERT_TRUE(turn.get());
    EXPECT_EQ(kinds_of("chat-e").back(), "cancelled");
    EXPECT_EQ(prompts_received(), 1u) << "the stopped turn's prompt was sent";
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-e"}}).value, false);

    // The stop was the stopped turn's: the next one runs.
    ASSERT_TRUE(run("chat-e", "hello").ok);
    EXPECT_EQ(kinds_of("chat-e").back(), "completed");
}

TEST_F(BridgedChat, AStopThatComesToRestKeepsTheChildForTheNextTurn) {
    auto reply = run_async(*this, *dispatcher_, run_args("chat-q", "hang"));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 1; }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-q"}}).ok);
    ASSERT_TRUE(reply.get().ok);
    EXPECT_TRUE(has_event(events_of("chat-q"), "cancelled"));
    EXPECT_FALSE(has_event(events_of("chat-q"), "completed")) << "a stopped turn's own events are dropped";
    EXPECT_EQ(call("bridge_active", {{"sessionId", "chat-q"}}).value, false);
    ASSERT_TRUE(live("chat-q"));

    ASSERT_TRUE(run("chat-q", "hello").ok);
    EXPECT_EQ(start_pids().size(), 1u);
    EXPECT_TRUE(has_event(events_of("chat-q"), "completed"));
}

TEST_F(BridgedChat, AStopThatIsIgnoredKillsTheChildAndForgetsTheSession) {
    use_script("ignore_interrupt");
    auto reply = run_async(*this, *dispatcher_, run_args("chat-i", "hang"));
    ASSERT_TRUE(testing::eventually([&] { return prompts_received() == 1; }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", "chat-i"}}).ok);
    ASSERT_TRUE(reply.get().ok);
    EXPECT_EQ(kinds_of("chat-i"), std::vector<std::string>{"cancelled"});
    EXPECT_FALSE(live("chat-i"));
    EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }));
}

TEST_F(BridgedChat, ARejectedResumeIsRetriedSilentlyOnce) {
    use_script("lost_resume");
    const auto reply = run("chat-l", "hello", {{"resume", "gone-1"}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto starts = log_lines("START ");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[0].find("--resume=gone-1"), std::string::npos);
    EXPECT_EQ(starts[1].find("--resume"), std::string::npos);
    EXPECT_EQ(reply.value, "agent-" + start_pids()[1]);
    EXPECT_FALSE(has_event(events_of("chat-l"), "error"));
    EXPECT_EQ(prompts_received(), 1u);
}

TEST_F(BridgedChat, ADoneTurnWithoutASessionIdIsNeverSentAgain) {
    use_script("no_session");
    const auto reply = run("chat-n", "hello", {{"resume", "r-1"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(prompts_received(), 1u);
    EXPECT_EQ(start_pids().size(), 1u);
    EXPECT_TRUE(has_event(events_of("chat-n"), "completed"));
}

TEST_F(BridgedChat, OversizedLinesAndRepliesOutOfOrderStillEndTheTurn) {
    for (const char* script : {"big_line", "out_of_order"}) {
        SCOPED_TRACE(script);
        use_script(script);
        const std::string chat = std::string("chat-") + script;
        ASSERT_TRUE(run(chat, "hello").ok);
        EXPECT_TRUE(has_event(events_of(chat), "completed"));
        EXPECT_FALSE(has_event(events_of(chat), "error"));
    }
}

// A program that floods its standard error as it stops: the failure quotes its last five
// lines, the long one cut to 300 characters, and gives the rest after the details marker.
TEST_F(BridgedChat, AStopWithALongStandardErrorQuotesItsLastLinesCutShort) {
    use_script("long_stderr");
    ASSERT_TRUE(run("chat-long", "hello").ok);
    const auto events = events_of("chat-long");
    ASSERT_EQ(events.size(), 1u) << json(events).dump().substr(0, 2000);
    const std::string message = events[0]["message"];
    const auto marker = message.find(k_stop_details_marker);
    ASSERT_NE(marker, std::string::npos) << message.substr(0, 2000);
    const std::string shown = message.substr(0, marker);
    EXPECT_EQ(shown, "The coding agent stopped without an answer:\nline 4\nline 5\nminified: " +
                         std::string(290, 'm') + "\u2026\nline 7\nline 8");
    const std::string details = message.substr(marker + k_stop_details_marker.size());
    EXPECT_TRUE(details.ends_with("line 7\nline 8")) << details.substr(details.size() - 200);
    EXPECT_LE(details.size(), 16000u);
}

TEST_F(BridgedChat, AnEndOfOutputMidTurnQuotesStandardError) {
    // Also when the agent leaves a process behind that holds its output open.
    for (const char* script : {"die_mid_line", "die_mid_line,grandchild"}) {
        SCOPED_TRACE(script);
        use_script(script);
        const std::string chat = std::string("chat-") + script;
        ASSERT_TRUE(run(chat, "hello").ok);
        const auto events = events_of(chat);
        ASSERT_EQ(events.size(), 1u) << json(events).dump();
        EXPECT_EQ(events[0]["message"], "The coding agent stopped without an answer:\nfatal: lost the line (token )");
        EXPECT_EQ(events[0]["code"], "bridge_failed");
        EXPECT_FALSE(live(chat));
        EXPECT_TRUE(testing::eventually([&] { return marked_processes(marker_).empty(); }));
    }
}

TEST_F(BridgedChat, BadInputIsAnsweredBeforeAnyChildStarts) {
    // Two folders whose names show alike: one is not UTF-8, the other really holds U+FFFD.
    const std::string shown = (work() / "look\xEF\xBF\xBD").string();
    std::filesystem::create_directories(work() / "look\xff");
    std::filesystem::create_directories(shown);
    struct Case {
        const char* name;
        json extra;
        std::string error;
    } cases[] = {
        {"unknown agent", {{"agent", "nobody"}}, "nobody is not set up in Providers."},
        {"missing folder", {{"cwd", "/no/such/folder"}},
         "The folder \"/no/such/folder\" does not exist or is no longer accessible."},
        {"a file for a folder", {{"cwd", std::string(BRIND_BRIDGE_STAND_IN)}},
         "The folder \"" + std::string(BRIND_BRIDGE_STAND_IN) + "\" does not exist or is no longer accessible."},
        {"look-alike folders", {{"cwd", shown}},
         "The folder \"" + shown + "\" cannot be told apart from another folder of the same shown name. Rename one of them."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = run("chat-bad", "hello", c.extra);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, c.error);
    }
    EXPECT_TRUE(events_of("chat-bad").empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(BridgedChat, AFolderShownWithU_FFFDLeadsBackToTheFolderOnDisk) {
    std::filesystem::create_directories(work() / "named\xff");
    const auto reply = run("chat-shown", "hello", {{"cwd", (work() / "named\xEF\xBF\xBD").string()}});
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_TRUE(has_event(events_of("chat-shown"), "completed"));
}

TEST_F(BridgedChat, AProtocolWithoutItsDriverSaysSoAndStartsNothing) {
    bridge_->drivers.clear();
    const auto reply = run("chat-x", "hello");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Bridge cannot talk to acp agents yet.");
    const auto events = events_of("chat-x");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], "bridge_missing");
    EXPECT_EQ(events[0]["message"], "Bridge cannot talk to acp agents yet.");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(BridgedChat, AClaudeRowIsDrivenByTheLandedClaudeDriver) {
    bridge_->drivers = landed_drivers();
    // A program that notes its arguments and ends at once: the turn fails, but not for want
    // of a driver.
    const auto program = dir_.path() / "claude-args";
    ASSERT_TRUE(files::write_file_atomically(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.log\"\n"));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ProviderInstance instance;
    instance.id = "claude-here";
    instance.driver = "claude";
    instance.binary_path = program.string();
    instance.environment = {{k_marker_var, marker_, false}};
    ASSERT_TRUE(files::write_file_atomically(state::app_data_dir() / k_providers_file_name,
                                             provider_list_text({instance})));
    auto args = run_args("chat-claude", "hello");
    args["agent"] = "claude-here";
    const auto reply = call("bridge_run", args);
    EXPECT_NE(reply.value, "Bridge cannot talk to claude agents yet.");
    for (const auto& e : events_of("chat-claude")) EXPECT_NE(e.value("code", ""), "bridge_missing") << e.dump();
    std::ifstream logged(program.string() + ".log");
    std::string first;
    std::getline(logged, first);
    EXPECT_EQ(first, "-p");
}

TEST_F(BridgedChat, AModeTextOutsideTheFourAsks) {
    for (const char* mode : {"FULL", "yolo", "plan"}) {
        SCOPED_TRACE(mode);
        reset_live_bridge_sessions_for_tests();
        std::filesystem::remove(log_path());
        ASSERT_TRUE(run("chat-m", "hello", {{"mode", mode}}).ok);
        const auto open = log_lines(R"(IN {"id")");
        ASSERT_FALSE(open.empty());
        const int want = std::string_view(mode) == "plan" ? 3 : 0;
        EXPECT_EQ(json::parse(open[0].substr(3))["params"]["mode"], want);
    }
}

}  // namespace
}  // namespace brind::bridge::chat_test

namespace brind::bridge::chat_test {
namespace {

// With a real secret store: a sensitive value the agent prints is masked in what is kept.
class KeyringBridgedChat : public BridgedChat {};

TEST_F(KeyringBridgedChat, AnEndOfOutputMidTurnQuotesStandardErrorWithTheSecretMasked) {
    const std::string secret = "sk-live-5e1f";
    ASSERT_TRUE(state::save_secret_to_keyring(bridge_env_entry_name(k_stand_in_agent, "BRIND_STAND_IN_SECRET"), secret));
    use_script("die_mid_line", {{"BRIND_STAND_IN_SECRET", "", true}});
    ASSERT_TRUE(run("chat-k", "hello").ok);
    const auto events = events_of("chat-k");
    ASSERT_EQ(events.size(), 1u) << nlohmann::json(events).dump();
    EXPECT_EQ(events[0]["message"],
              "The coding agent stopped without an answer:\nfatal: lost the line (token \u2022\u2022\u2022\u2022\u2022\u2022)");
    EXPECT_EQ(events[0].dump().find(secret), std::string::npos);
}

}  // namespace
}  // namespace brind::bridge::chat_test
