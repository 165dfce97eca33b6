#include "agent/turn/agent_commands.hpp"
#include "agent/turn/agent_job.hpp"
#include "agent/run/answers.hpp"
#include "agent/run/run_registry.hpp"
#include "agent/step_fixture.hpp"
#include "agent/step/step_loop.hpp"
#include "agent/turn/turn_control.hpp"
#include "commands/dispatcher.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"
#include "platform/runtime.hpp"
#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brind::agent {
using namespace brind::commands;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The agent's commands on a dispatcher that runs tasks inline, over services holding a
// fresh state; no process-wide state is installed.
struct PoolCommands {
    std::shared_ptr<state::AppState> state = state::AppState::create(state::fresh_settings(), std::nullopt);
    std::shared_ptr<agent::RunRegistry> runs = std::make_shared<agent::RunRegistry>();
    Dispatcher dispatcher{[](std::function<void()> task) { task(); },
                          std::make_shared<Services>(Services{.state = state, .runs = runs})};

    PoolCommands() { agent::register_agent_commands(dispatcher); }

    shell::ReplyOutcome call(const std::string& name, json args, const std::string& window = "main") {
        std::optional<shell::ReplyOutcome> outcome;
        shell::Invocation invocation;
        invocation.name = name;
        invocation.payload = std::move(args);
        invocation.webview_label = window;
        invocation.reply = shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation)));
        EXPECT_TRUE(outcome) << name << " did not settle";
        return outcome.value_or(shell::ReplyOutcome{false, "unsettled"});
    }
};

TEST(AnswerCommands, OnlyTheMainWindowAnswersAndOnlyKnownIds) {
    PoolCommands c;
    auto pending = agent::approval_answers().open("chat-1");
    const std::string id = pending.id();
    auto waiter = std::async(std::launch::async, [&] { return pending.wait(nullptr); });

    // The overlay is refused by the dispatcher before any handler runs.
    for (const std::string window : {"cu-overlay", "pane", ""}) {
        auto refused = c.call("agent_confirm", {{"id", id}, {"allow", true}, {"remember", true}}, window);
        EXPECT_FALSE(refused.ok) << window;
        EXPECT_EQ(refused.value, window == "cu-overlay" ? "the computer-use overlay may not call this"
                                                        : "Only the main window can answer the agent.")
            << window;
    }
    auto unknown = c.call("agent_confirm", {{"id", "confirm-1"}, {"allow", true}, {"remember", true}});
    EXPECT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.value, false);
    EXPECT_TRUE(agent::approval_answers().holds(id)) << "nothing was delivered";

    auto first = c.call("agent_confirm", {{"id", id}, {"allow", true}, {"remember", false}});
    EXPECT_EQ(first.value, true);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    auto got = waiter.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (agent::ApprovalAnswer{true, false}));
    EXPECT_EQ(c.call("agent_confirm", {{"id", id}, {"allow", false}, {"remember", false}}).value, false);
}

