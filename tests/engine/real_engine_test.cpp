// The real engine (@earendil-works/pi-coding-agent 1.9.1 from tests/bridge/npm, under node
// 22 from npm) with a scratch home and agent folder, offline: its CTest entry runs inside a
// network namespace of its own with only the loopback interface up. Its model is an
// "openai-completions" provider served by the wire server on loopback.

#include <gtest/gtest.h>

#include <thread>

#include "agent/run/answers.hpp"
#include "bridge/group_checks.hpp"
#include "engine/command_code.hpp"
#include "engine/engine_agent.hpp"
#include "engine/engine_packages.hpp"
#include "engine_test_support.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using brind::testing::WireReply;

json chunk(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"created", 1767225600},
            {"model", "m1"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

WireReply text_reply(const std::string& text) {
    return WireReply::events({chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", text}}),
                              chunk(json::object(), "stop")});
}

WireReply read_call_reply() {
    return WireReply::events(
        {chunk({{"role", "assistant"},
                {"tool_calls", json::array({{{"index", 0},
                                             {"id", "call_1"},
                                             {"type", "function"},
                                             {"function", {{"name", "read"}, {"arguments", "{\"path\":\"a.txt\"}"}}}}})}}),
         chunk(json::object(), "tool_calls")});
}

class RealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = fs::path(BRIND_BRIDGE_NPM) / "node_modules/.bin";
        if (!fs::exists(bin_ / "pi") || !fs::exists(bin_ / "node"))
            GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm install there)";
        env_.set("HOME", (dir_.path() / "home").c_str());
        env_.set("PI_CODING_AGENT_DIR", (dir_.path() / "agent").c_str());
        env_.set("XDG_CONFIG_HOME", nullptr);
        env_.set("BRINDLEMARSH_PI_PATH", nullptr);
        // node 22 first: the engine does not start under Debian's node 20.
        env_.set("PATH", (bin_.string() + ":/usr/bin:/bin").c_str());
        fs::create_directories(dir_.path() / "home");
        fs::create_directories(work());
        brind::testing::put_file(
            dir_.path() / "agent/models.json",
            json{{"providers",
                  {{"wire",
                    {{"baseUrl", server_.base_url("/v1")},
                     {"api", "openai-completions"},
                     {"apiKey", "wire-key"},
                     {"models", json::array({{{"id", "m1"}}})}}}}}}
                .dump());
        // The default pass would reach for the registry; it has run once, with nothing found.
        brind::testing::ScopedEnv none;
        none.set("PATH", "/nonexistent");
        reset_default_packages_for_tests();
        (void)ensure_default_engine_packages(work());
    }

    fs::path work() const { return dir_.path() / "work"; }

    EngineAgentRequest request(std::string prompt) {
        EngineAgentRequest r;
        r.prompt = std::move(prompt);
        r.model = "wire/m1";
        r.folder = work();
        r.stop = runtime::make_cancel_token();
        r.event_observer = [this](const DelegateEvent& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
        return r;
    }

    std::vector<DelegateEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    brind::testing::TempDir dir_{"brind-real-engine"};
    brind::testing::ScopedEnv env_;
    brind::testing::WireServer server_;
    fs::path bin_;
    std::mutex mutex_;
    std::vector<DelegateEvent> events_;
};

TEST_F(RealEngine, StatusInstallAndRemoveOfAFolder) {
    const fs::path package = dir_.path() / "pkg";
    brind::testing::put_file(package / "package.json",
                             R"({"name":"brind-test-pkg","version":"1.0.0","pi":{"extensions":["./ext.js"]}})");
    brind::testing::put_file(package / "ext.js", "export default function (pi) {}\n");
    EngineStatus before = engine_status(work());
    ASSERT_TRUE(before.installed) << before.error.value_or("");
    EXPECT_EQ(before.version, "1.9.1");
    EXPECT_FALSE(before.error) << *before.error;
    EXPECT_TRUE(before.packages.empty());

    auto installed = install_engine_package(package.string(), work());
    ASSERT_TRUE(installed) << installed.error().message();
    EngineStatus after = engine_status(work());
    ASSERT_EQ(after.packages.size(), 1u) << status_json(after).dump();
    EXPECT_NE(after.packages[0].source.find("pkg"), std::string::npos);

    auto removed = remove_engine_package(package.string(), work());
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_TRUE(engine_status(work()).packages.empty());
}

TEST_F(RealEngine, TextRun) {
    server_.on_request([](const brind::testing::WireRequest&) { return text_reply("Hello from the wire"); });
    auto out = run_engine_agent(request("say hello"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->output, "Hello from the wire");
    const auto sent = server_.requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].body.find("say hello"), std::string::npos);
    EXPECT_NE(sent[0].body.find("command -v"), std::string::npos) << "the task carries the search rule";
}

