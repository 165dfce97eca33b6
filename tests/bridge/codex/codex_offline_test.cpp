// The real Codex program from tests/bridge/npm, offline: run by the CTest entry
// bridge.codex_offline inside a network namespace of its own with only the loopback interface
// up, as an app server beside the scripted model it is pointed at: a scratch CODEX_HOME whose
// config.toml names a custom provider on the Responses wire, with a dummy key.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "agent/events/event_emitter.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/codex/codex_driver.hpp"
#include "bridge/codex/codex_probe.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/session/session_records.hpp"
#include "bridge/claude_line_pump.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scripted_model.hpp"
#include "fixtures/temp_dir.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/offline_chats.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "bridge/session/helper_server.hpp"
#include "bridge/session/preview_tools.hpp"
#include "pane/view/pane_state.hpp"
#include "state/paths.hpp"

namespace brind::bridge::codex_offline_tests {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_codex_dummy_key = "sk-codex-dummy-offline-key-7c2e";
constexpr const char* k_openai_dummy_key = "sk-openai-dummy-kept-from-shells-5d1a";

// The text of every assistant chunk among `outputs` from `from` on.
std::string codex_chunks(const DriverOutputs& outputs, std::size_t from = 0) {
    std::string text;
    for (std::size_t i = from; i < outputs.size(); ++i)
        if (const auto* e = std::get_if<agent::AgentEvent>(&outputs[i]))
            if (const auto* c = std::get_if<agent::AgentEvent::AssistantChunk>(&e->body)) text += c->text;
    return text;
}

const std::string k_codex_slow_text = "This reply streams slowly so that the stop arrives in the middle of it, "
                                      "piece after piece after piece after piece after piece after piece.";

class CodexOffline : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("BRIND_OFFLINE_NAMESPACE"))
            GTEST_SKIP() << "runs through the CTest entry bridge.codex_offline, inside a network namespace";
        if (!fs::exists(bin_ / "codex") || !fs::exists(bin_ / "node"))
            GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
        fs::create_directories(home());
        fs::create_directories(project());
        env_.set("HOME", home().c_str());
    }
    fs::path home() const { return dir_.path() / "home"; }
    fs::path project() const { return dir_.path() / "project"; }

    // A CODEX_HOME of its own for the model at `base_url`: a custom provider on the Responses
    // wire whose key variable holds the dummy key, and the plan tool on.
    fs::path codex_home(const std::string& base_url, const std::string& name = "codex-home") const {
        const fs::path folder = dir_.path() / name;
        fs::create_directories(folder);
        std::ofstream(folder / "config.toml") << "model = \"scripted-model\"\n"
                                                 "model_provider = \"scripted\"\n"
                                                 "[model_providers.scripted]\n"
                                                 "name = \"Scripted\"\n"
                                                 "base_url = \""
                                              << base_url
                                              << "/v1\"\n"
                                                 "env_key = \"SCRIPTED_API_KEY\"\n"
                                                 "wire_api = \"responses\"\n"
                                                 "[tools.update_plan]\n"
                                                 "enabled = true\n";
        return folder;
    }
    EnvPairs child_env(const std::string& base_url, const std::string& name = "codex-home") const {
        return {{"HOME", home().string()},
                {"CODEX_HOME", codex_home(base_url, name).string()},
                {"PATH", bin_.string() + ":/usr/bin:/bin"},
                {"SCRIPTED_API_KEY", k_codex_dummy_key}};
    }

    const fs::path bin_ = fs::path(BRIND_BRIDGE_NPM) / "node_modules/.bin";
    testing::TempDir dir_;
    testing::ScopedEnv env_;
};

TEST_F(CodexOffline, ProbeOfTheRealProgram) {
    brind::testing::ScriptedModel model({}, (dir_.path() / "model.log").string());
    ProbeRequest r;
    r.program = (bin_ / "codex").string();
    r.cwd = project().string();
    r.env = child_env(model.base_url());
    r.include_usage = true;
    auto report = probe_codex({"app-server"}, r);
    ASSERT_TRUE(report) << report.error().message();
    // On a key of a custom provider there is no account to read, and none is needed.
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->version, "0.177.3");
    EXPECT_FALSE(report->models.empty());
    for (const auto& m : report->models) {
        EXPECT_FALSE(m.value.empty());
        EXPECT_FALSE(m.label.empty());
    }
    ASSERT_TRUE(report->usage_limits);
    ASSERT_TRUE(report->usage_limits->unavailable);
    EXPECT_EQ(report->usage_limits->unavailable->reason, "probeFailed");
    std::printf("offline probe: %s, label %s, version %s, %zu models, first %s, limits %s\n",
                report->auth_status.c_str(), report->auth_label.value_or("-").c_str(),
                report->version.value_or("-").c_str(), report->models.size(),
                report->models.empty() ? "-" : report->models[0].value.c_str(),
                report->usage_limits->unavailable->reason.c_str());
}

