// Whole turns against a loopback chat-completions server, with the real file and command
// tools behind the real dispatcher and approval gate.

#include <gtest/gtest.h>

#include "agent/step/subagent.hpp"
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/turn/agent_run.hpp"
#include "agent/run/answers.hpp"
#include "agent/turn/run_hooks_builder.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/tool_gate.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "tools/commands/command_arms.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/files/file_tools.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::text_reply;
using test::tool_reply;

// Logs every dispatched call's start and end around the real dispatcher.
struct CallLog {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::promise<void> command_started;
    bool command_seen = false;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        if (entry == "start run_command" && !command_seen) {
            command_seen = true;
            command_started.set_value();
        }
        entries.push_back(std::move(entry));
    }
    std::size_t index_of(std::string_view entry) {
        std::lock_guard lock(mutex);
        const auto it = std::ranges::find(entries, entry);
        EXPECT_NE(it, entries.end()) << entry;
        return static_cast<std::size_t>(it - entries.begin());
    }
};

struct TurnFixture : test::LoopbackRun {
    std::filesystem::path workspace = home.root.path() / "space";
    tools::LeaseTable leases;
    std::shared_ptr<tools::ToolDispatcher> dispatcher;
    CallLog log;
    // The history as the tool phase left it, for each step.
    std::vector<std::vector<llm::ChatMessage>> after_phase;

    explicit TurnFixture(bool full_control = false) {
        std::filesystem::create_directories(workspace);
        std::ofstream(workspace / "a.txt") << "alpha line\nbeta line\n";
        state::Settings s = test::loopback_settings(workspace);
        s.max_iterations = 10;
        s.approval = "full";
        s.full_control = full_control;
        app = state::AppState::create(s, std::nullopt);
        stop = services->runs->begin_run("sess-1");

        tools::ToolHandlers handlers;
        handlers.files = tools::file_tool;
        handlers.commands = [](const tools::ToolContext& ctx, std::string_view name, const json& args) {
            return tools::tool_command(tools::CommandArmServices{}, ctx, name, args);
        };
        dispatcher = std::make_shared<tools::ToolDispatcher>(std::move(handlers), leases);

        RunHookParts parts;
        parts.tools.gate = make_tool_gate(approval::GateServices{});
        parts.tools.dispatch = [this](const std::optional<tools::ToolContext>& env, std::string_view name,
                                      const json& args, const runtime::CancelToken& stop_flag) {
            const std::string n(text::trim(name));
            log.add("start " + n);
            tools::ToolOutcome out = dispatcher->run_tool_with_lease(env, stop_flag, name, args);
            log.add("end " + n);
            return out;
        };
        RunHooks hooks = build_run_hooks(std::move(parts));
        EXPECT_TRUE(hooks.drive_tools);  // a dispatcher brings the tool phase
        hooks.drive_tools = [this, real = hooks.drive_tools](std::span<const llm::ToolCall> calls,
                                                              const StepContext& ctx,
                                                              std::vector<llm::ChatMessage>& history,
                                                              const StepResult& step) {
            auto out = real(calls, ctx, history, step);
            after_phase.push_back(history);
            return out;
        };
        services->hooks = std::make_shared<const RunHooks>(std::move(hooks));
    }

    llm::ProviderResult<RunResult> run(std::string prompt, std::vector<llm::ChatMessage> history = {}) {
        AgentTurn t;
        t.session_id = "sess-1";
        t.prompt = std::move(prompt);
        t.history = std::move(history);
        t.mode = AgentMode::build;
        return run_agent(t, env());
    }
    json messages(std::size_t request) { return server.requests().at(request).json()["messages"]; }

    // The run's model answers `first` and then `last`; the helpers that its task calls start
    // (their system prompt names them) report at once.
    void answer_run_and_helpers(brind::testing::WireReply first, brind::testing::WireReply last) {
        auto run_requests = std::make_shared<std::atomic<int>>(0);
        server.on_request([=](const brind::testing::WireRequest& r) {
            if (is_helper(r)) return text_reply({"Helper report."});
            return run_requests->fetch_add(1) == 0 ? first : last;
        });
    }
    static bool is_helper(const brind::testing::WireRequest& r) {
        return r.json()["messages"][0]["content"].get<std::string>().starts_with(k_focused_subagent_lead);
    }
    // The requests of the run itself, helpers' left out.
    std::vector<json> run_messages() {
        std::vector<json> out;
        for (const auto& r : server.requests())
            if (!is_helper(r)) out.push_back(r.json()["messages"]);
        return out;
    }
};

