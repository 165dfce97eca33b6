// The engine agent run against a stand-in engine (tests/programs/stand_in_pi.py) that replays
// events in the real engine's shapes: notes, answers, tool events, dialogs, exits, stops and
// an engine that settles but never exits.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agent/run/answers.hpp"
#include "engine/engine_agent.hpp"
#include "engine_test_support.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json delta(std::string_view text) {
    return {{"type", "message_update"}, {"assistantMessageEvent", {{"type", "text_delta"}, {"contentIndex", 0}, {"delta", text}}}};
}
json text_end(std::optional<std::string> content = std::nullopt) {
    json inner = {{"type", "text_end"}, {"contentIndex", 0}};
    if (content) inner["content"] = *content;
    return {{"type", "message_update"}, {"assistantMessageEvent", inner}};
}
json agent_end(std::string_view answer, json will_retry = false) {
    return {{"type", "agent_end"},
            {"messages", json::array({{{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", answer}}})}}})},
            {"willRetry", will_retry}};
}
json tool_start(std::string_view id, std::string_view name, json args) {
    return {{"type", "tool_execution_start"}, {"toolCallId", id}, {"toolName", name}, {"args", std::move(args)}};
}
json tool_end(std::string_view id, json is_error = false) {
    return {{"type", "tool_execution_end"}, {"toolCallId", id}, {"isError", is_error}};
}
json ui_request(std::string_view id, std::string_view method, json extra = json::object()) {
    json r = {{"type", "extension_ui_request"}, {"id", id}, {"method", method}};
    r.update(extra);
    return r;
}
json pi_directive(std::string_view what, json extra = json::object()) {
    json d = {{"stand_in", what}};
    d.update(extra);
    return d;
}
const json k_settled = {{"type", "agent_settled"}, {"aborted", false}};

struct CollectedEvents {
    std::mutex mutex;
    std::vector<DelegateEvent> events;
};

// One scratch engine home, and runs of the stand-in in it.
class StandIn {
public:
    StandIn() : dir_("brind-engine-agent") {
        env_.set("BRINDLEMARSH_PI_PATH", (BRIND_TEST_PROGRAMS + "/stand_in_pi.py").c_str());
        env_.set("PI_CODING_AGENT_DIR", (dir_.path() / "agent").c_str());
    }
    const fs::path& dir() const { return dir_.path(); }

    // A request whose task tells the stand-in its transcript and its log.
    EngineAgentRequest request(const std::string& name, const std::vector<json>& transcript) {
        const fs::path file = dir() / (name + ".jsonl");
        std::string lines;
        for (const auto& v : transcript) lines += v.dump() + "\n";
        brind::testing::put_file(file, lines);
        EngineAgentRequest r;
        r.prompt = json{{"transcript", file.string()}, {"log", log(name).string()}}.dump();
        r.folder = dir() / "work";
        r.stop = runtime::make_cancel_token();
        r.event_observer = [events = events_](const DelegateEvent& e) {
            std::lock_guard lock(events->mutex);
            events->events.push_back(e);
        };
        return r;
    }
    fs::path log(const std::string& name) const { return dir() / (name + ".log"); }
    std::vector<json> stdin_of(const std::string& name) const {
        std::vector<json> out;
        for (auto& line : testing_support::json_lines(log(name)))
            if (line.contains("stdin")) out.push_back(line["stdin"]);
        return out;
    }
    std::vector<DelegateEvent> events() {
        std::lock_guard lock(events_->mutex);
        return events_->events;
    }

private:
    brind::testing::TempDir dir_;
    brind::testing::ScopedEnv env_;
    std::shared_ptr<CollectedEvents> events_ = std::make_shared<CollectedEvents>();
};

TEST(EngineAgentRun, StartRefusals) {
    StandIn engine;
    auto r = engine.request("refused", {});
    r.prompt = "   ";
    auto blank = run_engine_agent(r);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message(), "pi_run requires a prompt");
    for (const char* model : {"-x", "a b", "--model=evil", "x\ty"}) {
        auto m = engine.request("refused", {});
        m.model = model;
        auto bad = run_engine_agent(m);
        ASSERT_FALSE(bad) << model;
        EXPECT_EQ(bad.error().message(), "the model name " + std::string(text::trim(model)) + " is not valid");
    }
    EXPECT_FALSE(fs::exists(engine.log("refused"))) << "nothing was started";
}

TEST(EngineAgentRun, CommandLineAndTaskText) {
    StandIn engine;
    auto r = engine.request("argv", {k_settled});
    r.model = "  wire/m1 ";
    auto out = run_engine_agent(r);
    ASSERT_TRUE(out) << out.error().message();
    auto log = testing_support::json_lines(engine.log("argv"));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0]["argv"], json({"--mode", "rpc", "--no-session", "--approve", "--model", "wire/m1"}));
    EXPECT_EQ(log[1]["cwd"], (engine.dir() / "work").string());
    EXPECT_EQ(log[2]["prompt"]["id"], "req-prompt");
    EXPECT_EQ(log[2]["prompt"]["type"], "prompt");
    EXPECT_EQ(log[2]["prompt"]["message"], engine_task_text(r.prompt));

    auto blank_model = engine.request("argv2", {k_settled});
    blank_model.model = "   ";
    ASSERT_TRUE(run_engine_agent(blank_model));
    EXPECT_EQ(testing_support::json_lines(engine.log("argv2"))[0]["argv"],
              json({"--mode", "rpc", "--no-session", "--approve"}));
    // The web-access package's own workflow is turned off for the engine's runs.
    EXPECT_EQ(json::parse(brind::testing::file_text(engine.dir() / "agent/web-search.json")), json({{"workflow", "none"}}));
}

TEST(EngineAgentRun, AnswersNotesAndExits) {
    StandIn engine;
    const std::string long97(97, 'x'), exact96(96, 'y');
    struct Case {
        const char* name;
        std::vector<json> transcript;
        std::string output;
        bool success;
        int code;
    };
    const std::vector<Case> cases = {
        {"deltas give notes",
         {delta("Hel"), delta("lo\n\n"), delta("World"), text_end(), {{"type", "message_end"}}, pi_directive("exit", {{"code", 0}})},
         "Hello\nWorld", true, 0},
        {"the last usable answer wins",
         {agent_end("ignored", true), agent_end("A"), agent_end("B"), agent_end("  "), agent_end("C", "true"),
          agent_end("D", true), k_settled},
         "C", true, 0},
        {"notes in order",
         {tool_start("t1", "Read_File", {{"path", "a.txt\nmore"}}), tool_start("t2", "mystery", {{"path", 3}}),
          tool_start("t3", "bash", {{"command", long97}}), tool_start("t4", "grep", {{"pattern", exact96}}),
          {{"type", "extension_error"}, {"error", 42}, {"message", "m"}},
          {{"type", "extension_error"}, {"message", "broke"}}, ui_request("n1", "notify", {{"message", "   "}}),
          ui_request("n2", "notify", {{"message", " hi"}}), ui_request("n3", "setStatus"),
          text_end("from content"), pi_directive("exit", {{"code", 1}})},
         "\U0001F4D6 Reading a.txt\n\U0001F527 Working\n\u2699\uFE0F Running a command " + std::string(96, 'x') +
             "\u2026\n\U0001F50D Searching the project " + exact96 +
             "\nextension error: an extension failed\nextension error: broke\n\u00B7  hi\nfrom content",
         false, 1},
        {"a grandchild holds the output after the exit", {delta("x"), {{"type", "message_end"}}, pi_directive("raw", {{"text", "not json\n"}}),
                                       pi_directive("grandchild"), pi_directive("exit", {{"code", 0}})},
         "x", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_engine_agent(engine.request(c.name, c.transcript));
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->output, c.output);
        EXPECT_EQ(out->success, c.success);
        EXPECT_EQ(out->code, c.code);
        EXPECT_EQ(out->usage, TokenUsage{});
    }
}

TEST(EngineAgentRun, ToolEventsAndText) {
    StandIn engine;
    auto out = run_engine_agent(engine.request(
        "tools", {delta("Hi"), tool_start("t1", "read", {{"path", "a"}}), tool_end("t1"), tool_start("t2", "bash", nullptr),
                  tool_end("t2", true), tool_end("ghost"), k_settled}));
    ASSERT_TRUE(out) << out.error().message();
    const auto events = engine.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(std::get<DelegateEvent::Text>(events[0].body).text, "Hi");
    const auto& start = std::get<DelegateEvent::ToolStart>(events[1].body);
    EXPECT_EQ(start.id, "t1");
    EXPECT_EQ(start.input, json({{"path", "a"}}));
    const auto& end = std::get<DelegateEvent::ToolEnd>(events[2].body);
    EXPECT_EQ(end.name, "read");
    EXPECT_EQ(end.input, json({{"path", "a"}}));
    EXPECT_TRUE(end.ok);
    EXPECT_FALSE(std::get<DelegateEvent::ToolEnd>(events[4].body).ok);
    const auto& ghost = std::get<DelegateEvent::ToolEnd>(events[5].body);
    EXPECT_EQ(ghost.name, "tool");
    EXPECT_TRUE(ghost.input.is_null());
}

// An engine that settles and keeps running is ended after the exit wait; the run succeeds.
TEST(EngineAgentRun, SettledButNeverExits) {
    StandIn engine;
    auto out = run_engine_agent(engine.request("lingers", {agent_end("done"), k_settled, pi_directive("hang")}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->code, -1);
    EXPECT_EQ(out->output, "done");
}

TEST(EngineAgentRun, TimeLimitAndStop) {
    StandIn engine;
    auto r = engine.request("limit", {agent_end("answered"), pi_directive("hang")});
    auto timed_out = run_engine_agent(r, EngineAgentOptions{.limit = std::chrono::seconds(1)});
    ASSERT_FALSE(timed_out) << "agent_end alone does not end the run";
    EXPECT_EQ(timed_out.error().message(), "the engine timed out after 1s");

    auto stopping = engine.request("stop", {pi_directive("pid"), pi_directive("grandchild"), pi_directive("hang")});
    std::thread stopper([stop = stopping.stop] {
        (void)stop->wait_for(std::chrono::milliseconds(600));
        stop->raise();
    });
    auto stopped = run_engine_agent(stopping);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");
}

struct Shown {
    std::mutex mutex;
    std::vector<json> payloads;
};

UiEmitter recorder(std::shared_ptr<Shown> shown) {
    return [shown](const std::string& event, const json& payload) {
        EXPECT_EQ(event, "pi-ui-request");
        std::lock_guard lock(shown->mutex);
        shown->payloads.push_back(payload);
    };
}

std::optional<json> shown_for(Shown& shown, std::string_view session) {
    std::lock_guard lock(shown.mutex);
    for (const auto& p : shown.payloads)
        if (p.value("sessionId", "") == session) return p;
    return std::nullopt;
}

TEST(EngineDialogs, ShownScrubbedAndAnsweredUnderTheEnginesId) {
    StandIn engine;
    auto shown = std::make_shared<Shown>();
    auto r = engine.request("select", {ui_request("dlg-1", "select",
                                                  {{"title", "Ask Ollama?"}, {"options", json::array({"a", 3, "b"})},
                                                   {"timeout", -1}}),
                                       pi_directive("await"), k_settled});
    r.session_id = "  chat-1 ";
    r.emit = recorder(shown);
    std::thread answerer([&] {
        ASSERT_TRUE(brind::testing::eventually([&] { return shown_for(*shown, "chat-1").has_value(); }));
        const json p = *shown_for(*shown, "chat-1");
        EXPECT_TRUE(p["id"].get<std::string>().starts_with("dialog-"));
        EXPECT_NE(p["id"], "dlg-1") << "the page never sees the engine's id";
        EXPECT_EQ(p["options"], json({"a", "b"}));
        EXPECT_TRUE(p["timeoutMs"].is_null());
        EXPECT_EQ(p["title"].get<std::string>().find("Ollama"), std::string::npos);
        EXPECT_TRUE(agent::dialog_answers().deliver(p["id"].get<std::string>(), agent::UiDialogAnswer{"b", {}, {}}));
    });
    auto out = run_engine_agent(r);
    answerer.join();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(engine.stdin_of("select"), (std::vector<json>{{{"type", "extension_ui_response"}, {"id", "dlg-1"}, {"value", "b"}}}));
}

TEST(EngineDialogs, TimeLimitsNoWindowAndStop) {
    StandIn engine;
    const json cancelled = {{"type", "extension_ui_response"}, {"id", "c1"}, {"cancelled", true}};
    // No window: answered at once.
    auto headless = engine.request("headless", {ui_request("c1", "confirm"), pi_directive("await"), k_settled});
    ASSERT_TRUE(run_engine_agent(headless));
    EXPECT_EQ(engine.stdin_of("headless"), std::vector<json>{cancelled});
    // A time-out of 0: the run answers after its grace.
    auto shown = std::make_shared<Shown>();
    auto timed = engine.request("timed", {ui_request("c1", "confirm", {{"timeout", 0}}), pi_directive("await"), k_settled});
    timed.emit = recorder(shown);
    ASSERT_TRUE(run_engine_agent(timed));
    EXPECT_EQ(engine.stdin_of("timed"), std::vector<json>{cancelled});
    EXPECT_EQ(shown->payloads.at(0)["timeoutMs"], 0);
    EXPECT_FALSE(shown->payloads.at(0).contains("sessionId"));
    // A stop during a dialog without a limit ends the run with "cancelled".
    auto waiting = engine.request("waiting", {ui_request("c1", "input"), pi_directive("await"), pi_directive("hang")});
    waiting.emit = recorder(std::make_shared<Shown>());
    std::thread stopper([stop = waiting.stop] {
        (void)stop->wait_for(std::chrono::milliseconds(800));
        stop->raise();
    });
    auto stopped = run_engine_agent(waiting);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "cancelled");
}

// The stop ends the dialog's wait, and the engine is told "cancelled" before the run ends.
TEST(EngineDialogs, AStopWritesTheCancelledAnswer) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto stop = runtime::make_cancel_token();
    DialogRun run{fds[1], stop, "chat-1", [](const std::string&, const json&) {}};
    std::thread stopper([stop] {
        (void)stop->wait_for(std::chrono::milliseconds(300));
        stop->raise();
    });
    ASSERT_TRUE(answer_engine_dialog(run, ui_request("c1", "editor")));
    stopper.join();
    ::close(fds[1]);
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    EXPECT_EQ(json::parse(std::string(buffer, static_cast<std::size_t>(n))),
              json({{"type", "extension_ui_response"}, {"id", "c1"}, {"cancelled", true}}));
}

// Two runs whose engines use the same dialog id: each answer reaches its own engine.
TEST(EngineDialogs, SameEngineIdInTwoRuns) {
    StandIn engine;
    auto shown = std::make_shared<Shown>();
    auto run_a = engine.request("a", {ui_request("dlg-1", "input"), pi_directive("await"), k_settled});
    auto run_b = engine.request("b", {ui_request("dlg-1", "input"), pi_directive("await"), k_settled});
    run_a.session_id = "chat-a";
    run_b.session_id = "chat-b";
    run_a.emit = run_b.emit = recorder(shown);
    Result<EngineOutput> out_a = fail("not run"), out_b = fail("not run");
    std::thread ta([&] { out_a = run_engine_agent(run_a); });
    std::thread tb([&] { out_b = run_engine_agent(run_b); });
    ASSERT_TRUE(brind::testing::eventually([&] { return shown_for(*shown, "chat-a") && shown_for(*shown, "chat-b"); }));
    const std::string id_a = (*shown_for(*shown, "chat-a"))["id"], id_b = (*shown_for(*shown, "chat-b"))["id"];
    EXPECT_NE(id_a, id_b);
    EXPECT_FALSE(agent::dialog_answers().deliver(id_b, agent::UiDialogAnswer{"wrong", {}, {}}, "chat-a"))
        << "an answer naming another chat is refused";
    EXPECT_TRUE(agent::dialog_answers().deliver(id_b, agent::UiDialogAnswer{"for b", {}, {}}));
    EXPECT_TRUE(agent::dialog_answers().deliver(id_a, agent::UiDialogAnswer{"for a", {}, {}}));
    ta.join();
    tb.join();
    ASSERT_TRUE(out_a && out_b);
    EXPECT_EQ(engine.stdin_of("a").at(0)["value"], "for a");
    EXPECT_EQ(engine.stdin_of("b").at(0)["value"], "for b");
}

}  // namespace
}  // namespace brind::engine
