// The ACP driver as a state machine over JSON-RPC lines: its transcripts, then tables of the
// opening steps, the permission answers, the sign-in test and the settings queue.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/acp/acp_driver.hpp"
#include "bridge/base/driver_rig.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;
using AcpJson = nlohmann::json;

const fs::path k_acp_transcripts = fs::path(BRIND_BRIDGE_FIXTURES) / "transcripts";

std::string acp_line(const AcpJson& value) { return value.dump(); }
std::string acp_reply(int id, AcpJson result) {
    return acp_line({{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}
std::string acp_error(int id, int code, std::string message) {
    return acp_line({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}});
}

// A driver of "Gemini CLI" in chat s1, opened in `mode` in /w.
struct AcpRun {
    explicit AcpRun(Mode mode = Mode::ask, TurnSettings settings = {}, std::optional<std::string> resume = std::nullopt,
                    std::string name = "Gemini CLI")
        : driver("s1", {"--acp"}, std::move(name)) {
        bridge_id_counter().reset_for_tests();
        batch = driver.open("/w", resume, mode, settings);
    }
    AcpJson feed(const std::string& line) { return rig::outputs_json(driver.on_line(line)); }
    // Initialize answered with `init`, then the session request with `session`: the outputs of
    // the second.
    AcpJson open_session(AcpJson session, AcpJson init = AcpJson::object()) {
        feed(acp_reply(1, std::move(init)));
        return feed(acp_reply(2, std::move(session)));
    }
    AcpDriver driver;
    SetupBatch batch;
};

AcpJson acp_send(const AcpJson& message) { return {{"kind", "send"}, {"message", message}}; }
AcpJson acp_ack(const std::string& id) { return {{"kind", "acknowledged"}, {"id", id}}; }
AcpJson acp_fatal(const std::string& message) { return {{"kind", "fatal"}, {"message", message}}; }

TEST(AcpDriver, ReplaysItsTranscripts) {
    for (const char* name : {"acp_session.jsonl", "acp_load_fallback.jsonl", "acp_tools.jsonl"}) {
        AcpDriver driver("s1", {"--acp"}, "Gemini CLI");
        EXPECT_TRUE(rig::replay_transcript(driver, k_acp_transcripts / name)) << name;
    }
}

TEST(AcpDriver, OpenLaunchAndTheInitializeLine) {
    AcpRun run(Mode::full, TurnSettings{.model = ""}, "  ");
    EXPECT_EQ(run.driver.launch_args("r", Mode::plan, TurnSettings{.model = "x"}), std::vector<std::string>{"--acp"});
    ASSERT_EQ(run.batch.messages.size(), 1u);
    EXPECT_EQ(run.batch.messages[0].dump(),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"BRINDLEMARSH","version":"0.1.0"},"protocolVersion":1}})");
    EXPECT_EQ(run.batch.await_ids, std::vector<std::string>{"acp-ready-bm-1"});
    EXPECT_FALSE(run.driver.state().resume_id) << "a blank resume id is none";
    EXPECT_FALSE(run.driver.state().model_pinned);
    EXPECT_EQ(run.feed(acp_reply(1, {{"agentCapabilities", {{"loadSession", true}}}})),
              AcpJson::array({acp_send({{"id", 2},
                                        {"jsonrpc", "2.0"},
                                        {"method", "session/new"},
                                        {"params", {{"cwd", "/w"}, {"mcpServers", AcpJson::array()}}}})}));
    // Two drivers of one process never share a marker.
    AcpDriver other("s2", {}, "X");
    EXPECT_NE(other.open("/w", std::nullopt, Mode::ask, {}).await_ids, run.batch.await_ids);
}