// The driver on the real program, read as a session reads it: an interrupt asked before the
// turn's id is known goes out once, when the id arrives, and the stopped turn ends.
TEST_F(CodexOffline, InterruptBeforeTheTurnIdIsSentOnce) {
    using nlohmann::json;
    brind::testing::ScriptedModel model(
        brind::testing::read_model_script(json{{"replies",
                                                {{{"text", "Hello from the scripted model, streamed in pieces."}},
                                                 {{"text", k_codex_slow_text}, {"pause_ms", 400}}}}}),
        (dir_.path() / "model.log").string());
    CodexDriver driver("chat-1", {"app-server"});
    std::vector<std::string> args = {(dir_.path() / "tap.jsonl").string(), (bin_ / "codex").string()};
    for (auto& a : driver.launch_args(std::nullopt, Mode::ask, {})) args.push_back(std::move(a));
    process::SpawnOptions options = scrub_agent_env(BRIND_LINE_TAP, args);
    for (auto& pair : child_env(model.base_url())) options.env_set.push_back(std::move(pair));
    options.cwd = project().string();
    options.in = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message();
    const int group = (*child)->pid();
    rig::LinePump pump(driver, std::move(*child));
    const SetupBatch opening =
        pump.with_driver([&](ProtocolDriver& d) { return d.open(project().string(), std::nullopt, Mode::ask, {}); });
    for (const auto& line : opening.messages) pump.send(line);
    ASSERT_TRUE(pump.wait_for([&](const DriverOutputs& o) {
        for (const auto& x : o)
            if (const auto* a = std::get_if<Acknowledged>(&x); a && a->id == opening.await_ids.at(0)) return true;
        return false;
    })) << "the thread did not open";
    const auto turns_done = [&](std::size_t n) {
        return pump.wait_for([n](const DriverOutputs& o) { return rig::count_turn_done(o) >= n; });
    };

    for (const auto& line : pump.with_driver([](ProtocolDriver& d) { return d.prompt("Say hello.", {}); })) pump.send(line);
    ASSERT_TRUE(turns_done(1));
    EXPECT_EQ(codex_chunks(pump.outputs()), "Hello from the scripted model, streamed in pieces.");
    EXPECT_TRUE(pump.with_driver([](ProtocolDriver& d) { return d.session_id(); }).has_value());

    // The prompt and the stop in one go, before any line of the new turn was read.
    const std::size_t mark = pump.outputs().size();
    const bool nothing_yet = pump.with_driver([&](ProtocolDriver& d) {
        for (const auto& line : d.prompt("Talk slowly.", {})) pump.send(line);
        return d.interrupt().empty();
    });
    EXPECT_TRUE(nothing_yet);
    ASSERT_TRUE(turns_done(2)) << "the stopped turn did not end";
    EXPECT_NE(codex_chunks(pump.outputs(), mark), k_codex_slow_text);
    pump.end_child();
    std::size_t interrupts = 0;
    std::ifstream tap(dir_.path() / "tap.jsonl");
    for (std::string line; std::getline(tap, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (!entry.is_object() || entry.value("dir", "") != "in") continue;
        interrupts += json::parse(entry.value("text", ""), nullptr, false).value("method", "") == "turn/interrupt";
    }
    EXPECT_EQ(interrupts, 1u);
    // The kill reaches the tap's program at once, but the program ends in its own time.
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); }, std::chrono::seconds(20)));
    // To record anew: BRIND_CODEX_TAP_COPY=FILE keeps the program's lines.
    if (const char* copy = std::getenv("BRIND_CODEX_TAP_COPY"))
        fs::copy_file(dir_.path() / "tap.jsonl", copy, fs::copy_options::overwrite_existing);
}

