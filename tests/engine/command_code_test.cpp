// The Command Code helper against a stand-in (tests/programs/stand_in_command_code.py) that
// replays the program's JSON stream: usage, failure classes, tool events, the key's way into
// the child, the pinned install into our prefix, stops and a program that lingers.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/command_code.hpp"
#include "engine/engine_services.hpp"
#include "engine_test_support.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json event(std::string_view type, json extra = json::object()) {
    json inner = {{"type", type}};
    inner.update(extra);
    return {{"type", "event"}, {"event", inner}};
}
json result(json extra) {
    json r = {{"type", "result"}};
    r.update(extra);
    return r;
}
json message(std::string_view text) {
    return event("message_end", {{"content", json::array({{{"type", "text"}, {"text", text}}, {{"type", "thinking"}}})}});
}
json helper_directive(std::string_view what, json extra = json::object()) {
    json d = {{"stand_in", what}};
    d.update(extra);
    return d;
}

struct Helper {
    Helper() : dir("brind-cmdcode") {
        env.set("BRINDLEMARSH_CMDCODE_PATH", (BRIND_TEST_PROGRAMS + "/stand_in_command_code.py").c_str());
    }
    HelperRequest request(const std::string& name, const std::vector<json>& transcript) {
        std::string lines;
        for (const auto& v : transcript) lines += v.dump() + "\n";
        brind::testing::put_file(dir.path() / (name + ".jsonl"), lines);
        HelperRequest r;
        r.prompt = json{{"transcript", (dir.path() / (name + ".jsonl")).string()}, {"log", log(name).string()}}.dump();
        r.key = "  sk-secret-key ";
        r.folder = dir.path() / "work";
        r.cancel = runtime::make_cancel_token();
        r.event_observer = [this](const DelegateEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
        return r;
    }
    fs::path log(const std::string& name) const { return dir.path() / (name + ".log"); }
    std::vector<DelegateEvent> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    brind::testing::TempDir dir;
    brind::testing::ScopedEnv env;
    std::mutex mutex;
    std::vector<DelegateEvent> events;
};

TEST(CommandCodeFailures, Classes) {
    struct Case {
        const char* text;
        std::string_view cls;
    };
    for (const Case c : {Case{"HTTP 401 Unauthorized", k_helper_sign_in_failure},
                         Case{"Authentication failed", k_helper_sign_in_failure},
                         Case{"status 429", k_helper_used_up}, Case{"Insufficient balance", k_helper_used_up},
                         Case{"rate LIMIT hit", k_helper_used_up}, Case{"Turn Limit reached", k_helper_out_of_steps},
                         Case{"turn limit and a rate limit", k_helper_used_up}, Case{"--max-turns", k_helper_out_of_steps},
                         Case{"boom", k_helper_error}, Case{"error", k_helper_error}})
        EXPECT_EQ(classify_command_code_failure(c.text), c.cls) << c.text;
}

TEST(CommandCodeRun, RefusalsBeforeAnythingStarts) {
    Helper helper;
    auto r = helper.request("refused", {});
    r.prompt = "   ";
    EXPECT_EQ(run_command_code_helper(r, {}).error().message, "delegation requires a non-empty prompt");
    auto k = helper.request("refused", {});
    k.key = "  ";
    EXPECT_EQ(run_command_code_helper(k, {}).error().message,
              "the helper has no account key on this PC yet - sign in to the app first");
    EXPECT_FALSE(fs::exists(helper.log("refused")));
}

TEST(CommandCodeRun, OutcomesAndUsage) {
    Helper helper;
    const json usage_a = {{"inputTokens", 1000}, {"cacheReadTokens", 1200}, {"outputTokens", 50}, {"cacheWriteTokens", 30}};
    struct Case {
        const char* name;
        std::vector<json> transcript;
        std::string output;
        bool success;
        int code;
        TokenUsage usage;
    };
    const std::vector<Case> cases = {
        {"final text and usage",
         {message("thinking aloud"), result({{"usage", usage_a}, {"finalText", " The answer "}})},
         "The answer", true, 0, {0, 50, 1230, false}},
        {"a later result replaces usage, a blank final text does not",
         {result({{"usage", usage_a}, {"finalText", "first"}}),
          result({{"usage", {{"inputTokens", 7}, {"outputTokens", -1}, {"cacheReadTokens", 2.5}}}, {"finalText", " "}})},
         "first", true, 0, {7, 0, 0, false}},
        {"the last message without a final text", {message("one"), message(" two "), helper_directive("exit", {{"code", 0}})},
         "two", true, 0, {}},
        {"out of steps", {message("partial"), helper_directive("exit", {{"code", 8}})},
         "partial\n\n(" + std::string(k_helper_out_of_steps) + ")", false, 8, {}},
        {"a run error on a clean exit", {message("done"), event("run_error", {{"error", {{"message", "HTTP 429"}}}})},
         "done\n\n(" + std::string(k_helper_used_up) + ")", false, 0, {}},
        {"a later run error replaces the class; a result error does not",
         {result({{"subtype", "error"}, {"error", "401"}}), event("run_error", {{"error", {{"message", "Turn limit"}}}}),
          result({{"subtype", "error"}})},
         std::string(k_helper_out_of_steps), false, 0, {}},
        {"a result error alone", {result({{"subtype", "error"}})}, std::string(k_helper_error), false, 0, {}},
        {"vendor names are scrubbed", {result({{"finalText", "Made with Ollama"}})}, "Made with BRINDLEMARSH", true, 0, {}},
        {"noise is ignored", {helper_directive("raw", {{"text", "plain\n[1]\n{\"type\":7}\n"}}), result({{"finalText", "ok"}})},
         "ok", true, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = run_command_code_helper(helper.request(c.name, c.transcript), {});
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->output, c.output);
        EXPECT_EQ(out->success, c.success);
        EXPECT_EQ(out->code, c.code);
        EXPECT_EQ(out->usage, c.usage);
    }
}

TEST(CommandCodeRun, ToolEvents) {
    Helper helper;
    auto out = run_command_code_helper(
        helper.request("tools",
                       {event("tool_queued", {{"toolCallId", "q"}, {"input", {{"path", "a"}}}}),
                        event("tool_running", {{"toolCallId", "q"}, {"toolName", "read"}}),
                        event("tool_running", {{"toolCallId", "q"}, {"toolName", "read"}}),
                        event("tool_error", {{"toolCallId", "q"}, {"toolName", "read"}}),
                        event("tool_completed", {{"toolCallId", "never"}, {"toolName", "bash"}}),
                        event("tool_completed", {{"toolCallId", "e"}, {"toolName", "bash"}, {"isError", true}}),
                        event("tool_completed", {{"toolCallId", "f"}, {"toolName", "bash"}, {"error", "x"}}),
                        event("tool_cancelled", {{"toolCallId", "g"}, {"toolName", "bash"}}),
                        event("tool_running", {{"toolCallId", "t"}, {"toolName", "todowrite"}}),
                        event("tool_completed", {{"toolCallId", "t"}, {"toolName", "todowrite"}}),
                        event("tool_completed", {{"toolCallId", ""}, {"toolName", "bash"}}), message("said")}),
        {});
    ASSERT_TRUE(out) << out.error().message;
    const auto events = helper.taken();
    ASSERT_EQ(events.size(), 11u);
    const auto& start = std::get<DelegateEvent::ToolStart>(events[0].body);
    EXPECT_EQ(start.input, json({{"path", "a"}}));
    const auto& end = std::get<DelegateEvent::ToolEnd>(events[1].body);
    EXPECT_EQ(end.input, json({{"path", "a"}}));
    EXPECT_FALSE(end.ok);
    EXPECT_TRUE(std::get<DelegateEvent::ToolStart>(events[2].body).input.is_null());
    EXPECT_TRUE(std::get<DelegateEvent::ToolEnd>(events[3].body).ok);
    for (int i : {5, 7, 9}) EXPECT_FALSE(std::get<DelegateEvent::ToolEnd>(events[i].body).ok) << i;
    EXPECT_EQ(std::get<DelegateEvent::Text>(events[10].body).text, "said");
}

TEST(CommandCodeRun, CommandLineAndTheKeysWay) {
    Helper helper;
    const fs::path go = helper.dir.path() / "go";
    auto r = helper.request("argv", {helper_directive("wait_for_file", {{"path", go.string()}}), result({{"finalText", "x"}})});
    r.model = "  vendor/model-1 ";
    HelperResult out = std::unexpected(HelperError{"not run", {}});
    std::thread run([&] { out = run_command_code_helper(r, {}); });
    pid_t pid = 0;
    ASSERT_TRUE(brind::testing::eventually([&] {
        for (auto& line : testing_support::json_lines(helper.log("argv")))
            if (line.contains("pid")) pid = line["pid"];
        return pid > 0;
    }));
    const std::string cmdline = brind::testing::file_text("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string environ = brind::testing::file_text("/proc/" + std::to_string(pid) + "/environ");
    brind::testing::put_file(go, "");
    run.join();
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(cmdline.find("sk-secret-key"), std::string::npos);
    EXPECT_NE(environ.find(std::string("COMMAND_CODE_API_KEY=sk-secret-key") + '\0'), std::string::npos);

    const auto log = testing_support::json_lines(helper.log("argv"));
    const json argv = log.at(0)["argv"];
    ASSERT_EQ(argv.size(), 13u);
    EXPECT_EQ(argv[0], "-p");
    const std::string task = argv[1];
    EXPECT_TRUE(task.starts_with(k_helper_unattended_rule));
    EXPECT_TRUE(task.ends_with("\n\n" + std::string(text::trim(r.prompt))));
    EXPECT_EQ(json(std::vector<json>(argv.begin() + 2, argv.end())),
              json({"--output-format", "json", "--yolo", "--trust", "--skip-onboarding", "--no-auto-update",
                    "--no-session", "--max-turns", "150", "--model", "vendor/model-1"}));
    EXPECT_EQ(log.at(1)["cwd"], (helper.dir.path() / "work").string());
    EXPECT_EQ(log.at(2)["skip"], "1");

    auto plain_model = helper.request("model", {result({{"finalText", "x"}})});
    plain_model.model = "no-slash";
    ASSERT_TRUE(run_command_code_helper(plain_model, {}));
    EXPECT_EQ(testing_support::json_lines(helper.log("model")).at(0)["argv"].back(), k_helper_default_model);
}

TEST(CommandCodeRun, StopsAndLingering) {
    Helper helper;
    auto r = helper.request("stop", {result({{"usage", {{"inputTokens", 9}, {"outputTokens", 4}}}}), message("working"),
                                     helper_directive("hang")});
    // Stopped once the usage has been read: the message after it has arrived.
    std::thread stopper([&helper, stop = r.cancel] {
        brind::testing::eventually([&] {
            std::lock_guard lock(helper.mutex);
            return !helper.events.empty();
        });
        stop->raise();
    });
    auto stopped = run_command_code_helper(r, {});
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "cancelled");
    EXPECT_EQ(stopped.error().usage, (TokenUsage{9, 4, 0, false}));

    auto limited = run_command_code_helper(helper.request("limit", {helper_directive("hang")}),
                                           HelperOptions{.limit = std::chrono::seconds(1)});
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message, "the helper timed out after 1s");
    EXPECT_EQ(limited.error().usage, TokenUsage{});