TEST(AcpDriver, OpeningFailures) {
    const std::string not_signed_in = "Gemini CLI is not signed in. Open it once in a terminal and sign in, then try again.";
    struct Case {
        const char* name;
        std::optional<std::string> resume;
        AcpJson init;              // the initialize response (an error object when it has "error")
        std::string session_line;  // the response to request 2; empty: none is fed
        AcpJson expected;          // the outputs of the last line fed
        bool sign_in_needed;
    } cases[] = {
        {"initialize fails", std::nullopt, {{"error", {{"code", -32603}, {"message", "boom"}}}}, "",
         AcpJson::array({acp_fatal("Gemini CLI could not start: boom"), acp_ack("acp-ready-bm-1")}), false},
        {"no session id", std::nullopt, AcpJson::object(), acp_reply(2, {{"models", AcpJson::object()}}),
         AcpJson::array({acp_fatal("Gemini CLI did not return a session id."), acp_ack("acp-ready-bm-1")}), false},
        {"an empty session id", std::nullopt, AcpJson::object(), acp_reply(2, {{"sessionId", ""}}),
         AcpJson::array({acp_fatal("Gemini CLI did not return a session id."), acp_ack("acp-ready-bm-1")}), false},
        {"session/new fails", std::nullopt, AcpJson::object(), acp_error(2, -32603, "disk full"),
         AcpJson::array({acp_fatal("Gemini CLI could not open a session: disk full"), acp_ack("acp-ready-bm-1")}),
         false},
        {"-32000 on session/new", std::nullopt, AcpJson::object(), acp_error(2, -32000, "x"),
         AcpJson::array({acp_fatal(not_signed_in), acp_ack("acp-ready-bm-1")}), true},
        {"a sign-in failure of a load opens no fresh session", "old", {{"agentCapabilities", {{"loadSession", true}}}},
         acp_error(2, 1, "Authentication required"), AcpJson::array({acp_fatal(not_signed_in), acp_ack("acp-ready-bm-1")}),
         true},
        {"an agent that cannot load opens a fresh session", "old", {{"agentCapabilities", {{"loadSession", false}}}},
         acp_reply(2, {{"sessionId", "n"}}), AcpJson::array({acp_ack("acp-ready-bm-1")}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcpRun run(Mode::ask, {}, c.resume);
        AcpJson last;
        if (c.init.contains("error"))
            last = run.feed(acp_line({{"jsonrpc", "2.0"}, {"id", 1}, {"error", c.init["error"]}}));
        else
            last = run.feed(acp_reply(1, c.init));
        if (!c.session_line.empty()) last = run.feed(c.session_line);
        EXPECT_EQ(last, c.expected);
        EXPECT_EQ(run.driver.state().sign_in_needed, c.sign_in_needed);
    }
}

TEST(AcpDriver, RequestIdsAndResponseMatching) {
    AcpState state;
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(acp_request(state, "m", AcpJson::object(), {})["id"], i);
    EXPECT_EQ(state.pending_requests.size(), 3u);
    for (const char* key : {"1", "2", "3"}) EXPECT_TRUE(state.pending_requests.contains(key)) << key;
    EXPECT_EQ(acp_session_params("/w", std::nullopt).dump(), R"({"cwd":"/w","mcpServers":[]})");
    EXPECT_EQ(acp_session_params("/w", "s").dump(), R"({"cwd":"/w","mcpServers":[],"sessionId":"s"})");

    AcpRun run;
    EXPECT_EQ(run.feed(acp_line({{"jsonrpc", "2.0"}, {"id", "1"}, {"result", AcpJson::object()}})).size(), 1u)
        << "the text id \"1\" answers request 1";
    EXPECT_EQ(run.feed(acp_reply(1, AcpJson::object())), AcpJson::array()) << "answered already";
    EXPECT_EQ(run.feed(acp_reply(77, AcpJson::object())), AcpJson::array());
    EXPECT_TRUE(run.driver.prompt("x", {}).empty()) << "no session yet";
    EXPECT_TRUE(run.driver.interrupt().empty());
}

TEST(AcpDriver, SignInErrors) {
    struct Case {
        AcpJson error;
        bool sign_in;
    } cases[] = {
        {{{"code", -32000}, {"message", "anything"}}, true},
        {{{"code", -32000.0}, {"message", "anything"}}, false},
        {{{"code", 500}, {"message", "HTTP status 401"}}, true},
        {{{"code", 1}, {"message", "Please LOG IN first"}}, true},
        {{{"code", -32603}, {"message", "internal error"}}, false},
        {{{"code", 1}, {"message", "Unauthorized."}}, true},
        {{{"code", 1}, {"message", "invalid API key"}}, true},
        // Phrases count as words only: a letter or digit beside them blocks the match.
        {{{"code", 1}, {"message", "the catalog index is stale"}}, false},
        {{{"code", 1}, {"message", "connect to port 4010 failed"}}, false},
        {{{"code", 1}, {"message", "error 14010"}}, false},
        {{{"code", 1}, {"message", "fix the design in place"}}, false},
        {{{"code", 1}, {"message", "(401)"}}, true},
        {{{"code", 1}, {"message", "needs sign in"}}, true},
        {{{"code", 1}}, false},
        {AcpJson("401"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_acp_sign_in_error(c.error), c.sign_in) << c.error.dump();
}

TEST(AcpDriver, NotSignedInMessages) {
    struct Case {
        const char* name;
        AcpJson methods;
        const char* expected;
    } cases[] = {
        {"Gemini CLI", {{{"id", "a"}, {"description", "Run `gemini auth login` first"}}},
         "Gemini CLI is not signed in. Run `gemini auth login` in a terminal, then try again."},
        {"Gemini CLI",
         {{{"id", "a"}, {"_meta", {{"terminal-auth", {{"command", "/opt/x/bin/agent-login.sh"}, {"args", {"--web", 3}}}}}}}},
         "Gemini CLI is not signed in. Run `agent-login --web` in a terminal, then try again."},
        {"Gemini CLI",
         {{{"id", "a"}, {"description", "one ` "}},
          {{"id", "b"}, {"_meta", {{"terminal-auth", {{"command", "tool"}, {"args", {"login"}}}}}}}},
         "Gemini CLI is not signed in. Run `tool login` in a terminal, then try again."},
        {"Gemini CLI", {{{"id", "a"}, {"description", "`"}}},
         "Gemini CLI is not signed in. Open it once in a terminal and sign in, then try again."},
        {"DeepSeek", {{{"id", "a"}, {"description", "`x y`"}}},
         "DeepSeek is not signed in. Use Sign in under Providers to add your DeepSeek API key, then try again."},
    };
    for (const auto& c : cases) {
        AcpState state;
        state.display_name = c.name;
        state.init_result = {{"authMethods", c.methods}};
        EXPECT_EQ(acp_not_signed_in_message(state), c.expected) << c.methods.dump();
    }
}

// Every row: the chat's mode, the request's tool call and options, and either the option the
// driver answers with by itself ("=id", "=cancelled") or the question to the user ("ask").
TEST(AcpDriver, PermissionsByModeKindLocationsAndOptions) {
    const AcpJson allow_and_reject = {{{"kind", "allow_always"}, {"optionId", "always"}},
                                      {{"kind", "allow_once"}, {"optionId", "once"}},
                                      {{"kind", "reject_once"}, {"optionId", "no"}},
                                      {{"kind", "reject_always"}, {"optionId", "never"}}};
    const AcpJson only_reject = {{{"kind", "reject_always"}, {"optionId", "never"}}};
    const AcpJson numeric_once = {{{"kind", "allow_once"}, {"optionId", 7}}, {{"kind", "allow_always"}, {"optionId", "always"}}};
    const AcpJson missing;  // null: no options member
    const AcpJson inside = {{{"path", "/w/a.txt"}}, {{"path", "/w/sub/b.txt"}}};
    const AcpJson outside = {{{"path", "/w/a.txt"}}, {{"path", "/etc/passwd"}}};
    const AcpJson tilde = {{{"path", "~/x"}}};
    const AcpJson not_text = {{{"path", 5}}};
    struct Case {
        Mode mode;
        const char* kind;
        AcpJson locations;  // null: none
        AcpJson options;
        const char* answer;
    } cases[] = {
        {Mode::auto_, "edit", inside, allow_and_reject, "=once"},
        {Mode::auto_, "edit", outside, allow_and_reject, "ask"},
        {Mode::auto_, "edit", tilde, allow_and_reject, "ask"},
        {Mode::auto_, "edit", AcpJson(), allow_and_reject, "ask"},
        {Mode::auto_, "edit", AcpJson("not an array"), allow_and_reject, "ask"},
        {Mode::auto_, "edit", not_text, allow_and_reject, "ask"},
        {Mode::auto_, "edit", inside, only_reject, "=cancelled"},
        {Mode::auto_, "edit", inside, numeric_once, "=cancelled"},
        {Mode::auto_, "edit", inside, missing, "=cancelled"},
        {Mode::auto_, "execute", inside, allow_and_reject, "ask"},
        {Mode::full, "execute", AcpJson(), allow_and_reject, "=once"},
        {Mode::full, "execute", AcpJson(), numeric_once, "=always"},
        {Mode::full, "execute", AcpJson(), only_reject, "=cancelled"},
        {Mode::full, "execute", AcpJson(), AcpJson("x"), "=cancelled"},
        {Mode::full, "execute", AcpJson(), missing, "=cancelled"},
        {Mode::plan, "execute", AcpJson(), allow_and_reject, "=no"},
        {Mode::plan, "edit", inside, only_reject, "=never"},
        {Mode::plan, "read", inside, allow_and_reject, "ask"},
        {Mode::ask, "edit", inside, allow_and_reject, "ask"},
        {Mode::ask, "read", outside, only_reject, "ask"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " in mode " + std::to_string(static_cast<int>(c.mode)) + " " +
                     c.locations.dump() + " " + c.options.dump());
        AcpRun run(c.mode);
        run.open_session({{"sessionId", "p"}});
        AcpJson tool_call = {{"toolCallId", "t"}, {"kind", c.kind}, {"title", "do it"}};
        if (!c.locations.is_null()) tool_call["locations"] = c.locations;
        AcpJson params = {{"sessionId", "p"}, {"toolCall", tool_call}};
        if (!c.options.is_null()) params["options"] = c.options;
        const DriverOutputs outputs = run.driver.on_line(
            acp_line({{"jsonrpc", "2.0"}, {"id", 9}, {"method", "session/request_permission"}, {"params", params}}));
        ASSERT_EQ(outputs.size(), 1u);
        const std::string answer = c.answer;
        if (answer == "ask") {
            const auto* ask = std::get_if<PermissionRequest>(&outputs[0]);
            ASSERT_NE(ask, nullptr);
            EXPECT_EQ(ask->request_id, "s1:9");
            EXPECT_EQ(ask->input["acp_rpc_id"], 9);
            // The user's yes can only pick an allow option the request offered with a text id.
            const AcpJson yes = run.driver.answer(ask->request_id, true, ask->input);
            const AcpJson no = run.driver.answer(ask->request_id, false, ask->input);
            EXPECT_EQ(yes["id"], 9);
            EXPECT_EQ(no["result"]["outcome"].value("optionId", ""), c.options.is_array() && c.options.size() == 4 ? "no" : "never");
            continue;
        }
        const auto* send = std::get_if<Send>(&outputs[0]);
        ASSERT_NE(send, nullptr);
        EXPECT_EQ(send->message["id"], 9);
        const AcpJson& outcome = send->message["result"]["outcome"];
        if (answer == "=cancelled")
            EXPECT_EQ(outcome, AcpJson({{"outcome", "cancelled"}}));
        else
            EXPECT_EQ(outcome, AcpJson({{"outcome", "selected"}, {"optionId", answer.substr(1)}}));
    }
}

TEST(AcpDriver, AskedPermissionsCarryTheToolAndTheAgentsId) {
    AcpRun run;
    run.open_session({{"sessionId", "p"}});
    const auto ask = [&](AcpJson id, AcpJson tool_call) {
        auto out = run.driver.on_line(acp_line({{"jsonrpc", "2.0"},
                                                {"id", std::move(id)},
                                                {"method", "session/request_permission"},
                                                {"params", {{"toolCall", std::move(tool_call)}, {"options", AcpJson::array()}}}}));
        return out.size() == 1 ? std::get<PermissionRequest>(out[0]) : PermissionRequest{};
    };
    const auto run_ls = ask("r-1", {{"kind", "execute"}, {"title", "ls -la"}, {"rawInput", {{"acp_rpc_id", "forged"}}}});
    EXPECT_EQ(run_ls.request_id, "s1:r-1");
    EXPECT_EQ(run_ls.tool, "Bash");
    EXPECT_EQ(run_ls.input, AcpJson({{"command", "ls -la"}, {"acp_rpc_id", "r-1"}, {"acp_options", AcpJson::array()}}));
    const auto edit = ask(3, {{"kind", "move"}, {"locations", {{{"path", "/w/a"}}}}});
    EXPECT_EQ(edit.tool, "Edit");
    EXPECT_EQ(edit.input["path"], "/w/a");
    EXPECT_EQ(ask(4, {{"kind", "fetch"}}).tool, "WebFetch");
    EXPECT_EQ(ask(5, {{"title", "Think"}}).tool, "Think");
    EXPECT_EQ(ask(6, AcpJson()).tool, "a tool");
    // The answer keeps the agent's id whatever its type, and says no when it cannot read one.
    EXPECT_EQ(run.driver.answer("x", true, AcpJson("not an object")).dump(),
              R"({"id":null,"jsonrpc":"2.0","result":{"outcome":{"outcome":"cancelled"}}})");
    const AcpJson options = {{{"kind", "allow_always"}, {"optionId", "a"}}, {{"kind", "allow_once"}, {"optionId", "b"}}};
    EXPECT_EQ(run.driver.answer("x", true, {{"acp_rpc_id", 4}, {"acp_options", options}})["result"]["outcome"]["optionId"], "b");
    EXPECT_EQ(run.driver.answer("x", false, {{"acp_rpc_id", 4}, {"acp_options", options}})["result"]["outcome"],
              AcpJson({{"outcome", "cancelled"}}));
}

TEST(AcpDriver, NeedsRestartOnlyForTheDefaultModelAfterAModel) {
    struct Case {
        std::optional<std::string> open_model, last_model, next_model;
        bool restart;
    } cases[] = {
        {"m1", "m1", "m2", false},
        {std::nullopt, "m1", std::nullopt, true},
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"m1", "m1", "", true},
    };
    for (const auto& c : cases) {
        AcpRun run(Mode::ask, TurnSettings{.model = c.open_model});
        EXPECT_EQ(run.driver.needs_restart(TurnSettings{.model = c.last_model}, TurnSettings{.model = c.next_model}),
                  c.restart);
    }
}

// The settings queue against the shapes agents describe their choices in: the first request
// it sends after the session opens (or the acknowledgement when nothing is needed).
TEST(AcpDriver, SettingsQueueChoosesTheAgentsOwnWords) {
    const auto modes = [](const char* current, std::vector<std::pair<const char*, const char*>> entries) {
        AcpJson list = AcpJson::array();
        for (auto [id, name] : entries) list.push_back({{"id", id}, {"name", name}});
        return AcpJson{{"currentModeId", current}, {"availableModes", list}};
    };
    const AcpJson effort_option = {{"id", "effort"},
                                   {"category", "thought_level"},
                                   {"currentValue", "high"},
                                   {"options", {{{"value", "auto"}, {"name", "Default"}}, {{"value", "low"}}, {{"value", "high"}}}}};
    struct Case {
        const char* name;
        Mode mode;
        TurnSettings settings;
        AcpJson session;       // the session/new result besides its id
        AcpJson first_params;  // the params of request 3, or null for an acknowledgement
        const char* method;
    } cases[] = {
        {"ask: candidate order beats the agent's", Mode::ask, {},
         {{"modes", modes("build", {{"build", "Build"}, {"default", "Default"}})}}, {{"modeId", "default"}},
         "session/set_mode"},
        {"auto: acceptEdits by name", Mode::auto_, {},
         {{"modes", modes("default", {{"default", "Default"}, {"acceptEdits", "Accept Edits"}})}},
         {{"modeId", "acceptEdits"}}, "session/set_mode"},
        {"auto: already current", Mode::auto_, {},
         {{"modes", modes("acceptEdits", {{"default", "Default"}, {"acceptEdits", "Accept Edits"}})}}, AcpJson(), ""},
        {"plan without a plan mode leaves a permissive one", Mode::plan, {},
         {{"modes", modes("bypassPermissions", {{"default", "Default"}, {"bypassPermissions", "Bypass"}})}},
         {{"modeId", "default"}}, "session/set_mode"},
        {"full: a link ending in a fragment", Mode::full, {},
         {{"modes", modes("default", {{"default", "Default"}, {"https://x.example/modes#YOLO", "Go"}})}},
         {{"modeId", "https://x.example/modes#YOLO"}}, "session/set_mode"},
        {"a mode option", Mode::plan, {},
         {{"configOptions",
           {{{"id", "m-opt"}, {"category", "mode"}, {"currentValue", "code"}, {"options", {{{"value", "code"}}, {{"value", "plan"}}}}}}}},
         {{"configId", "m-opt"}, {"value", "plan"}}, "session/set_config_option"},
        {"effort already current", Mode::ask, TurnSettings{.effort = "high"}, {{"configOptions", {effort_option}}}, AcpJson(),
         ""},
        {"ultrathink takes the default choice", Mode::ask, TurnSettings{.effort = "ultrathink"},
         {{"configOptions", {effort_option}}}, {{"configId", "effort"}, {"value", "auto"}}, "session/set_config_option"},
        {"a model option, grouped", Mode::ask, TurnSettings{.model = "b"},
         {{"configOptions",
           {{{"id", "model"}, {"currentValue", "a"}, {"options", {{{"value", "a"}}, {{"options", {{{"value", "b"}, {"name", "B"}}}}}, 5}}}}},
          {"models", {{"currentModelId", "b"}, {"availableModels", AcpJson::array()}}}},
         {{"configId", "model"}, {"value", "b"}}, "session/set_config_option"},
        {"the model already current", Mode::ask, TurnSettings{.model = "a"},
         {{"configOptions", {{{"id", "model"}, {"currentValue", "a"}}}}}, AcpJson(), ""},
        {"no way to set a model", Mode::ask, TurnSettings{.model = "a"}, {{"models", {{"currentModelId", "z"}}}}, AcpJson(),
         ""},
        {"set_model with an empty list", Mode::ask, TurnSettings{.model = "a"},
         {{"models", {{"currentModelId", "z"}, {"availableModels", AcpJson::array()}}}}, {{"modelId", "a"}},
         "session/set_model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AcpRun run(c.mode, c.settings);
        AcpJson session = c.session;
        session["sessionId"] = "q";
        const AcpJson outputs = run.open_session(session);
        ASSERT_EQ(outputs.size(), 1u) << outputs.dump();
        if (c.first_params.is_null()) {
            EXPECT_EQ(outputs[0], acp_ack("acp-ready-bm-1"));
            continue;
        }
        AcpJson params = c.first_params;
        params["sessionId"] = "q";
        EXPECT_EQ(outputs[0], acp_send({{"id", 3}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", params}}));
    }
}

TEST(AcpDriver, SettingFailuresAndPermissiveModes) {
    const auto yolo_modes = AcpJson{{"currentModeId", "yolo"}, {"availableModes", {{{"id", "yolo"}, {"name", "YOLO"}}}}};
    const std::string stays =
        "Gemini CLI stays in its yolo mode, which runs every step without asking. Choose Full access for it, or "
        "change its mode in the agent.";
    // An agent that has no mode for the chat's and stays permissive: ask, auto and plan fail
    // the opening; full goes on.
    for (Mode mode : {Mode::ask, Mode::auto_, Mode::plan}) {
        AcpRun run(mode);
        EXPECT_EQ(run.open_session({{"sessionId", "q"}, {"modes", yolo_modes}}),
                  AcpJson::array({acp_fatal(stays), acp_ack("acp-ready-bm-1")}))
            << static_cast<int>(mode);
    }
    {
        AcpRun run(Mode::full);
        EXPECT_EQ(run.open_session({{"sessionId", "q"}, {"modes", yolo_modes}}), AcpJson::array({acp_ack("acp-ready-bm-1")}));
    }
    {
        // A mode option with no choice for ask, left at a permissive value.
        AcpRun run(Mode::ask);
        EXPECT_EQ(run.open_session({{"sessionId", "q"},
                                    {"configOptions",
                                     {{{"id", "mode"}, {"currentValue", "bypassPermissions"}, {"options", {{{"value", "bypassPermissions"}}}}}}}}),
                  AcpJson::array({acp_fatal("Gemini CLI stays in its bypassPermissions mode, which runs every step without "
                                            "asking. Choose Full access for it, or change its mode in the agent."),
                                  acp_ack("acp-ready-bm-1")}));
    }
    {
        // A failed mode change while asking is fatal; a failed model is a notice and the
        // queue goes on.
        AcpRun run(Mode::ask, TurnSettings{.model = "m9"});
        const AcpJson first = run.open_session(
            {{"sessionId", "q"},
             {"models", {{"currentModelId", "m1"}, {"availableModels", AcpJson::array()}}},
             {"modes", {{"currentModeId", "x"}, {"availableModes", {{{"id", "x"}}, {{"id", "default"}}}}}}});
        ASSERT_EQ(first.size(), 1u);
        const AcpJson second = run.feed(acp_error(3, 5, "unknown model"));
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[0], AcpJson({{"kind", "notice"}, {"sessionId", "s1"}, {"text", "Gemini CLI could not apply the model setting: unknown model"}}));
        EXPECT_EQ(second[1]["message"]["method"], "session/set_mode");
        EXPECT_EQ(run.feed(acp_error(4, 5, "locked")),
                  AcpJson::array({acp_fatal("Gemini CLI could not set the approval mode: locked"), acp_ack("acp-ready-bm-1")}));
    }
}

TEST(AcpDriver, ShapeReaders) {
    EXPECT_EQ(normalise_mode_name("Accept Edits"), "acceptedits");
    EXPECT_EQ(normalise_mode_name("accept_edits"), "acceptedits");
    EXPECT_EQ(normalise_mode_name("https://x/y#auto-edit"), "autoedit");
    EXPECT_EQ(normalise_mode_name("Plän"), "pln");
    const AcpJson option = {{"options", {{{"value", "a"}}, {{"options", {{{"value", "b"}, {"name", "B"}}}}}, 3}}};
    EXPECT_EQ(config_option_choices(option), (std::vector<AcpChoice>{{"a", "a", ""}, {"b", "B", ""}}));
    const AcpJson entries = {{{"modelId", "x"}, {"_meta", {{"reasoningEfforts", AcpJson::array()}}}}, {{"modelId", "y"}}};
    EXPECT_TRUE(model_efforts(entries, {"low"}, "x").empty());
    EXPECT_EQ(model_efforts(entries, {"low"}, "y"), std::vector<std::string>{"low"});
    AcpState state;
    state.models = {{"currentModelId", "m"}};
    state.config_options = {{{"id", "model"}}};
    EXPECT_EQ(acp_current_model(state), "") << "a model option without a current value";
    // While no session is known every queued kind is dropped.
    state.settings_queue = {0, 1, 2};
    state.settings_marker = "acp-ready-bm-9";
    state.desired_model = "z";
    EXPECT_EQ(rig::outputs_json(apply_queued_settings(state)), AcpJson::array({acp_ack("acp-ready-bm-9")}));
    EXPECT_EQ(rig::outputs_json(apply_queued_settings(state)), AcpJson::array());
}

}  // namespace
}  // namespace brind::bridge