TEST_F(RealEngine, ToolCallRun) {
    brind::testing::put_file(work() / "a.txt", "hello file\n");
    server_.on_request([](const brind::testing::WireRequest& r) {
        return r.body.find("hello file") != std::string::npos ? text_reply("The file says hello") : read_call_reply();
    });
    testing_support::SeenLines lines;
    auto r = request("read a.txt");
    r.line_observer = std::make_shared<const std::function<void(std::string_view, std::string_view)>>(
        [&](std::string_view s, std::string_view l) { lines.add(s, l); });
    auto out = run_engine_agent(r);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->output, "The file says hello");
    const auto notes = lines.of("stdout");
    EXPECT_NE(std::find(notes.begin(), notes.end(), "\U0001F4D6 Reading a.txt"), notes.end());
    bool started = false, ended = false;
    for (const auto& e : events()) {
        if (auto* s = std::get_if<DelegateEvent::ToolStart>(&e.body)) {
            started = s->name == "read" && s->input == json{{"path", "a.txt"}};
        } else if (auto* d = std::get_if<DelegateEvent::ToolEnd>(&e.body)) {
            ended = d->name == "read" && d->ok;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended);
}

TEST_F(RealEngine, ExtensionDialogs) {
    brind::testing::put_file(dir_.path() / "agent/extensions/dialogs.js",
                             "export default function (pi) {\n"
                             "  pi.on('agent_start', async (_e, ctx) => {\n"
                             "    const pick = await ctx.ui.select('Pick one', ['alpha', 'beta']);\n"
                             "    const ok = await ctx.ui.confirm('Sure?', 'Go on?', { timeout: 200 });\n"
                             "    ctx.ui.notify(`picked ${pick} confirmed ${ok}`, 'info');\n"
                             "  });\n"
                             "}\n");
    server_.on_request([](const brind::testing::WireRequest&) { return text_reply(" "); });
    std::mutex shown_mutex;
    std::vector<json> shown;
    auto r = request("ask me");
    r.session_id = "chat-1";
    r.emit = [&](const std::string&, const json& payload) {
        std::lock_guard lock(shown_mutex);
        shown.push_back(payload);
        if (payload["method"] == "select")
            std::thread([id = payload["id"].get<std::string>()] {
                (void)agent::dialog_answers().deliver(id, agent::UiDialogAnswer{"beta", {}, {}});
            }).detach();
    };
    auto out = run_engine_agent(r);
    ASSERT_TRUE(out) << out.error().message();
    std::lock_guard lock(shown_mutex);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]["options"], json({"alpha", "beta"}));
    EXPECT_EQ(shown[0]["sessionId"], "chat-1");
    EXPECT_EQ(shown[1]["method"], "confirm");
    EXPECT_EQ(shown[1]["timeoutMs"], 200);
    EXPECT_NE(out->output.find("\u00B7 picked beta confirmed false"), std::string::npos) << out->output;
}

TEST_F(RealEngine, StopMidRun) {
    server_.on_request([](const brind::testing::WireRequest&) {
        WireReply r = text_reply("never");
        r.never_answer = true;
        return r;
    });
    auto r = request("wait forever");
    std::thread stopper([&] {
        if (server_.wait_for_requests(1)) r.stop->raise();
    });
    auto out = run_engine_agent(r);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cancelled");
    // No process the engine started is left: none works in the run's folder any more.
    EXPECT_TRUE(brind::testing::eventually(
        [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator("/proc", ec)) {
                std::error_code link_ec;
                const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
                if (link_ec || cwd != work()) continue;
                if (bridge::testing_groups::proc_state(std::stoi(entry.path().filename())) != 'Z') return false;
            }
            return true;
        },
        std::chrono::seconds(20)));
}

// The real Command Code program offline, installed from the lock file the program carries:
// it must print its version (a dependency that floated away stops it before anything else),
// and a run ends with one of the failure classes, as it cannot reach its service.
TEST_F(RealEngine, CommandCodeStartsOnce) {
    const fs::path helper = fs::path(BRIND_ENGINE_NPM) / "node_modules/.bin/command-code";
    if (!fs::exists(helper)) GTEST_SKIP() << "tests/engine/npm is not installed (scripts/setup runs npm ci there)";
    process::SpawnOptions probe;
    probe.argv = {helper.string(), "--version"};
    auto probed = process::run(probe, std::chrono::seconds(60), nullptr);
    ASSERT_TRUE(probed) << probed.error().long_form();
    ASSERT_TRUE(probed->status.success()) << "the pinned helper cannot start: " << probed->err.substr(0, 600);
    EXPECT_EQ(probed->out, "1.64.0\n");
    env_.set("BRINDLEMARSH_CMDCODE_PATH", helper.c_str());
    HelperRequest r{.prompt = "say hi",
                    .model = std::nullopt,
                    .key = "offline-key",
                    .folder = work(),
                    .cancel = runtime::make_cancel_token(),
                    .stderr_observer = nullptr,
                    .event_observer = {}};
    // Offline it tries its service for longer than a test may last: a run cut at its limit
    // also shows that it started and was bounded.
    auto out = run_command_code_helper(r, HelperOptions{.limit = std::chrono::seconds(15)});
    if (!out) {
        EXPECT_EQ(out.error().message, "the helper timed out after 15s");
        return;
    }
    EXPECT_FALSE(out->success) << "offline, the run cannot succeed";
    EXPECT_NE(out->output.find("the helper"), std::string::npos) << out->output;
}

}  // namespace
}  // namespace brind::engine