// The tool messages of a request, in order.
std::vector<json> tool_messages(const json& messages) {
    std::vector<json> out;
    for (const auto& m : messages)
        if (m["role"] == "tool") out.push_back(m);
    return out;
}

TEST(ToolTurn, CallsRunInTheirGroupsAndTheirResultsReachTheNextRequestInCallOrder) {
    TurnFixture f;
    f.answer_run_and_helpers(tool_reply({{"c1", "read_file", {{"path", "a.txt"}}},
                                         {"c2", "grep", {{"query", "beta"}, {"path", "."}}},
                                         {"c3", "write_file", {{"path", "b.txt"}, {"content", "written\n"}}},
                                         {"c4", "glob", {{"pattern", "*.txt"}}},
                                         {"c5", "task", {{"prompt", "look around"}}},
                                         {"c6", "task", {{"prompt", "look further"}}}}),
                             text_reply({"All done."}));

    auto result = f.run("Read a.txt, then write b.txt");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->summary, "All done.");

    const std::size_t write_start = f.log.index_of("start write_file");
    EXPECT_GT(write_start, f.log.index_of("end read_file"));
    EXPECT_GT(write_start, f.log.index_of("end grep"));
    EXPECT_GT(f.log.index_of("start glob"), f.log.index_of("end write_file"));

    const auto run_requests = f.run_messages();
    ASSERT_EQ(run_requests.size(), 2u);
    const json msgs = run_requests[1];
    const auto results = tool_messages(msgs);
    ASSERT_EQ(results.size(), 6u);
    for (std::size_t i = 0; i < results.size(); ++i)
        EXPECT_EQ(results[i]["tool_call_id"], "c" + std::to_string(i + 1)) << i;
    // The tool messages follow the assistant message that holds the calls, nothing between.
    const auto assistant = std::ranges::find_if(msgs, [](const json& m) { return m.contains("tool_calls"); });
    ASSERT_NE(assistant, msgs.end());
    EXPECT_EQ((assistant + 1)->value("tool_call_id", ""), "c1");
    EXPECT_NE(results[0]["content"].get<std::string>().find("alpha line"), std::string::npos) << results[0];
    EXPECT_NE(results[1]["content"].get<std::string>().find("beta line"), std::string::npos) << results[1];
    // glob ran after write_file: it sees the new file.
    EXPECT_NE(results[3]["content"].get<std::string>().find("b.txt"), std::string::npos) << results[3];
    EXPECT_TRUE(std::filesystem::exists(f.workspace / "b.txt"));
}