// Chats of the real program through the page's commands, as the window runs them.
class CodexOfflineChats : public CodexOffline, protected rig::OfflineChats {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        CodexOffline::SetUp();
        if (IsSkipped()) return;
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str());
        start_chats(dir_.path(), bin_ / "codex");
    }
    void TearDown() override { stop_chats(); }

    // One instance a model: the instance "codex-{i}" talks to models[i], with a home of its own.
    void use_models(const std::vector<const brind::testing::ScriptedModel*>& models) {
        std::vector<EnvPairs> envs;
        for (std::size_t i = 0; i < models.size(); ++i)
            envs.push_back(child_env(models[i]->base_url(), "codex-home-" + std::to_string(i)));
        use_instances("codex", envs);
    }

    json run_args(const std::string& chat, const std::string& prompt, int instance = 0, const char* mode = "ask") const {
        return json{{"sessionId", chat}, {"agent", "codex-" + std::to_string(instance)}, {"prompt", prompt},
                    {"cwd", project().string()}, {"mode", mode}};
    }
    // The answer the session wrote to the program's request `id`; null when none.
    json answer_to(int group, const json& id) const {
        for (const auto& [dir, m] : tapped(group))
            if (dir == "in" && m.contains("id") && m["id"] == id && !m.contains("method")) return m;
        return nullptr;
    }
    json request_of(int group, std::string_view method) const {
        for (const auto& [dir, m] : tapped(group))
            if (dir == "out" && m.contains("id") && m.value("method", "") == method) return m;
        return nullptr;
    }
};

nlohmann::json codex_command_reply(const char* text) {
    return {{"text", text}, {"tool", {{"name", "exec_command"}, {"arguments", {{"cmd", "touch made-by-model.txt"}}}}}};
}

