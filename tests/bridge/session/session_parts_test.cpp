// The rules of bridged sessions that need no turn: permission prompts, the helper
// attachment and argument order, the agent home, instance lookup and home keys, the stderr
// tail, masking, the turn's settings and live usage.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/session/helper_server.hpp"
#include "bridge/programs/instance_launch.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/live_usage.hpp"
#include "bridge/session/output_relay.hpp"
#include "bridge/checks/probe_tables.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/session_start.hpp"
#include "bridge/session/turn_driver.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge {
namespace {

using nlohmann::json;

TEST(BridgePermissionPrompt, TitlesAndTargets) {
    const std::string a120(120, 'a');
    struct Case {
        const char* tool;
        json input;
        const char* title;
        std::string target;
    } cases[] = {
        {"Edit", {{"file_path", "/w/a.txt"}, {"command", "x"}}, "Edit a file", "/w/a.txt"},
        {"NotebookEdit", json::object(), "Edit a file", ""},
        {"PowerShell", {{"command", "ls"}}, "Run a command", "ls"},
        {"WebSearch", {{"query", 7}, {"path", "p"}}, "Use the web", "p"},
        {"bash", {{"message", "m"}}, "Use bash", "m"},
        {"Read", json::array({"file_path"}), "Use Read", ""},
        {"Read", {{"file_path", a120}}, "Use Read", a120},
        {"Read", {{"file_path", a120 + "b"}}, "Use Read", a120 + "\u2026"},
        {"Read", {{"file_path", std::string(119, 'a') + "\u00e9\u00e9"}}, "Use Read",
         std::string(119, 'a') + "\u00e9\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(confirm_title(c.tool), c.title);
        EXPECT_EQ(confirm_target(c.input), c.target);
    }
    EXPECT_EQ(confirm_full_target({{"file_path", a120 + "b"}}), a120 + "b");
    // A Write names a new file as such, its path taken in the agent's folder when relative.
    testing::TempDir dir("brind-confirm-title");
    const auto folder = dir.path();
    const auto here = folder / "here.txt";
    std::ofstream(here) << "x";
    for (const auto& [tool, input, title] : std::vector<std::tuple<std::string, json, std::string>>{
             {"Write", {{"file_path", here.string()}}, "Edit a file"},
             {"Write", {{"file_path", here.filename().string()}}, "Edit a file"},
             {"Write", {{"file_path", (folder / "new.txt").string()}}, "Create a file"},
             {"Write", {{"file_path", "new.txt"}}, "Create a file"},
             {"Edit", {{"file_path", "new.txt"}}, "Edit a file"},
             {"Write", json::object(), "Edit a file"},
         }) {
        SCOPED_TRACE(input.dump());
        EXPECT_EQ(confirm_title(tool, input, folder), title);
    }
}

TEST(BridgeHelperAttachment, TheTokenTravelsInTheEnvironmentOnly) {
    const std::string token(32, 'f');
    const auto codex = helper_attachment("codex", 4100, "chat_1", token);
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->prefix, (std::vector<std::string>{
                                 "-c", R"(mcp_servers.brindlemarsh.url="http://127.0.0.1:4100/mcp/chat_1")", "-c",
                                 R"(mcp_servers.brindlemarsh.bearer_token_env_var="BRINDLEMARSH_HELPER_TOKEN")", "-c",
                                 "mcp_servers.brindlemarsh.tool_timeout_sec=1800"}));
    EXPECT_TRUE(codex->suffix.empty());
    const auto claude = helper_attachment("claude", 4100, "chat_1", token);
    ASSERT_TRUE(claude);
    ASSERT_EQ(claude->suffix.size(), 2u);
    EXPECT_EQ(claude->suffix[0], "--mcp-config");
    EXPECT_EQ(claude->suffix[1],
              R"({"mcpServers":{"brindlemarsh":{"type":"http","url":"http://127.0.0.1:4100/mcp/chat_1",)"
              R"("headers":{"Authorization":"Bearer ${BRINDLEMARSH_HELPER_TOKEN}"}}}})");
    for (const auto* a : {&*codex, &*claude}) {
        for (const auto& arg : a->prefix) EXPECT_EQ(arg.find(token), std::string::npos);
        for (const auto& arg : a->suffix) EXPECT_EQ(arg.find(token), std::string::npos);
        EXPECT_EQ(a->env, (EnvPairs{{"BRINDLEMARSH_HELPER_TOKEN", token}}));
    }
    EXPECT_FALSE(helper_attachment("pi", 4100, "chat_1", token));
    // A chat's session is attached to the running server; a side session never is.
    const auto attached = attach_helper("claude", "chat_1");
    ASSERT_TRUE(attached);
    EXPECT_NE(attached->suffix.at(1).find(helper_address(helper_server()->port, "chat_1")), std::string::npos);
    EXPECT_FALSE(attach_helper("codex", "chat_1~ask~2"));
    forget_helper_token("chat_1");
}

TEST(BridgeHelperAttachment, RoutesAdmitPlainIdsOnly) {
    for (const std::string ok : {std::string("a"), std::string("chat-1_B"), std::string(128, 'x')})
        EXPECT_TRUE(helper_route_admits(ok)) << ok;
    for (const std::string bad : {std::string(), std::string(129, 'x'), std::string("a~ask~b"), std::string("a/b"),
                                  std::string("ü")})
        EXPECT_FALSE(helper_route_admits(bad)) << bad;
}

TEST(BridgeHelperTokens, OneTokenPerChatUntilForgotten) {
    const auto first = helper_token_for("chat-t");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(helper_token_for("chat-t"), first) << "a restarted child keeps its address";
    EXPECT_NE(helper_token_for("chat-u"), first);
    forget_helper_token("chat-t");
    EXPECT_NE(helper_token_for("chat-t"), first);
    forget_all_helper_tokens_for_tests();
}

TEST(BridgeSessionArguments, ClaudeTakesItsOwnArgumentsFirst) {
    HelperAttachment helper{.prefix = {"-c", "p"}, .suffix = {"--mcp-config", "{}"}, .env = {}};
    BridgeLaunch launch{.driver_id = "claude", .launch_args = {"--own"}};
    EXPECT_EQ(session_arguments(launch, {"--driver"}, &helper),
              (std::vector<std::string>{"--own", "--driver", "--mcp-config", "{}"}));
    launch.driver_id = "codex";
    EXPECT_EQ(session_arguments(launch, {"--driver"}, &helper),
              (std::vector<std::string>{"-c", "p", "--driver", "--own"}));
    EXPECT_EQ(session_arguments(launch, {"--driver"}, nullptr), (std::vector<std::string>{"--driver", "--own"}));
}

TEST(BridgeAgentHome, VariableThenFlagThenDefault) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("HOME", dir.path().c_str());
    env.set("CLAUDE_CONFIG_DIR", nullptr);
    env.set("PI_CODING_AGENT_DIR", nullptr);
    const std::string h = dir.path().string();
    const DriverSpec* claude = find_driver_spec("claude");
    const DriverSpec* agy = find_driver_spec("antigravity");
    const DriverSpec* kilo = find_driver_spec("kilo");
    struct Case {
        const char* name;
        const DriverSpec* row;
        EnvPairs pairs;
        std::vector<std::string> args;
        const char* own_env;
        std::optional<std::string> home;
    } cases[] = {
        {"pair, any case", claude, {{"claude_config_dir", "/cfg/"}}, {}, nullptr, "/cfg"},
        {"blank pair: our environment", claude, {{"CLAUDE_CONFIG_DIR", "  "}}, {}, "/own", "/own"},
        {"blank pair: the default", claude, {{"CLAUDE_CONFIG_DIR", "  "}}, {}, nullptr, h + "/.claude"},
        {"flag and folder", agy, {}, {"--app-data-dir", "/a"}, nullptr, "/a"},
        {"flag=folder", agy, {}, {"--app-data-dir=/b"}, nullptr, "/b"},
        {"flag last", agy, {}, {"--app-data-dir"}, nullptr, h + "/.gemini/antigravity-cli"},
        {"blank flag=", agy, {}, {"--app-data-dir=", "--app-data-dir=/c"}, nullptr, h + "/.gemini/antigravity-cli"},
        {"no home at all", kilo, {}, {}, nullptr, std::nullopt},
        {"no row", nullptr, {}, {}, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("CLAUDE_CONFIG_DIR", c.own_env);
        BridgeLaunch launch{.driver_id = c.row ? std::string(c.row->id) : "x", .env = c.pairs, .launch_args = c.args};
        EXPECT_EQ(agent_home_of(c.row, launch), c.home);
    }
}

ProviderInstance instance(std::string id, std::string driver, bool enabled = true, std::string binary = "") {
    ProviderInstance out;
    out.id = std::move(id);
    out.driver = std::move(driver);
    out.enabled = enabled;
    out.binary_path = binary.empty() ? std::string(BRIND_BRIDGE_STAND_IN) : std::move(binary);
    return out;
}

TEST(BridgeInstanceLaunch, ChecksRunInTheirOrder) {
    auto off = instance("off", "codex", false, "/no/such/program");
    off.display_name = "  ";
    auto missing = instance("gone", "codex", true, "/no/such/program");
    auto first = instance("twin", "kilo");
    first.display_name = "First";
    auto second = instance("twin", "cline");
    const std::vector<ProviderInstance> list{off, missing, first, second};
    struct Case {
        const char* id;
        std::string error;
    } cases[] = {
        {"nobody", "nobody is not set up in Providers."},
        {"Off", "Off is not set up in Providers."},
        {"off", "Codex is turned off in Providers."},
        {"gone", "Codex is not installed on this PC."},
    };
    for (const auto& c : cases) {
        auto r = resolve_instance_launch(list, c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto twin = resolve_instance_launch(list, "twin");
    ASSERT_TRUE(twin) << twin.error().message();
    EXPECT_EQ(twin->driver_id, "kilo");
    EXPECT_EQ(twin->label, "First");
    EXPECT_EQ(twin->program, BRIND_BRIDGE_STAND_IN);
}

TEST(BridgeHomeKeys, ProjectKeysAndInstanceHomes) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("HOME", dir.path().c_str());
    env.set("GEMINI_CLI_HOME", nullptr);
    env.set("CODEX_HOME", nullptr);
    const std::string h = dir.path().string();
    std::filesystem::create_directories(dir.path() / "real");
    std::filesystem::create_symlink(dir.path() / "real", dir.path() / "link");
    EXPECT_EQ(claude_project_key(h + "/real/"), h + "/real");
    EXPECT_EQ(claude_project_key(dir.path() / "link"), h + "/real");
    EXPECT_EQ(claude_project_key("/no/such\\dir//"), "/no/such/dir");
    EXPECT_EQ(claude_project_key("///"), "");

    auto gemini = instance("g", "gemini");
    gemini.home_path = "/ignored";
    auto codex = instance("c", "codex");
    codex.home_path = "  ";
    codex.shadow_home_path = "/shadow";
    auto sensitive = instance("s", "claude");
    sensitive.environment = {{"CLAUDE_CONFIG_DIR", "/secret", true}, {"claude_config_dir", " /plain ", false}};
    auto kilo = instance("k", "kilo");
    EXPECT_EQ(instance_home_key(*find_driver_spec("gemini"), gemini), h);
    env.set("GEMINI_CLI_HOME", "/gem");
    EXPECT_EQ(instance_home_key(*find_driver_spec("gemini"), gemini), "/gem");
    EXPECT_EQ(instance_home_key(*find_driver_spec("codex"), codex), "/shadow");
    EXPECT_EQ(instance_home_key(*find_driver_spec("claude"), sensitive), "/plain");
    EXPECT_EQ(instance_home_key(*find_driver_spec("kilo"), kilo), std::nullopt);
}

TEST(BridgeHomeKeys, ClosingAnAccountClosesOnlyTheSessionsOnItsHome) {
    reset_live_bridge_sessions_for_tests();
    auto put = [](const std::string& chat, std::string driver, std::optional<std::string> home) {
        BridgeSession s = new_bridge_session({.driver_id = std::move(driver)}, nullptr, {}, std::nullopt);
        s.agent_home = std::move(home);
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign(chat, s);
    };
    put("same", "claude", "/h/one");
    put("other-home", "claude", "/h/two");
    put("other-agent", "codex", "/h/one");
    put("kilo-none", "kilo", std::nullopt);
    auto claude = instance("a", "claude");
    claude.home_path = "/h/one";
    close_sessions_sharing_home(*find_driver_spec("claude"), claude);
    close_sessions_sharing_home(*find_driver_spec("kilo"), instance("k", "kilo"));
    std::vector<std::string> left;
    {
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        for (const auto& [chat, s] : table.sessions) left.push_back(chat);
    }
    EXPECT_EQ(left, (std::vector<std::string>{"other-agent", "other-home"}));
    reset_live_bridge_sessions_for_tests();
}

TEST(BridgeSessionRecords, ClonesShareTheirObjects) {
    BridgeSession a = new_bridge_session({}, nullptr, {.model = "m"}, "");
    BridgeSession b = a;
    {
        std::lock_guard lock(a.pending->mutex);
        a.pending->value["x"] = PendingRequest{"q1", json::object()};
    }
    b.stop->store(true);
    std::lock_guard lock(b.pending->mutex);
    EXPECT_TRUE(b.pending->value.contains("x"));
    EXPECT_TRUE(a.stop->load());
    EXPECT_EQ(*a.agent_session_id->value, "") << "an empty resume id counts as one";
    EXPECT_FALSE(is_child_running(*a.child));
}

TEST(BridgeStderrTail, KeepsTheLastFortyLinesEachCut) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string input;
    for (int i = 0; i < 45; ++i) input += "line " + std::to_string(i) + "\r\n";
    input += std::string(k_stderr_line_cap + 10, 'x') + "\n\n\xff tail";
    std::thread writer([&] {
        process::UniqueFd w(fds[1]);
        for (std::size_t at = 0; at < input.size();) {
            const auto n = ::write(w.get(), input.data() + at, input.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
    });
    auto tail = std::make_shared<Guarded<std::vector<std::string>>>();
    auto [done, finished] = runtime::make_channel<bool>();
    relay_bridge_stderr(process::UniqueFd(fds[0]), tail, std::move(done));
    writer.join();
    EXPECT_EQ(finished.recv_for(std::chrono::seconds(0)).status, runtime::RecvStatus::closed);
    const auto& lines = tail->value;
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], "line 8");
    EXPECT_EQ(lines[36], "line 44");
    EXPECT_EQ(lines[37], std::string(k_stderr_line_cap, 'x')) << "cut, and the rest of the line dropped";
    EXPECT_EQ(lines[38], "");
    EXPECT_EQ(lines[39], "\uFFFD tail");
}

TEST(BridgeTurnRules, SettingsModesFlagsAndMasks) {
    BridgeRunRequest r{.model = "   ", .effort = " high "};
    EXPECT_EQ(turn_settings_from(r), (TurnSettings{std::nullopt, " high ", false}));
    r.fast = true;
    EXPECT_TRUE(turn_settings_from(r).fast);
    for (auto [text, mode] : {std::pair{"full", BridgeMode::full}, {"auto", BridgeMode::auto_}, {"plan", BridgeMode::plan},
                              {"Full", BridgeMode::ask}, {"", BridgeMode::ask}, {"ask", BridgeMode::ask}})
        EXPECT_EQ(mode_from_approval(text), mode) << text;

    testing::ScopedEnv env;
    env.set("BRIND_FLAG_T", nullptr);
    EXPECT_TRUE(env_flag_set({{"brind_flag_t", "1"}}, "BRIND_FLAG_T"));
    EXPECT_FALSE(env_flag_set({{"BRIND_FLAG_T", " "}}, "BRIND_FLAG_T"));
    env.set("BRIND_FLAG_T", "yes");
    EXPECT_TRUE(env_flag_set({{"BRIND_FLAG_T", " "}}, "BRIND_FLAG_T"));

    EXPECT_EQ(mask_secrets("key sk-1 and sk-1sk-1", {"sk-1", ""}),
              "key \u2022\u2022\u2022\u2022\u2022\u2022 and \u2022\u2022\u2022\u2022\u2022\u2022"
              "\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST(BridgeLiveUsage, ReportsMergeIntoTheCachedLimitsOfTheMatchingInstance) {
    BridgeServices services;
    std::vector<json> sent;
    services.bridge_app_handle = [&](const std::string& name, const json& payload) {
        EXPECT_EQ(name, "bridge-usage-live");
        sent.push_back(payload);
    };
    services.codex_usage_limits = [](const json& report, std::uint64_t) -> std::optional<UsageLimits> {
        UsageLimits out;
        for (const auto& w : report["rateLimits"]["windows"])
            out.windows.push_back(usage_window(w["id"], "new", "New", w["used"], std::nullopt, std::nullopt));
        return out;
    };
    auto inst = instance("cx", "codex");
    UsageLimits cached;
    cached.windows = {usage_window("primary", "five_hour", "5 hours", 10, 300, "2030-01-01T00:00:00.000Z"),
                      usage_window("weekly", "week", "Week", 50, 10080, std::nullopt)};
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance["cx"].status.instance = inst;
        cache.by_instance["cx"].status.usage_limits = cached;
    }
    const BridgeLaunch launch{.driver_id = "codex", .env = agent_child_env(inst)};
    const json report{{"rateLimits", {{"windows", {{{"id", "primary"}, {"used", 42}}}}}}};
    struct Case {
        const char* name;
        BridgeLaunch launch;
        json report;
        bool counted;
    } cases[] = {
        {"another program", {.driver_id = "claude", .env = launch.env}, report, false},
        {"another limit", launch, {{"rateLimits", {{"limitId", "other"}, {"windows", json::array()}}}}, false},
        {"no limits object", launch, {{"rateLimits", 5}}, false},
        {"another environment", {.driver_id = "codex", .env = {{"X", "1"}}}, report, false},
        {"merged", launch, report, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        report_live_usage(services, c.launch, c.report);
        EXPECT_EQ(sent.size(), c.counted ? 1u : 0u);
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["agent"], "cx");
    const auto& windows = sent[0]["limits"]["windows"];
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[0]["id"], "primary");
    EXPECT_EQ(windows[0]["label"], "5 hours") << "no duration in the report: the cached window's words stay";
    EXPECT_EQ(windows[0]["resetsAt"], "2030-01-01T00:00:00.000Z");
    EXPECT_EQ(windows[1]["id"], "weekly");
    {
        auto& times = provider_probe_times();
        std::lock_guard lock(times.mutex);
        EXPECT_TRUE(times.by_instance["cx"].last_usage_read);
        times.by_instance.clear();
    }
    auto& cache = provider_status_cache();
    std::lock_guard lock(cache.mutex);
    cache.by_instance.clear();
}

}  // namespace
}  // namespace brind::bridge