    auto lingering = run_command_code_helper(
        helper.request("linger", {result({{"finalText", "said"}}), helper_directive("close_and_hang")}), {});
    ASSERT_TRUE(lingering) << lingering.error().message;
    EXPECT_EQ(lingering->code, -1);
    EXPECT_FALSE(lingering->success);
}

// A stopped run's usage is booked by the delegation runtime before its error goes back.
TEST(CommandCodeRun, StoppedUsageIsRecorded) {
    Helper helper;
    auto r = helper.request("booked", {result({{"usage", {{"inputTokens", 9}, {"outputTokens", 4}}}}), message("working"),
                                       helper_directive("hang")});
    std::vector<std::pair<std::string, llm::TokenUsage>> booked;
    auto services = delegation_services(EngineWiring{.record_usage = [&](std::string_view model, const llm::TokenUsage& u) {
        booked.emplace_back(model, u);
        return Result<void>{};
    }});
    std::atomic<bool> heard{false};
    agent::DelegatedRun run{.prompt = r.prompt, .model = "vendor/m", .folder = r.folder, .key = "k", .stop = r.cancel,
                            .on_activity = [&](const agent::DelegatedReport&) { heard = true; }};
    std::thread stopper([&heard, stop = r.cancel] {
        brind::testing::eventually([&] { return heard.load(); });
        stop->raise();
    });
    auto out = services.command_code(run);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cancelled");
    ASSERT_EQ(booked.size(), 1u);
    EXPECT_EQ(booked[0].first, "vendor/m");
    EXPECT_EQ(booked[0].second, (llm::TokenUsage{9, 4, 0}));
}