TEST(ToolTurn, TheFifthTaskOfAStepIsRefused) {
    TurnFixture f;
    std::vector<std::tuple<std::string, std::string, json>> calls;
    for (int i = 1; i <= 5; ++i) calls.emplace_back("t" + std::to_string(i), "task", json{{"prompt", "part " + std::to_string(i)}});
    f.answer_run_and_helpers(tool_reply(calls), text_reply({"ok"}));
    ASSERT_TRUE(f.run("Split it up"));
    const auto results = tool_messages(f.run_messages().at(1));
    ASSERT_EQ(results.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(results[i]["content"].get<std::string>().find("at most"), std::string::npos) << i;
    EXPECT_EQ(results[4]["content"], "ERROR: at most 4 subagents run per step - start the rest once these report back");
}

// A bare "continue" carries on the request before it: the screen tools wait for the user's yes
// only when that request did not itself ask for the computer.
TEST(ToolTurn, AContinueAsksForTheScreenOnlyWhenTheRequestBeforeItDidNot) {
    struct Case {
        std::string earlier;
        bool asks;
    };
    for (const Case& c : {Case{"use my computer to open the settings window", false},
                          Case{"tidy up the settings file", true}}) {
        TurnFixture f(true);
        f.server.enqueue(tool_reply({{"d1", "desktop_click", {{"x", 10}, {"y", 20}}}}));
        f.server.enqueue(text_reply({"ok"}));
        auto turn = std::async(std::launch::async, [&] {
            return f.run("continue", {llm::ChatMessage{"user", c.earlier}, llm::ChatMessage{"assistant", "Working on it."}});
        });
        bool asked = false;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (turn.wait_for(10ms) != std::future_status::ready) {
            if (!f.page.of("confirm").empty() && !asked) {
                asked = true;
                f.stop->raise();
            }
            if (std::chrono::steady_clock::now() > until) f.stop->raise();
        }
        turn.get();
        EXPECT_EQ(asked || !f.page.of("confirm").empty(), c.asks) << c.earlier;
    }
}

// The run keeps one record over its steps: the look-first answer comes once per run.
TEST(ToolTurn, TheLookFirstAnswerComesOncePerRun) {
    TurnFixture f;
    const json question = {{"questions", json::array({{{"question", "Which colour?"}}})}};
    f.server.enqueue(tool_reply({{"q1", "ask_user", question}}));
    f.server.enqueue(tool_reply({{"q2", "ask_user", question}}));
    f.server.enqueue(text_reply({"ok"}));
    auto turn = std::async(std::launch::async, [&] { return f.run("Make it nicer"); });
    // The page dismisses every question it is asked.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (turn.wait_for(10ms) != std::future_status::ready) {
        for (const auto& ask : f.page.of("ask"))
            question_answers().deliver(ask.value("id", ""), AskAnswer{.cancelled = true});
        if (std::chrono::steady_clock::now() > until) f.stop->raise();
    }
    ASSERT_TRUE(turn.get());
    ASSERT_EQ(f.server.requests().size(), 3u);
    const std::string gated = "ERROR: Not asked yet: this run has not looked at the project.";
    const auto first = tool_messages(f.messages(1));
    const auto second = tool_messages(f.messages(2));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_TRUE(first[0]["content"].get<std::string>().starts_with(gated)) << first[0];
    EXPECT_FALSE(second[1]["content"].get<std::string>().starts_with(gated)) << second[1];
}

// The process group of the first process whose command line is exactly `args`.
std::optional<pid_t> group_of_process(const std::vector<std::string>& args) {
    std::string wanted;
    for (const auto& a : args) wanted += a + '\0';
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process can end while it is read; it is then not the one looked for.
        const std::string text = files::read_file(entry.path() / "cmdline").value_or("");
        if (text != wanted) continue;
        const pid_t group = ::getpgid(std::stoi(pid));
        if (group > 0) return group;
    }
    return std::nullopt;
}

TEST(ToolTurn, StopWhileACommandRunsEndsTheTurnWithoutTheStepsResults) {
    TurnFixture f;
    const std::string seconds = "10." + std::to_string(::getpid());  // marks our sleep among the machine's
    f.server.enqueue(tool_reply({{"c1", "run_command", {{"command", "sleep " + seconds}}}}));

    auto turn = std::async(std::launch::async, [&] { return f.run("Wait a while"); });
    ASSERT_EQ(f.log.command_started.get_future().wait_for(20s), std::future_status::ready);
    std::optional<pid_t> group;
    for (auto until = std::chrono::steady_clock::now() + 10s; !group && std::chrono::steady_clock::now() < until;) {
        group = group_of_process({"sleep", seconds});
        if (!group) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(group) << "the command's sleep never showed";

    const auto stopped_at = std::chrono::steady_clock::now();
    f.stop->raise();
    ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 8s);  // well before the sleep's end
    auto result = turn.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled");

    ASSERT_EQ(f.after_phase.size(), 1u);
    const auto& history = f.after_phase[0];
    ASSERT_FALSE(history.empty());
    EXPECT_TRUE(history.back().tool_calls.has_value());  // the calls stay, no result follows
    for (const auto& m : history) EXPECT_NE(m.role, "tool");
    EXPECT_EQ(f.server.requests().size(), 1u);

    bool gone = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;) {
        gone = ::kill(-*group, 0) == -1 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the command's process group is still there";
}

}  // namespace
}  // namespace brind::agent