TEST_F(CodexOfflineChats, TurnsOfARealChatThroughTheSessionLayer) {
    brind::testing::ScriptedModel model(
        brind::testing::read_model_script(json::parse(R"({"replies":[
            {"text":"Hello from the scripted model, streamed in pieces."},
            {"text":"I will make the file.","tool":{"name":"exec_command","arguments":{"cmd":"touch made-by-model.txt"}}},
            {"text":"Understood, I left it."},
            {"text":"Planning.","tool":{"name":"update_plan","arguments":{"plan":[
                {"step":"Look around","status":"completed"},{"step":"Fix it","status":"in_progress"}]}}},
            {"text":"Plan made."},
            {"text":"This reply streams slowly so that the stop arrives in the middle of it, piece after piece after piece after piece after piece after piece.","pause_ms":400}]})")),
        (dir_.path() / "model.log").string());
    use_models({&model});
    const std::string chat = "chat-real";

    // Streamed text is shown once; usage and the context window arrive.
    auto first = call("bridge_run", run_args(chat, "Say hello."));
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(streamed_text(events_of(chat)), "Hello from the scripted model, streamed in pieces.");
    EXPECT_EQ(of_kind(events_of(chat), "completed").at(0)["summary"], "Hello from the scripted model, streamed in pieces.");
    const auto usage = of_kind(events_of(chat), "call_usage");
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage[0]["output"], 7);
    ASSERT_FALSE(of_kind(events_of(chat), "context_tokens").empty());
    EXPECT_EQ(of_kind(events_of(chat), "context_tokens")[0]["tokens"], 19);
    EXPECT_FALSE(windows().empty()) << "no context window";
    const int group = child_group(chat);
    ASSERT_GT(group, 0);

    // The model runs a command: the program asks, the page sees a confirm, no goes back as
    // "decline" under the program's own id, and the file is not made.
    std::size_t mark = events_of(chat).size();
    auto second = run_async(run_args(chat, "Make the file."));
    ASSERT_TRUE(testing::eventually([&] { return !of_kind(events_of(chat), "confirm", mark).empty(); }))
        << "no confirm event";
    const json ask = of_kind(events_of(chat), "confirm", mark)[0];
    EXPECT_EQ(ask["tool"], "Bash");
    EXPECT_EQ(ask["title"], "Run a command");
    EXPECT_NE(ask["target"].get<std::string>().find("touch made-by-model.txt"), std::string::npos) << ask.dump();
    const json asked = request_of(group, "item/commandExecution/requestApproval");
    ASSERT_FALSE(asked.is_null()) << "the program did not ask";
    EXPECT_EQ(call("bridge_answer", {{"requestId", ask["id"]}, {"allow", false}}).value, true);
    ASSERT_TRUE(second.get().ok);
    EXPECT_FALSE(fs::exists(project() / "made-by-model.txt"));
    EXPECT_EQ(answer_to(group, asked["id"])["result"], json({{"decision", "decline"}}));
    EXPECT_NE(streamed_text(events_of(chat), mark).find("Understood, I left it."), std::string::npos);
    const auto results = of_kind(events_of(chat), "tool_result", mark);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["ok"], false);
    EXPECT_EQ(results[0]["summary"], "Not allowed.");

    // A plan update shows as one update_plan call.
    mark = events_of(chat).size();
    ASSERT_TRUE(call("bridge_run", run_args(chat, "Plan it.")).ok);
    const auto plans = of_kind(events_of(chat), "tool_call", mark);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]["name"], "update_plan");
    EXPECT_EQ(plans[0]["arguments"], json::parse(R"({"items":[{"status":"completed","text":"Look around"},
                                                              {"status":"in_progress","text":"Fix it"}]})"));
    EXPECT_EQ(child_group(chat), group) << "the same child carries on";

    // A stop in the middle of the stream ends the turn; once the chat is closed no process of
    // the child's group is left.
    mark = events_of(chat).size();
    auto slow = run_async(run_args(chat, "Talk slowly."));
    ASSERT_TRUE(testing::eventually([&] { return !streamed_text(events_of(chat), mark).empty(); }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", chat}}).ok);
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stopped turn did not end";
    EXPECT_TRUE(slow.get().ok);
    EXPECT_NE(streamed_text(events_of(chat), mark), k_codex_slow_text);
    bool interrupted = false;
    for (const auto& [dir, m] : tapped(group)) interrupted = interrupted || (dir == "in" && m.value("method", "") == "turn/interrupt");
    EXPECT_TRUE(interrupted);

    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

TEST_F(CodexOfflineChats, FullModeAcceptsForTheSessionWithoutAsking) {
    brind::testing::ScriptedModel model(
        brind::testing::read_model_script(json{{"replies", {codex_command_reply("Making it."), {{"text", "Made it."}}}}}),
        (dir_.path() / "model.log").string());
    // A provider key of the user's beside the instance's own: the program may read it, its
    // shells may not.
    EnvPairs env = child_env(model.base_url(), "codex-home-0");
    env.emplace_back("OPENAI_API_KEY", k_openai_dummy_key);
    use_instances("codex", {env});
    const std::string chat = "chat-full";
    auto run = call("bridge_run", run_args(chat, "Make the file.", 0, "full"));
    ASSERT_TRUE(run.ok) << run.value.dump();
    EXPECT_TRUE(of_kind(events_of(chat), "confirm").empty());
    const int group = child_group(chat);
    // In full mode the program runs without a sandbox and may not ask at all; when it asks,
    // the answer is the session-wide yes.
    const json asked = request_of(group, "item/commandExecution/requestApproval");
    if (!asked.is_null()) EXPECT_EQ(answer_to(group, asked["id"])["result"], json({{"decision", "acceptForSession"}}));
    EXPECT_TRUE(fs::exists(project() / "made-by-model.txt"));
    EXPECT_NE(streamed_text(events_of(chat)).find("Made it."), std::string::npos);
    // The program writes the environment its shells get into files of its home that others
    // may read: neither the key nor the helper server's token is among it.
    const auto token = helper_token_for(chat);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    int snapshots = 0;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "codex-home-0", ec)) {
        if (!entry.is_regular_file() || entry.path().parent_path().filename() != "shell_snapshots") continue;
        ++snapshots;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text.find(k_openai_dummy_key), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(std::string(k_helper_token_env)), std::string::npos) << entry.path();
        if (token) EXPECT_EQ(text.find(*token), std::string::npos) << entry.path();
    }
    EXPECT_GT(snapshots, 0) << "the program wrote no shell snapshot: the check above saw nothing";
}

