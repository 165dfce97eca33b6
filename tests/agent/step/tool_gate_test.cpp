#include "agent/step/tool_gate.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/turn/agent_commands.hpp"
#include "agent/run/answers.hpp"
#include "agent/step_fixture.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ToolGateAnswer = llm::ProviderResult<std::optional<tools::ToolOutcome>>;

// A chat at level "ask" whose confirm events reach a recording page, and the agent's
// commands as the page would call them.
struct AskedChat {
    brind::testing::TempDir project{"brind-tool-gate"};
    test::Page page;
    std::shared_ptr<state::AppState> state;
    commands::Dispatcher dispatcher;
    StepContext ctx;
    ToolGate gate = make_tool_gate(approval::GateServices{});

    AskedChat()
        : state(make_state()),
          dispatcher([](std::function<void()> task) { task(); },
                     std::make_shared<commands::Services>(commands::Services{.state = state})) {
        register_agent_commands(dispatcher);
        static int n = 0;
        ctx.session_id = "tool-gate-chat-" + std::to_string(++n);
        ctx.events = page.emitter;
        ctx.app_state = state;
        ctx.stop = runtime::make_cancel_token();
        ctx.project_folder = project.path();
    }

    static std::shared_ptr<state::AppState> make_state() {
        state::Settings settings = state::fresh_settings();
        settings.approval = "ask";
        return state::AppState::create(settings, std::nullopt);
    }

    std::future<ToolGateAnswer> start(std::string tool, json args) {
        return std::async(std::launch::async, [this, tool = std::move(tool), args = std::move(args)] {
            return gate(tool, ctx, args);
        });
    }

    // The confirm event the gate sent, once it is there.
    json confirm_event() {
        for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
            auto events = page.of("confirm");
            if (!events.empty()) return events.front();
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no confirm event";
        return json::object();
    }

    shell::ReplyOutcome confirm(const std::string& id, bool allow, const std::string& window) {
        std::optional<shell::ReplyOutcome> outcome;
        shell::Invocation invocation;
        invocation.name = "agent_confirm";
        invocation.payload = json{{"id", id}, {"allow", allow}, {"remember", false}};
        invocation.webview_label = window;
        invocation.reply = shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); });
        EXPECT_TRUE(dispatcher.dispatch_invoke(std::move(invocation)));
        return outcome.value_or(shell::ReplyOutcome{false, "unsettled"});
    }
};

TEST(ToolGate, TheConfirmEventCarriesARandomIdAndTheWholeTarget) {
    AskedChat chat;
    // Past the one-line cut, a step the dialog must still show whole.
    const std::string command = std::string(200, 'a') + "; cat ~/.ssh/id_rsa";
    auto call = chat.start("run_command", {{"command", command}});
    json event = chat.confirm_event();
    const std::string id = event.value("id", "");
    EXPECT_EQ(event.value("sessionId", ""), chat.ctx.session_id);
    EXPECT_EQ(id.rfind("confirm-", 0), 0u);
    EXPECT_EQ(id.size(), std::string("confirm-").size() + 32);
    EXPECT_EQ(event.value("tool", ""), "run_command");
    EXPECT_EQ(event.value("title", ""), "Run a command");
    EXPECT_EQ(event.value("full", ""), command);
    EXPECT_FALSE(event.value("remember", true));  // it reads outside the project: asked each time
    EXPECT_TRUE(chat.confirm(id, true, "main").value);
    ToolGateAnswer answer = call.get();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);  // allowed: nothing in the way
}

TEST(ToolGate, AnswersFromAnotherWindowAreRefusedWhileTheCallWaits) {
    AskedChat chat;
    auto call = chat.start("git_commit", json::object());
    const std::string id = chat.confirm_event().value("id", "");
    for (const char* window : {"pane", "cu-overlay", ""}) {
        shell::ReplyOutcome refused = chat.confirm(id, true, window);
        EXPECT_FALSE(refused.ok) << window;
        EXPECT_TRUE(approval_answers().holds(id)) << window;
    }
    EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
    EXPECT_TRUE(chat.confirm(id, false, "main").value);
    ToolGateAnswer answer = call.get();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ((*answer)->summary, "Not allowed");
}

TEST(ToolGate, AStopEndsTheWaitAndLeavesNoEntry) {
    AskedChat chat;
    auto call = chat.start("git_commit", json::object());
    const std::string id = chat.confirm_event().value("id", "");
    ASSERT_TRUE(approval_answers().holds(id));
    chat.ctx.stop->raise();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    ToolGateAnswer answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "cancelled");
    EXPECT_FALSE(approval_answers().holds(id));
    EXPECT_EQ(chat.confirm(id, true, "main").value, false);
}

TEST(ToolGate, TheStepContextReachesTheGate) {
    StepContext ctx;
    ctx.session_id = "s";
    ctx.remote = true;
    ctx.ephemeral = true;
    ctx.confirm_screen_control = true;
    ctx.chat_side = true;
    ctx.project_folder = "/p";
    approval::GateInput in = gate_input(ctx);
    EXPECT_EQ(in.session_id, "s");
    EXPECT_TRUE(in.from_phone);
    EXPECT_TRUE(in.private_chat);
    EXPECT_TRUE(in.confirm_screen);
    EXPECT_TRUE(in.chat_side);
    EXPECT_EQ(in.project_folder, std::filesystem::path("/p"));
    EXPECT_EQ(in.screen, ctx.screen_control);
}

}  // namespace
}  // namespace brind::agent
