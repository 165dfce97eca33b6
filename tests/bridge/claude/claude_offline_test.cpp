// The real Claude Code program from tests/bridge/npm, offline: run by the CTest entry
// bridge.claude_offline inside a network namespace of its own with only the loopback
// interface up, beside the scripted model it is pointed at, with a scratch home and
// configuration folder, a dummy key, and its update and telemetry switches off.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "agent/events/event_emitter.hpp"
#include "bridge/programs/agent_env.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/dispatcher.hpp"
#include "fixtures/as_test_user.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "platform/files.hpp"
#include "state/paths.hpp"
#include "bridge/claude/claude_driver.hpp"
#include "bridge/claude/claude_probe.hpp"
#include "bridge/claude_line_pump.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/offline_chats.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scripted_model.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "bridge/session/helper_server.hpp"
#include "bridge/session/preview_tools.hpp"
#include "pane/view/pane_state.hpp"

namespace brind::bridge::claude_offline_tests {
namespace {

namespace fs = std::filesystem;
using testing_groups::cmdlines_holding;

constexpr const char* k_dummy_key = "sk-ant-dummy-offline-key-5b1f";

// The last reply streams slowly so that a stop arrives in the middle of it.
const std::string k_slow_text = "This reply streams slowly so that the stop arrives in the middle of it, "
                                "piece after piece after piece after piece after piece after piece.";

// The model's replies to the four turns of a chat: a text; a Bash call and what it says once
// told no; the second model's text; the slow text.
nlohmann::json four_turns_script() {
    using nlohmann::json;
    return json{{"replies",
                 {{{"text", "Hello from the scripted model, streamed in pieces."}},
                  {{"text", "I will make the file."},
                   {"tool", {{"name", "Bash"}, {"arguments", {{"command", "touch made-by-model.txt"}, {"description", "Make a file"}}}}}},
                  {{"text", "Understood, I left it."}},
                  {{"text", "The second model speaking."}},
                  {{"text", k_slow_text}, {"pause_ms", 400}}}}};
}

// Watches every process's command line for the dummy key until `hits` is called.
class KeyWatch {
public:
    KeyWatch()
        : scan_(std::async(std::launch::async, [this] {
              std::vector<std::string> seen;
              while (running_) {
                  for (auto& hit : cmdlines_holding(k_dummy_key)) seen.push_back(std::move(hit));
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              return seen;
          })) {}
    ~KeyWatch() {
        if (scan_.valid()) hits();
    }
    std::vector<std::string> hits() {
        running_ = false;
        return scan_.get();
    }

private:
    std::atomic<bool> running_{true};
    std::future<std::vector<std::string>> scan_;
};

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
        // The scan sees a key that does stand in a command line: one of this run's own, so
        // that no other process (another run's holder) can stand beside it.
        const std::string held = std::string(k_dummy_key) + "-held-by-" + std::to_string(::getpid());
        process::SpawnOptions holder;
        holder.argv = {"sh", "-c", "sleep 20", held};
        auto child = process::spawn(holder);
        ASSERT_TRUE(child);
        // The shell forks its sleep, and until that child execs it shows the shell's command
        // line too; the one holder is what the scan sees once it has.
        EXPECT_TRUE(testing::eventually([&] { return cmdlines_holding(held).size() == 1u; }))
            << cmdlines_holding(held).size();
        process::kill_process_group(**child);
    }
    brind::testing::ScriptedModel model({}, (dir_.path() / "model.log").string());
    // While the probe runs, no process shows the key in its arguments.
    KeyWatch watch;
    auto report = probe_claude(request(model.base_url()));
    EXPECT_EQ(watch.hits(), std::vector<std::string>{});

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

// Each approval level's mode word on the real program, run as the tests' unprivileged user
// (the program refuses its permission-skipping mode to root): a release that drops or renames
// a mode word fails here. Ask and Auto ask before a command, Plan runs none, Full runs it
// unasked.
TEST_F(ClaudeOffline, EveryApprovalLevelStartsTheRealProgramAsAUser) {
    using nlohmann::json;
    const auto ids = testing::test_user_ids();
    if (!ids) GTEST_SKIP() << "the user " << testing::k_test_user << " does not exist (scripts/setup creates it)";
    struct Case {
        Mode mode;
        const char* name;
        bool asks;
        bool runs;
    };
    for (const Case& c : {Case{Mode::ask, "ask", true, false}, Case{Mode::auto_, "auto", true, false},
                          Case{Mode::plan, "plan", false, false}, Case{Mode::full, "full", false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string made = std::string("made-in-") + c.name + ".txt";
        brind::testing::ScriptedModel model(brind::testing::read_model_script(json{
            {"replies",
             {{{"text", "I will make the file."},
               // Not a plain file command: Auto's edit mode lets those (touch, mkdir) through.
               {"tool", {{"name", "Bash"},
                         {"arguments", {{"command", "python3 -c 'open(\"" + made + "\", \"w\")'"}, {"description", "Make a file"}}}}}},
              {{"text", "That is all."}},
              {{"text", "That is all."}}}}}));
        ClaudeDriver driver("chat-levels", true);
        // A user namespace inside the test's own, where the program's user is the test user's
        // id (files of ours show as its own there).
        std::vector<std::string> args = {"--user", "--map-user=" + std::to_string(ids->first),
                                         "--map-group=" + std::to_string(ids->second), "--", (bin_ / "claude").string()};
        for (auto& a : driver.launch_args(std::nullopt, c.mode, {})) args.push_back(std::move(a));
        process::SpawnOptions options = scrub_agent_env("unshare", args);
        for (auto& pair : request(model.base_url()).env) options.env_set.push_back(std::move(pair));
        options.cwd = project().string();
        options.in = process::SpawnOptions::Stdio::pipe;
        options.err = process::SpawnOptions::Stdio::null;
        auto child = process::spawn(std::move(options));
        ASSERT_TRUE(child) << child.error().message();
        rig::LinePump pump(driver, std::move(*child));
        for (const auto& line : pump.with_driver([](ProtocolDriver& d) { return d.prompt("Make the file.", {}); }))
            pump.send(line);
        bool asked = false;
        std::set<std::string> answered;
        const bool ended = pump.wait_for([&](const DriverOutputs& o) {
            for (const auto& x : o)
                if (const auto* p = std::get_if<PermissionRequest>(&x); p && answered.insert(p->request_id).second) {
                    asked = true;
                    pump.send(driver.answer(p->request_id, false, p->input));
                }
            return rig::count_turn_done(o) >= 1;
        }, std::chrono::seconds(25));
        EXPECT_TRUE(ended) << "the turn did not end: the program may refuse the mode word of " << c.name;
        EXPECT_EQ(asked, c.asks);
        EXPECT_EQ(fs::exists(project() / made), c.runs);
        pump.end_child();
    }
}

// Turns of the real program through the driver, read as a session reads them. The program's
// lines are recorded by line_tap in front of it (the log is kept beside the test's files).
TEST_F(ClaudeOffline, TurnsOfTheRealProgramThroughTheDriver) {
    using nlohmann::json;
    brind::testing::ScriptedModel model(brind::testing::read_model_script(four_turns_script()),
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
    EXPECT_NE(chunk_text(pump.outputs(), mark), k_slow_text);
    pump.end_child();
    // The group's kill takes effect a moment after it is sent.
    EXPECT_TRUE(brind::testing::eventually([&] { return group_members(group).empty(); }))
        << group_members(group).size() << " processes of the group are left";
    // To record anew: BRIND_CLAUDE_TAP_COPY=FILE keeps the program's lines.
    if (const char* copy = std::getenv("BRIND_CLAUDE_TAP_COPY"))
        fs::copy_file(dir_.path() / "tap.jsonl", copy, fs::copy_options::overwrite_existing);
}

// Chats of the real program through the page's commands, as the window runs them.
class ClaudeOfflineChats : public ClaudeOffline, protected rig::OfflineChats {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        ClaudeOffline::SetUp();
        if (IsSkipped()) return;
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str());
        start_chats(dir_.path(), bin_ / "claude");
    }
    void TearDown() override { stop_chats(); }

    // One instance a model: the instance "claude-{i}" talks to models[i].
    void use_models(const std::vector<const brind::testing::ScriptedModel*>& models) {
        std::vector<EnvPairs> envs;
        for (std::size_t i = 0; i < models.size(); ++i) envs.push_back(request(models[i]->base_url()).env);
        use_instances("claude", envs);
    }

    json run_args(const std::string& chat, const std::string& prompt, int instance = 0, json extra = {}) const {
        json args{{"sessionId", chat}, {"agent", "claude-" + std::to_string(instance)}, {"prompt", prompt},
                  {"cwd", project().string()}, {"mode", "ask"}, {"model", "sonnet"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }
};

// The index of the first tapped line at or after `from` that `match` accepts; npos for none.
template <class Match>
std::size_t find_line(const std::vector<std::pair<std::string, nlohmann::json>>& lines, Match match,
                      std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (match(lines[i].first, lines[i].second)) return i;
    return std::string::npos;
}

std::string control_subtype(const nlohmann::json& m) {
    if (m.value("type", "") != "control_request" || !m.contains("request") || !m["request"].is_object()) return {};
    return m["request"].value("subtype", "");
}

TEST_F(ClaudeOfflineChats, TurnsOfARealChatThroughTheSessionLayer) {
    brind::testing::ScriptedModel model(brind::testing::read_model_script(four_turns_script()),
                                        (dir_.path() / "model.log").string());
    use_models({&model});
    // No child of the chat shows the key in its arguments.
    KeyWatch watch;
    const std::string chat = "chat-real";

    // Streamed text is shown once.
    auto first = call("bridge_run", run_args(chat, "Say hello."));
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(streamed_text(events_of(chat)), "Hello from the scripted model, streamed in pieces.");
    const int group = child_group(chat);
    ASSERT_GT(group, 0);

    // The model's tool call: the program asks, the page sees a confirm under our own id, and
    // no is written to the program, which carries on.
    std::size_t mark = events_of(chat).size();
    auto second = run_async(run_args(chat, "Make the file."));
    ASSERT_TRUE(testing::eventually([&] { return !of_kind(events_of(chat), "confirm").empty(); }))
        << "no confirm event";
    const json ask = of_kind(events_of(chat), "confirm")[0];
    EXPECT_EQ(ask["tool"], "Bash");
    EXPECT_EQ(ask["title"], "Run a command");
    EXPECT_EQ(ask["target"], "touch made-by-model.txt");
    const std::size_t asked_at = find_line(tapped(group), [](const std::string& dir, const json& m) {
        return dir == "out" && control_subtype(m) == "can_use_tool";
    });
    ASSERT_NE(asked_at, std::string::npos) << "the program did not ask can_use_tool";
    const std::string program_id = tapped(group)[asked_at].second.value("request_id", "");
    EXPECT_NE(ask["id"], program_id);
    EXPECT_EQ(ask["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(call("bridge_answer", {{"requestId", ask["id"]}, {"allow", false}}).value, true);
    ASSERT_TRUE(second.get().ok);
    EXPECT_FALSE(fs::exists(project() / "made-by-model.txt"));
    EXPECT_NE(streamed_text(events_of(chat), mark).find("Understood, I left it."), std::string::npos);
    EXPECT_NE(find_line(tapped(group),
                        [&](const std::string& dir, const json& m) {
                            return dir == "in" && m.value("type", "") == "control_response" &&
                                   m["response"].value("request_id", "") == program_id &&
                                   m["response"]["response"].value("behavior", "") == "deny";
                        }),
              std::string::npos)
        << "no deny line";

    // Another model: set_model goes first and is answered before the prompt is written.
    auto third = call("bridge_run", run_args(chat, "Who is speaking?", 0, {{"model", "opus"}}));
    ASSERT_TRUE(third.ok) << third.value.dump();
    EXPECT_EQ(child_group(chat), group) << "the same child carries on";
    {
        const auto lines = tapped(group);
        const std::size_t set_model = find_line(lines, [](const std::string& dir, const json& m) {
            return dir == "in" && control_subtype(m) == "set_model";
        });
        ASSERT_NE(set_model, std::string::npos);
        EXPECT_EQ(lines[set_model].second["request"].value("model", ""), "opus");
        const std::string id = lines[set_model].second.value("request_id", "");
        const std::size_t answered = find_line(lines, [&](const std::string& dir, const json& m) {
            return dir == "out" && m.value("type", "") == "control_response" && m["response"].value("request_id", "") == id;
        });
        const std::size_t prompted = find_line(lines, [](const std::string& dir, const json& m) {
            return dir == "in" && m.value("type", "") == "user" && m.dump().find("Who is speaking?") != std::string::npos;
        });
        ASSERT_NE(answered, std::string::npos);
        ASSERT_NE(prompted, std::string::npos);
        EXPECT_LT(answered, prompted) << "the prompt went before set_model was answered";
        EXPECT_NE(model.model_calls().back().value("model", "").find("opus"), std::string::npos);
    }

    // A stop in the middle of the stream writes the interrupt and ends the turn; once the chat
    // is closed no process of the child's group is left.
    mark = events_of(chat).size();
    auto fourth = run_async(run_args(chat, "Talk slowly.", 0, {{"model", "opus"}}));
    ASSERT_TRUE(testing::eventually([&] { return !streamed_text(events_of(chat), mark).empty(); }));
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", chat}}).ok);
    EXPECT_EQ(fourth.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stopped turn did not end";
    EXPECT_TRUE(fourth.get().ok);
    EXPECT_NE(streamed_text(events_of(chat), mark), k_slow_text);
    EXPECT_NE(find_line(tapped(group),
                        [](const std::string& dir, const json& m) { return dir == "in" && control_subtype(m) == "interrupt"; }),
              std::string::npos);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    EXPECT_TRUE(testing::eventually([&] { return group_members(group).empty(); })) << "left: " << group_members(group).size();

    EXPECT_EQ(watch.hits(), std::vector<std::string>{});
}

TEST_F(ClaudeOfflineChats, TwoChatsAtOnceKeepTheirOwnEvents) {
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
    EXPECT_FALSE(of_kind(events_of("chat-a"), "completed").empty());
    EXPECT_FALSE(of_kind(events_of("chat-b"), "completed").empty());
    for (const auto& session : event_chats()) EXPECT_TRUE(session == "chat-a" || session == "chat-b") << session;
    const int groups[] = {child_group("chat-a"), child_group("chat-b")};
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-a"}}).ok);
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-b"}}).ok);
    for (int group : groups) EXPECT_TRUE(testing::eventually([&] { return group_members(group).empty(); }));
}

// The real program is handed the helper server at its session start: its model's call of
// open_preview reaches the server, which takes it for the chat (the page is asked to open the
// address), while no command line holds the chat's token.
TEST_F(ClaudeOfflineChats, TheHelperServersToolReachesTheServerFromTheRealProgram) {
    using nlohmann::json;
    const std::string page = "http://127.0.0.1:9/preview";
    brind::testing::ScriptedModel model(
        brind::testing::read_model_script(json{{"replies",
                                                {{{"text", "I will open it."},
                                                  {"tool", {{"name", "mcp__brindlemarsh__open_preview"}, {"arguments", {{"url", page}}}}}},
                                                 {{"text", "It is open."}}}}}),
        (dir_.path() / "model.log").string());
    use_models({&model});
    const std::string chat = "chat-helper";
    auto turn = run_async(run_args(chat, "Show me the page."));
    const auto seen = watch_helper_calls(chat, turn);
    ASSERT_EQ(seen.opened.size(), 1u) << "the program's tool call never reached the helper server";
    EXPECT_EQ(seen.opened[0], (json{{"sessionId", chat}, {"url", page}}));
    const auto outcome = turn.get();
    EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(seen.token_seen, std::vector<std::string>{});
}

}  // namespace
}  // namespace brind::bridge::claude_offline_tests