TEST_F(CodexOfflineChats, TwoChatsAtOnceKeepTheirOwnEvents) {
    brind::testing::ScriptedModel model_a(
        brind::testing::read_model_script(json{{"replies", {{{"text", "Alpha answers here."}, {"pause_ms", 50}}}}}),
        (dir_.path() / "model-a.log").string());
    brind::testing::ScriptedModel model_b(
        brind::testing::read_model_script(json{{"replies", {{{"text", "Bravo answers here."}, {"pause_ms", 50}}}}}),
        (dir_.path() / "model-b.log").string());
    use_models({&model_a, &model_b});
    auto a = run_async(run_args("chat-a", "Who are you?", 0));
    auto b = run_async(run_args("chat-b", "Who are you?", 1));
    ASSERT_TRUE(a.get().ok);
    ASSERT_TRUE(b.get().ok);
    EXPECT_EQ(streamed_text(events_of("chat-a")), "Alpha answers here.");
    EXPECT_EQ(streamed_text(events_of("chat-b")), "Bravo answers here.");
    EXPECT_EQ(of_kind(events_of("chat-a"), "completed").size(), 1u);
    EXPECT_EQ(of_kind(events_of("chat-b"), "completed").size(), 1u);
    for (const auto& session : event_chats()) EXPECT_TRUE(session == "chat-a" || session == "chat-b") << session;
    const int groups[] = {child_group("chat-a"), child_group("chat-b")};
    EXPECT_NE(groups[0], groups[1]);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-a"}}).ok);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-b"}}).ok);
    for (int group : groups) EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

// The real program is handed the helper server at its session start: its model's call of
// open_preview reaches the server for the chat, while no command line holds the chat's token.
// Under Ask (and Auto) the program asks first (an MCP elicitation marked as a tool-call
// approval): the page gets a confirm, and yes lets the call through.
TEST_F(CodexOfflineChats, TheHelperServersToolReachesTheServerFromTheRealProgram) {
    const std::string page = "http://127.0.0.1:9/preview";
    for (const char* mode : {"full", "ask"}) {
        SCOPED_TRACE(mode);
        brind::testing::ScriptedModel model(
            brind::testing::read_model_script(json{{"replies",
                                                    {{{"text", "I will open it."},
                                                      {"tool", {{"name", "open_preview"}, {"namespace", "mcp__brindlemarsh"}, {"arguments", {{"url", page}}}}}},
                                                     {{"text", "It is open."}}}}}),
            (dir_.path() / "model.log").string());
        use_models({&model});
        const std::string chat = std::string("chat-helper-") + mode;
        auto turn = run_async(run_args(chat, "Show me the page.", 0, mode));
        const auto seen = watch_helper_calls(chat, turn);
        if (seen.opened.empty()) {
            // What the model was offered under the helper's name, to tell a missing server from
            // another tool name.
            std::ifstream in(dir_.path() / "model.log");
            const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto at = log.find("open_preview");
            ADD_FAILURE() << "the program's tool call never reached the helper server; the model saw: "
                          << (at == std::string::npos ? std::string("no open_preview") : log.substr(at > 200 ? at - 200 : 0, 400));
        } else {
            EXPECT_EQ(seen.opened[0], (json{{"sessionId", chat}, {"url", page}}));
        }
        const auto outcome = turn.get();
        EXPECT_TRUE(outcome.ok) << outcome.value.dump();
        EXPECT_EQ(seen.token_seen, std::vector<std::string>{});
        const auto confirms = of_kind(events_of(chat), "confirm");
        const int group = child_group(chat);
        const json asked = request_of(group, "mcpServer/elicitation/request");
        // To record anew: BRIND_CODEX_TAP_COPY=FILE keeps the program's lines (one file a mode).
        if (const char* copy = std::getenv("BRIND_CODEX_TAP_COPY"))
            fs::copy_file(taps() / ("tap-" + std::to_string(group) + ".jsonl"), std::string(copy) + "." + mode,
                          fs::copy_options::overwrite_existing);
        if (std::string_view(mode) == "full") {
            EXPECT_TRUE(confirms.empty());
        } else {
            ASSERT_EQ(confirms.size(), 1u) << json(events_of(chat)).dump();
            EXPECT_EQ(confirms[0]["title"], "Use mcp__brindlemarsh__open_preview") << confirms[0].dump();
            ASSERT_FALSE(asked.is_null()) << "the program did not ask";
            EXPECT_EQ(answer_to(group, asked["id"])["result"]["action"], "accept");
        }
        ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    }
}

}  // namespace
}  // namespace brind::bridge::codex_offline_tests