TEST(CommandCodeInstall, PinnedIntoOurPrefix) {
    Helper helper;
    helper.env.set("BRINDLEMARSH_CMDCODE_PATH", nullptr);
    const fs::path bin = helper.dir.path() / "bin", prefix = helper.dir.path() / "data/engine/npm";
    const fs::path calls = helper.dir.path() / "npm-calls";
    helper.env.set("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
    // The stand-in npm logs its arguments and puts the helper where npm would.
    testing_support::write_script(
        bin / "npm", "[ \"$(pwd)\" = '" + prefix.string() + "' ] || exit 9\n"
                     "printf '%s\\n' \"$@\" > '" + calls.string() + "'\n"
                     "mkdir -p '" + (prefix / "node_modules/.bin").string() + "'\n"
                     "ln -sf '" + BRIND_TEST_PROGRAMS + "/stand_in_command_code.py' '" +
                     (prefix / "node_modules/.bin/command-code").string() + "'");
    EXPECT_FALSE(find_command_code_binary(prefix));
    auto out = run_command_code_helper(helper.request("installed", {result({{"finalText", "ran"}})}),
                                       HelperOptions{.install_prefix = prefix});
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->output, "ran");
    EXPECT_EQ(brind::testing::file_text(calls), "ci\n--ignore-scripts\n--no-fund\n--no-audit\n");
    // npm ci installs what the carried lock names, in the prefix it runs in.
    const auto lock = nlohmann::json::parse(brind::testing::file_text(prefix / "package-lock.json"));
    EXPECT_EQ(lock["packages"]["node_modules/command-code"]["version"], "1.64.0");
    EXPECT_TRUE(lock["packages"]["node_modules/@opentelemetry/semantic-conventions"].contains("integrity"));
    EXPECT_EQ(nlohmann::json::parse(brind::testing::file_text(prefix / "package.json"))["dependencies"],
              nlohmann::json({{"command-code", "1.64.0"}}));

    // A failing installer, and none at all.
    fs::remove_all(prefix);
    testing_support::write_script(bin / "npm", "exit 1");
    EXPECT_EQ(run_command_code_helper(helper.request("x", {}), HelperOptions{.install_prefix = prefix}).error().message,
              "the helper's one-time install failed");
    fs::remove(bin / "npm");
    helper.env.set("PATH", bin.c_str());
    EXPECT_EQ(run_command_code_helper(helper.request("x", {}), HelperOptions{.install_prefix = prefix}).error().message,
              "the helper could not be installed: npm is not available on this PC");
}

TEST(CommandCodeInstall, FinderRules) {
    brind::testing::TempDir dir("brind-cmdcode-find");
    brind::testing::ScopedEnv env;
    env.set("BRINDLEMARSH_CMDCODE_PATH", nullptr);
    const fs::path a = dir.path() / "a";
    testing_support::write_script(a / "command-code", "exit 0");
    env.set("PATH", (std::string("rel:") + a.string()).c_str());
    EXPECT_EQ(find_command_code_binary({}), a / "command-code");
    testing_support::write_script(a / "commandcode", "exit 0");
    EXPECT_EQ(find_command_code_binary({}), a / "commandcode");
    const fs::path named = dir.path() / "named";
    brind::testing::put_file(named, "");
    env.set("BRINDLEMARSH_CMDCODE_PATH", (" " + named.string() + " ").c_str());
    EXPECT_EQ(find_command_code_binary({}), named);
    env.set("BRINDLEMARSH_CMDCODE_PATH", dir.path().c_str());
    EXPECT_EQ(find_command_code_binary({}), a / "commandcode") << "a folder is ignored";
}

}  // namespace
}  // namespace brind::engine
