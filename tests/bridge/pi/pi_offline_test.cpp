// The real pi program from tests/bridge/npm in its RPC mode, offline: run by the CTest entry
// bridge.pi_offline inside a network namespace of its own with only loopback up. Its model
// calls go to the scripted model's chat completions through a custom OpenAI-compatible
// provider in the models file of a scratch agent folder, with a dummy key; its home is
// scratch too and its version check is off, as the registry row sets it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/pi/pi_driver.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scripted_model.hpp"
#include "fixtures/temp_dir.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/offline_chats.hpp"
#include "platform/process.hpp"

namespace brind::bridge::pi_offline_tests {
namespace {

namespace fs = std::filesystem;
using PiJson = nlohmann::json;
using brind::testing::ScriptedModel;

const fs::path k_pi_bin_dir = fs::path(BRIND_BRIDGE_NPM) / "node_modules" / ".bin";

// Raises a confirm and then a select when the model lists a folder, notes both answers in
// dialog-answers.txt beside the agent folder, and blocks the listing.
constexpr const char* k_pi_dialog_extension = R"JS(
import { writeFileSync } from "node:fs";
export default function (pi) {
  pi.on("tool_call", async (event, ctx) => {
    if (event.toolName !== "ls") return;
    const ok = await ctx.ui.confirm("Proceed?", "List the folder?");
    const pick = await ctx.ui.select("Pick one", ["Alpha", "Beta"]);
    writeFileSync(process.env.PI_CODING_AGENT_DIR + "/../dialog-answers.txt", "confirm=" + ok + " select=" + pick);
    return { block: true, reason: "confirm=" + ok + " select=" + pick };
  });
}
)JS";

class PiOfflineChats : public ::testing::Test, protected rig::OfflineChats {
protected:
    void SetUp() override {
        if (!std::getenv("BRIND_OFFLINE_NAMESPACE"))
            GTEST_SKIP() << "runs through the CTest entry bridge.pi_offline, inside a network namespace";
        if (!fs::exists(k_pi_bin_dir / "pi") || !fs::exists(k_pi_bin_dir / "node"))
            GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
        fs::create_directories(home());
        fs::create_directories(project());
        env_.set("HOME", home().c_str());
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str());
        process::SpawnOptions version;
        version.argv = {(k_pi_bin_dir / "pi").string(), "--version"};
        version.env_set = {{"HOME", home().string()},
                           {"PATH", k_pi_bin_dir.string() + ":/usr/bin:/bin"},
                           {"PI_CODING_AGENT_DIR", (dir_.path() / "agent-check").string()},
                           {"PI_SKIP_VERSION_CHECK", "1"}};
        auto ran = process::run(std::move(version), std::chrono::seconds(20), nullptr);
        if (!ran || !ran->status.success())
            GTEST_SKIP() << "pi cannot start offline here: " << (ran ? ran->err : ran.error().message());
        start_chats(dir_.path(), k_pi_bin_dir / "pi");
    }
    void TearDown() override {
        if (!IsSkipped()) stop_chats();
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path project() const { return dir_.path() / "project"; }
    fs::path agent_dir(std::size_t i) const { return dir_.path() / ("agent-" + std::to_string(i)); }

    // One instance a model: "pi-{i}" with an agent folder of its own whose provider "loop"
    // (models m0 and m1) sends every call to models[i]; retries come quickly.
    void use_models(const std::vector<const ScriptedModel*>& models, bool dialogs = false) {
        std::vector<EnvPairs> envs;
        for (std::size_t i = 0; i < models.size(); ++i) {
            const fs::path agent = agent_dir(i);
            fs::create_directories(agent / "extensions");
            const PiJson provider = {{"baseUrl", models[i]->base_url() + "/v1"},
                                     {"api", "openai-completions"},
                                     {"apiKey", "dummy-offline-key"},
                                     {"models", PiJson::array({{{"id", "m0"}, {"contextWindow", 32000}},
                                                               {{"id", "m1"}, {"contextWindow", 64000}, {"reasoning", true}}})}};
            std::ofstream(agent / "models.json") << PiJson{{"providers", {{"loop", provider}}}}.dump(2);
            std::ofstream(agent / "settings.json") << PiJson{{"retry", {{"baseDelayMs", 100}}}}.dump(2);
            if (dialogs) std::ofstream(agent / "extensions" / "dialogs.js") << k_pi_dialog_extension;
            envs.push_back({{"HOME", home().string()},
                            {"PATH", k_pi_bin_dir.string() + ":/usr/bin:/bin"},
                            {"PI_CODING_AGENT_DIR", agent.string()}});
        }
        use_instances("pi", envs);
    }

    PiJson run_args(const std::string& chat, const std::string& prompt, const char* mode = "ask", std::size_t instance = 0,
                    PiJson extra = {}) const {
        PiJson args{{"sessionId", chat}, {"agent", "pi-" + std::to_string(instance)}, {"prompt", prompt},
                    {"cwd", project().string()}, {"mode", mode}, {"model", "loop/m1"}};
        if (extra.is_object())
            for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }

    // The lines our side wrote to the child of `group`, in order.
    std::vector<PiJson> written(int group) const {
        std::vector<PiJson> out;
        for (const auto& [dir, m] : tapped(group))
            if (dir == "in") out.push_back(m);
        return out;
    }
    PiJson response_to(int group, const std::string& id) const {
        for (const auto& [dir, m] : tapped(group))
            if (dir == "out" && m.value("type", "") == "response" && m.value("id", "") == id) return m;
        return nullptr;
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
};

PiJson pi_tool_reply(const char* text, const char* tool, PiJson arguments) {
    return {{"text", text}, {"tool", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

TEST_F(PiOfflineChats, ATurnStreamsToolsAndUsageAfterExactlyTheNeededSettings) {
    std::ofstream(project() / "notes.txt") << "the notes say hi\n";
    ScriptedModel model(brind::testing::read_model_script(
        {{"replies",
          {pi_tool_reply("Let me read it.", "read", {{"path", "notes.txt"}}),
           {{"text", "The notes say hi, streamed in pieces."}}}}}));
    use_models({&model});
    const std::string chat = "chat-pi";
    const auto reply = call("bridge_run", run_args(chat, "Read notes.txt.", "ask", 0, {{"effort", "high"}}));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto events = events_of(chat);
    EXPECT_EQ(streamed_text(events), "Let me read it.The notes say hi, streamed in pieces.") << PiJson(events).dump();
    EXPECT_EQ(of_kind(events, "completed").at(0)["summary"], "The notes say hi, streamed in pieces.");
    const auto calls = of_kind(events, "tool_call");
    ASSERT_EQ(calls.size(), 1u) << PiJson(events).dump();
    EXPECT_EQ(calls[0]["name"], "read");
    EXPECT_EQ(calls[0]["arguments"]["path"], "notes.txt");
    const auto results = of_kind(events, "tool_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["id"], calls[0]["id"]);
    EXPECT_EQ(results[0]["ok"], true);
    EXPECT_NE(results[0]["summary"].get<std::string>().find("the notes say hi"), std::string::npos) << results[0].dump();
    const auto usage = of_kind(events, "context_tokens");
    ASSERT_FALSE(usage.empty());
    EXPECT_EQ(usage[0]["model"], "loop/m1");
    EXPECT_EQ(usage[0]["tokens"], 19);
    EXPECT_EQ(of_kind(events, "call_usage").at(0)["output"], 7);
    bool window = false;
    for (const auto& [m, w] : windows()) window = window || (m == "loop/m1" && w == 64000);
    EXPECT_TRUE(window) << "no context window for loop/m1";
    // The first turn says why the tools are few.
    const auto notices = of_kind(events, "notice");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0]["text"], k_pi_mode_notice);

    // What the session wrote before the prompt: the state, then only what differs from it.
    const int group = child_group(chat);
    ASSERT_GT(group, 0);
    const auto lines = written(group);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["type"], "get_state");
    const PiJson state = response_to(group, lines[0]["id"]);
    ASSERT_TRUE(state.is_object()) << "no get_state response";
    const bool model_differs = state["data"]["model"].value("provider", "") + "/" + state["data"]["model"].value("id", "") != "loop/m1";
    std::vector<PiJson> expected;
    if (model_differs) expected.push_back({{"type", "set_model"}, {"provider", "loop"}, {"modelId", "m1"}});
    if (model_differs || state["data"].value("thinkingLevel", "") != "high")
        expected.push_back({{"type", "set_thinking_level"}, {"level", "high"}});
    expected.push_back({{"type", "prompt"}, {"message", "Read notes.txt."}});
    std::vector<PiJson> seen;
    for (std::size_t i = 1; i < lines.size() && seen.size() < expected.size(); ++i) {
        PiJson line = lines[i];
        line.erase("id");
        seen.push_back(std::move(line));
    }
    EXPECT_EQ(PiJson(seen), PiJson(expected));
    EXPECT_EQ(model.model_calls().at(0)["model"], "m1");
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    EXPECT_TRUE(brind::testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

// One chat whose level goes from Ask to Full and back: the resumed session is given the
// tools of each level, whatever list it was saved with.
TEST_F(PiOfflineChats, AskModeHasNoCommandsAndFullModeRunsThem) {
    const PiJson touch = pi_tool_reply("I will make the file.", "bash", {{"command", "touch made-by-model.txt"}});
    const PiJson again = pi_tool_reply("I will make another.", "bash", {{"command", "touch made-again.txt"}});
    ScriptedModel model(brind::testing::read_model_script(
        {{"replies", {touch, {{"text", "It did not work."}}, touch, {{"text", "Made it."}}, again, {{"text", "No luck."}}}}}));
    use_models({&model});
    const std::string chat = "chat-levels";
    ASSERT_TRUE(call("bridge_run", run_args(chat, "Make the file.", "ask")).ok);
    const auto asked = events_of(chat);
    const auto refused = of_kind(asked, "tool_result");
    ASSERT_EQ(refused.size(), 1u) << PiJson(asked).dump();
    EXPECT_EQ(refused[0]["ok"], false);
    EXPECT_NE(refused[0]["summary"].get<std::string>().find("not found"), std::string::npos) << refused[0].dump();
    EXPECT_FALSE(fs::exists(project() / "made-by-model.txt"));

    std::size_t mark = events_of(chat).size();
    ASSERT_TRUE(call("bridge_run", run_args(chat, "Make the file.", "full")).ok);
    const auto full = events_of(chat);
    ASSERT_FALSE(of_kind(full, "tool_result", mark).empty()) << PiJson(full).dump();
    EXPECT_EQ(of_kind(full, "tool_result", mark).at(0)["ok"], true) << PiJson(full).dump();
    EXPECT_TRUE(fs::exists(project() / "made-by-model.txt"));
    EXPECT_TRUE(of_kind(full, "notice", mark).empty()) << "full mode keeps pi's own tools";

    mark = events_of(chat).size();
    ASSERT_TRUE(call("bridge_run", run_args(chat, "Make another.", "ask")).ok);
    const auto lowered = of_kind(events_of(chat), "tool_result", mark);
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(lowered[0]["ok"], false);
    EXPECT_FALSE(fs::exists(project() / "made-again.txt"));
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
}

TEST_F(PiOfflineChats, AFailedModelCallIsRetriedAndTheTurnCompletes) {
    ScriptedModel model(brind::testing::read_model_script(
        {{"replies", {{{"status", 500}, {"message", "scripted failure"}}, {{"text", "Back again."}}}}}));
    use_models({&model});
    const auto reply = call("bridge_run", run_args("chat-retry", "Hello?"));
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    const auto events = events_of("chat-retry");
    const auto retries = of_kind(events, "reconnecting");
    ASSERT_FALSE(retries.empty()) << PiJson(events).dump();
    EXPECT_EQ(retries[0]["attempt"], 1);
    EXPECT_EQ(of_kind(events, "completed").at(0)["summary"], "Back again.");
    EXPECT_TRUE(of_kind(events, "error").empty());
    ASSERT_TRUE(call("bridge_close", {{"sessionId", "chat-retry"}}).ok);
}

TEST_F(PiOfflineChats, AnExtensionsDialogsReachThePageAndNoIsNo) {
    ScriptedModel model(brind::testing::read_model_script(
        {{"replies", {pi_tool_reply("Listing.", "ls", PiJson::object()), {{"text", "Left it."}}}}}));
    use_models({&model}, true);
    const std::string chat = "chat-dialogs";
    auto turn = run_async(run_args(chat, "List the folder."));
    std::vector<PiJson> answered;
    ASSERT_TRUE(brind::testing::eventually(
        [&] {
            const auto confirms = of_kind(events_of(chat), "confirm");
            for (std::size_t i = answered.size(); i < confirms.size(); ++i) {
                EXPECT_EQ(call("bridge_answer", {{"requestId", confirms[i]["id"]}, {"allow", false}}).value, true);
                answered.push_back(confirms[i]);
            }
            return turn.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(25)))
        << PiJson(events_of(chat)).dump();
    ASSERT_TRUE(turn.get().ok);
    ASSERT_EQ(answered.size(), 2u) << PiJson(events_of(chat)).dump();
    EXPECT_EQ(answered[0]["tool"], "Proceed?");
    EXPECT_EQ(answered[1]["tool"], "Pick one");
    std::ifstream noted(agent_dir(0) / ".." / "dialog-answers.txt");
    std::string text((std::istreambuf_iterator<char>(noted)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "confirm=false select=undefined");

    std::vector<PiJson> answers;
    for (const auto& line : written(child_group(chat)))
        if (line.value("type", "") == "extension_ui_response") answers.push_back(line);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value("confirmed", true), false) << answers[0].dump();
    EXPECT_EQ(answers[1].value("cancelled", false), true) << answers[1].dump();
    EXPECT_FALSE(answers[1].contains("value"));
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
}

TEST_F(PiOfflineChats, AStopAbortsAndClosingLeavesNothingRunning) {
    const std::string slow = "This reply streams slowly so that the stop arrives in the middle of it, "
                             "piece after piece after piece after piece after piece after piece.";
    ScriptedModel model(brind::testing::read_model_script({{"replies", {{{"text", slow}, {"pause_ms", 400}}}}}));
    use_models({&model});
    const std::string chat = "chat-stop";
    auto turn = run_async(run_args(chat, "Talk slowly."));
    ASSERT_TRUE(brind::testing::eventually([&] { return !streamed_text(events_of(chat)).empty(); }, std::chrono::seconds(25)));
    const int group = child_group(chat);
    ASSERT_GT(group, 0);
    ASSERT_TRUE(call("bridge_stop", {{"sessionId", chat}}).ok);
    ASSERT_EQ(turn.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stopped turn did not end";
    EXPECT_TRUE(turn.get().ok);
    EXPECT_NE(streamed_text(events_of(chat)), slow);
    std::string abort_id;
    for (const auto& line : written(group))
        if (line.value("type", "") == "abort") abort_id = line.value("id", "");
    ASSERT_FALSE(abort_id.empty()) << "no abort written";
    EXPECT_TRUE(response_to(group, abort_id).is_object()) << "the turn ended before pi answered the abort";
    ASSERT_TRUE(call("bridge_close", {{"sessionId", chat}}).ok);
    EXPECT_TRUE(brind::testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

TEST_F(PiOfflineChats, TwoChatsAtOnceKeepTheirOwnEvents) {
    ScriptedModel model_a(brind::testing::read_model_script({{"replies", {{{"text", "Alpha answers here."}, {"pause_ms", 50}}}}}));
    ScriptedModel model_b(brind::testing::read_model_script({{"replies", {{{"text", "Bravo answers here."}, {"pause_ms", 50}}}}}));
    use_models({&model_a, &model_b});
    auto a = run_async(run_args("chat-a", "Who are you?", "full", 0));
    auto b = run_async(run_args("chat-b", "Who are you?", "full", 1));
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
    for (int group : groups) EXPECT_TRUE(brind::testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

}  // namespace
}  // namespace brind::bridge::pi_offline_tests