TEST(AnswerCommands, QuestionAnswersAreReadBeforeAnythingIsDelivered) {
    PoolCommands c;
    auto pending = agent::question_answers().open("chat-1");
    const std::string id = pending.id();

    auto bad = c.call("agent_answer", {{"id", id}, {"answer", {{"cancelled", true}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "invalid args `answer` for command `agent_answer`: missing field `answers`");
    auto missing = c.call("agent_answer", {{"id", id}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `answer` for command `agent_answer`: command agent_answer missing "
                             "required key answer");
    EXPECT_FALSE(c.call("agent_answer", {{"id", id}, {"answer", {{"answers", json::array()}}}}, "pane").ok);
    EXPECT_TRUE(agent::question_answers().holds(id)) << "the question keeps waiting";

    auto good = c.call("agent_answer", {{"id", id}, {"answer", {{"answers", json::array()}}}});
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value, true);
    auto got = pending.wait(nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, agent::AskAnswer{});
}

TEST(AnswerCommands, DialogRepliesAnswerNullWhetherOrNotADialogWaits) {
    PoolCommands c;
    auto pending = agent::dialog_answers().open("chat-1");
    const std::string id = pending.id();
    EXPECT_EQ(c.call("pi_ui_response", {{"id", "dialog-unknown"}, {"answer", json::object()}}).value, nullptr);
    EXPECT_FALSE(c.call("pi_ui_response", {{"id", id}, {"answer", {{"value", "a"}}}}, "cu-overlay").ok);
    auto bad = c.call("pi_ui_response", {{"id", id}, {"answer", {{"confirmed", "yes"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(agent::dialog_answers().holds(id));

    auto good = c.call("pi_ui_response", {{"id", id}, {"answer", {{"value", "a"}, {"cancelled", nullptr}}}});
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.value, nullptr);
    EXPECT_EQ(c.call("pi_ui_response", {{"id", id}, {"answer", json::object()}}).value, nullptr);
    auto got = pending.wait_for(nullptr, 1ms);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, (agent::UiDialogAnswer{"a", {}, {}}));
}

TEST(TurnControlCommands, StopAndSteerReachTheRunningTurn) {
    PoolCommands c;
    auto stop = c.runs->begin_run("chat-1");
    auto steer = [&](json extra, const std::string& window = "main") {
        json args = {{"sessionId", "chat-1"}, {"id", "m1"}, {"prompt", "also this"}};
        args.update(extra);
        return c.call("steer_agent", args, window);
    };
    auto foreign = steer(json::object(), "pane");
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.value, "Only the main window can steer the agent.");
    EXPECT_EQ(steer({{"attachments", nullptr}}).value, true);
    EXPECT_EQ(steer(json::object()).value, true);
    const json file = {{"path", "/tmp/a.png"}, {"name", "a.png"}, {"kind", "image"}, {"mime", "image/png"}, {"size", 3}};
    EXPECT_EQ(steer({{"attachments", json::array({file})}}).value, true);
    EXPECT_FALSE(steer({{"attachments", json::array({"not a record"})}}).ok);
    auto unreadable = steer({{"attachments", json::array({json{{"path", "/tmp/a.png"}}})}});
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.value, "invalid args `attachments` for command `steer_agent`: missing field `name`");
    auto queued = c.runs->take_steer_messages("chat-1");
    ASSERT_EQ(queued.size(), 3u) << "refused messages are not queued";
    EXPECT_TRUE(queued[0].attachments.empty());
    EXPECT_TRUE(queued[1].attachments.empty());
    ASSERT_EQ(queued[2].attachments.size(), 1u);
    EXPECT_EQ(queued[2].attachments[0], file);
    EXPECT_EQ(queued[0].prompt, "also this");

    EXPECT_EQ(c.call("stop_agent", {{"sessionId", "nobody"}}).value, nullptr);
    EXPECT_FALSE(stop->raised());
    auto bad = c.call("stop_agent", {{"sessionId", 7}});
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(stop->raised());
    // The control overlay's Stop button works too.
    EXPECT_EQ(c.call("stop_agent", {{"sessionId", " chat-1 "}}, "cu-overlay").value, nullptr);
    EXPECT_TRUE(stop->raised());
    EXPECT_EQ(steer(json::object()).value, true) << "a stopping turn still takes messages until it ends";
    (void)c.runs->finish_run("chat-1", stop);
    EXPECT_EQ(steer(json::object()).value, false);
}

// Each dispatcher answers from the state of its own services; nothing process-wide is set.
TEST(TurnControlCommands, RunActiveAnswersFromTheDispatchersOwnServices) {
    PoolCommands a;
    PoolCommands b;
    auto stop = a.runs->begin_run("chat-1");
    EXPECT_EQ(a.call("run_active", {{"sessionId", "chat-1"}}).value, true);
    EXPECT_EQ(b.call("run_active", {{"sessionId", "chat-1"}}).value, false);
    EXPECT_EQ(b.call("stop_agent", json::object()).value, nullptr);
    EXPECT_FALSE(stop->raised()) << "a stop reaches only the turns of its own services";
    EXPECT_EQ(a.call("stop_agent", json::object()).value, nullptr);
    EXPECT_TRUE(stop->raised());
}

// --- turns against the real command pool ---

using brind::testing::eventually;

// A dispatcher on the program's own worker pool with the agent's commands, over services of
// the test's own (a state and the page's emitter); every call is answered through a future.
struct PooledCommands {
    brind::testing::WireServer& server;
    agent::test::DataHome home{server.base_url("/v1")};
    agent::test::Page page;
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<agent::RunRegistry> runs = std::make_shared<agent::RunRegistry>();
    std::unique_ptr<Dispatcher> owned;
    Dispatcher& dispatcher;

    explicit PooledCommands(brind::testing::WireServer& s, Services extra = {})
        : server(s), state(make_state(home)), owned(make_dispatcher(state, runs, page, home, std::move(extra))),
          dispatcher(*owned) {
        agent::register_agent_commands(dispatcher);
    }
    static std::shared_ptr<state::AppState> make_state(const agent::test::DataHome& home) {
        state::Settings settings;
        settings.provider = "custom-wire";
        settings.model = "wire-model";
        settings.workspace_dir = (home.root.path() / "work").string();
        return state::AppState::create(settings, std::nullopt);
    }
    // `extra` brings the services' other parts (hooks, desktop hand-back).
    static std::unique_ptr<Dispatcher> make_dispatcher(std::shared_ptr<state::AppState> state,
                                                       std::shared_ptr<agent::RunRegistry> runs, agent::test::Page& page,
                                                       const agent::test::DataHome& home, Services extra) {
        extra.state = std::move(state);
        if (!extra.data_dir) extra.data_dir = home.dir();
        extra.runs = std::move(runs);
        extra.events = page.emitter;
        return std::make_unique<Dispatcher>(runtime::spawn, std::make_shared<Services>(std::move(extra)));
    }

    std::future<shell::ReplyOutcome> call(const std::string& name, json args) {
        auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = promise->get_future();
        shell::Invocation invocation;
        invocation.name = name;
        invocation.payload = std::move(args);
        invocation.webview_label = "main";
        invocation.reply = shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation)));
        return future;
    }
    bool cancelled(const std::string& session) {
        for (const auto& e : page.of("cancelled"))
            if (e["sessionId"] == session) return true;
        return false;
    }
};

// As many turns as the command pool has workers, each waiting on a provider that never
// answers: Stop and steer must still be served at once, since no turn holds a worker.
TEST(TurnControlCommands, StopAndSteerAreServedWhileTurnsFillThePool) {
    brind::testing::WireServer server;
    server.on_request([](const brind::testing::WireRequest&) {
        auto reply = brind::testing::WireReply::events({agent::test::chunk({{"role", "assistant"}, {"content", ""}})},
                                                       false);
        reply.steps.push_back(brind::testing::WireStep::stall());
        return reply;
    });
    PooledCommands c(server);
    const std::size_t turns = runtime::worker_count();
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < turns; ++i) {
        sessions.push_back("s-pool-" + std::to_string(i));
        auto started = c.call("run_agent_cmd", {{"args", {{"sessionId", sessions.back()}, {"prompt", "hello"}}}});
        ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(started.get().value, nullptr);
    }
    ASSERT_TRUE(server.wait_for_stalls(turns, 60s));

    auto steered = c.call("steer_agent", {{"sessionId", sessions[1]}, {"id", "m1"}, {"prompt", "also"}});
    ASSERT_EQ(steered.wait_for(60s), std::future_status::ready) << "steer_agent waited for a turn";
    EXPECT_EQ(steered.get().value, true);
    auto stopped = c.call("stop_agent", {{"sessionId", sessions[0]}});
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "stop_agent waited for a turn";
    EXPECT_EQ(stopped.get().value, nullptr);
    EXPECT_TRUE(eventually([&] { return c.cancelled(sessions[0]); })) << "the stop did not reach the turn";
    EXPECT_TRUE(c.runs->run_is_active(sessions[1])) << "only the named turn stops";

    auto all = c.call("stop_agent", json::object());
    ASSERT_EQ(all.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(eventually([&] {
        for (const auto& s : sessions)
            if (agent::turn_job_running(s)) return false;
        return true;
    }));
    EXPECT_EQ(c.page.of("cancelled").size(), turns);
}

// What set-up puts in the services reaches the work the commands start: the turn runs with
// the services' hooks, and Stop gives the desktop back through the services' hand-back.
TEST(TurnControlCommands, TheServicesHooksReachTheTurnAndTheirHandBackTheStop) {
    brind::testing::WireServer server;
    server.enqueue(agent::test::text_reply({"Done."}));
    auto hooks = std::make_shared<agent::RunHooks>();
    hooks->context_sections = [](const agent::TurnFacts&) { return std::string("\n\nSECTION FROM THE HOOKS"); };
    std::atomic<int> restored{0};
    auto desktop = std::make_shared<agent::DesktopHandback>();
    desktop->restore_after_computer_use = [&restored] { restored.fetch_add(1); };
    PooledCommands c(server, Services{.run_hooks = hooks, .desktop = desktop});

    auto started = c.call("run_agent_cmd", {{"args", {{"sessionId", "s-hooks"}, {"prompt", "hello"}}}});
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(started.get().value, nullptr);
    ASSERT_TRUE(eventually([] { return !agent::turn_job_running("s-hooks"); }));
    ASSERT_EQ(server.requests().size(), 1u);
    const json system = server.requests()[0].json()["messages"][0];
    EXPECT_EQ(system["role"], "system");
    EXPECT_NE(system["content"].get<std::string>().find("SECTION FROM THE HOOKS"), std::string::npos);
    // The turn's end hands the desktop back (no other chat holds it), and so does a stop.
    EXPECT_EQ(restored.load(), 1);

    auto stopped = c.call("stop_agent", json::object());
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(restored.load(), 2);
}

}  // namespace

}  // namespace brind::agent
