// Signing instances in and out through the dispatcher, on a scratch machine whose agent
// programs are the stand-in login and the scripted ACP agent: which method and route are
// taken, every refusal's text, what is cleaned up first and the cached status dropped after;
// and the background logout runner on its own.

#include "bridge/accounts/auth_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "bridge/accounts/auth_fixture.hpp"
#include "bridge/accounts/auth_flows.hpp"
#include "bridge/page/bridge_commands.hpp"
#include "bridge/group_checks.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "bridge/programs/registry.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace af = auth_fixture;
namespace pf = provider_fixture;
using AcmJson = nlohmann::json;

struct AcmMachine {
    pf::CheckMachine m;
    af::AuthEvents events;
    std::filesystem::path login_log = m.dir.path() / "login.jsonl", acp_script = m.dir.path() / "acp.json";
    std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); }, services};

    AcmMachine() {
        services->bridge = std::make_shared<BridgeServices>();
        services->bridge->bridge_app_handle = events.post();
        register_bridge_commands(dispatcher);
        for (const char* program : {"codex", "grok", "mcode", "opencode"})
            pf::put_program(m.bin / program, "#!/bin/sh\nexec /usr/bin/python3 " + af::k_login_stand_in + " \"$@\"\n");
        pf::put_program(m.bin / "copilot", "#!/bin/sh\nexec /usr/bin/python3 " + af::k_acp_auth_stand_in + " \"$@\"\n");
        m.env.set("STAND_IN_LOGIN_LOG", login_log.c_str());
        m.env.set("STAND_IN_LOGIN", "silent");
        m.env.set("STAND_IN_AUTH_SCRIPT", acp_script.c_str());
        testing::put_file(acp_script, R"({"initialize":["{\"id\":1,\"result\":{}}"],"request":["{\"id\":2,\"result\":{}}"]})");
        const auto path = state::app_data_dir() / k_providers_file_name;
        std::filesystem::create_directories(path.parent_path());
        testing::put_file(path, R"([
            {"id":"cx","driver":"codex","environment":[]},
            {"id":"gk","driver":"grok","environment":[]},
            {"id":"ds","driver":"deepseek","environment":[]},
            {"id":"cp","driver":"copilot","environment":[]},
            {"id":"cl","driver":"claude","enabled":false,"environment":[]}])");
    }
    ~AcmMachine() { reset_live_bridge_sessions_for_tests(); }

    shell::ReplyOutcome call(const std::string& name, AcmJson args) {
        return testing::call_command(dispatcher, name, std::move(args));
    }
    shell::ReplyOutcome sign_in(const std::string& instance, AcmJson method = nullptr) {
        return call("bridge_sign_in", {{"instance", instance}, {"method", method}, {"cols", 80}, {"rows", 24}});
    }
    void cache(const std::string& instance, const std::string& driver, std::vector<SignInMethod> methods,
               bool can_sign_out = false) {
        CachedStatus status;
        status.status.instance.id = instance;
        status.status.instance.driver = driver;
        status.status.sign_in = std::move(methods);
        status.status.can_sign_out = can_sign_out;
        StatusCache& c = provider_status_cache();
        std::lock_guard lock(c.mutex);
        c.by_instance[instance] = std::move(status);
    }
    bool cached(const std::string& instance) {
        StatusCache& c = provider_status_cache();
        std::lock_guard lock(c.mutex);
        return c.by_instance.contains(instance);
    }
    void put_session(const std::string& chat, std::string driver, std::optional<std::string> home) {
        BridgeSession s = new_bridge_session({.driver_id = std::move(driver)}, nullptr, {}, std::nullopt);
        s.agent_home = std::move(home);
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign(chat, s);
    }
    std::vector<std::string> sessions() {
        std::vector<std::string> out;
        auto& table = live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        for (const auto& [chat, s] : table.sessions) out.push_back(chat);
        return out;
    }
};

TEST(BridgeAuthCommands, AttachedByTheBridge) {
    AcmMachine a;
    for (const char* name : {"bridge_sign_in", "bridge_sign_out", "bridge_auth_input", "bridge_auth_resize", "bridge_auth_cancel"})
        EXPECT_EQ(a.dispatcher.attached_by(name), "bridge") << name;
    auto missing = a.call("bridge_sign_in", {{"instance", "cx"}});
    EXPECT_FALSE(missing.ok);
    auto big = a.call("bridge_auth_input", {{"flow", 424242}, {"data", std::string(65'537, 'k')}});
    ASSERT_FALSE(big.ok);
    EXPECT_EQ(big.value, "That paste is too large.");
    auto gone = a.call("bridge_auth_input", {{"flow", 424242}, {"data", "x"}});
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "The sign-in terminal is no longer available.");
    auto resize = a.call("bridge_auth_resize", {{"flow", 424242}, {"cols", 80}, {"rows", 24}});
    ASSERT_FALSE(resize.ok);
    EXPECT_EQ(resize.value, "The sign-in terminal is no longer available.");
    auto cancel = a.call("bridge_auth_cancel", {{"flow", 424242}});
    ASSERT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());
    EXPECT_FALSE(sign_in_flow_marked_cancelled(424242));
}

TEST(BridgeAuthCommands, SignInPicksTheMethodAndCleansUpFirst) {
    AcmMachine a;
    a.m.env.set("CODEX_HOME", nullptr);
    const std::string codex_home = claude_project_key(a.m.home / ".codex");
    a.put_session("same-home", "codex", codex_home);
    a.put_session("other-home", "codex", "/elsewhere");

    // Without a method the first built-in one: "login" on a terminal.
    auto first = a.sign_in("cx");
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value.dump(), AcmJson({{"flow", first.value["flow"]}, {"kind", "terminal"}}).dump());
    const std::uint32_t flow = first.value["flow"];
    const AcmJson end = a.events.wait_end(flow);
    EXPECT_EQ(end["instance"], "cx");
    EXPECT_EQ(end["message"], "The sign-in command did not finish successfully.");
    EXPECT_EQ(a.sessions(), std::vector<std::string>{"other-home"});

    auto device = a.sign_in("cx", "device-code");
    ASSERT_TRUE(device.ok) << device.value.dump();
    ASSERT_FALSE(a.events.wait_end(device.value["flow"]).is_null());
    const auto runs = pf::read_json_lines(a.login_log);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["argv"], AcmJson({"login"}));
    EXPECT_EQ(runs[1]["argv"], AcmJson({"login", "--device-auth"}));
    EXPECT_EQ(runs[1]["cwd"], a.m.home.string());

    // A method the instance lacks changes nothing: a running flow of it goes on.
    auto running = start_terminal_sign_in_flow(a.events.post(), "cx", af::login_command("hang"), 80, 24);
    ASSERT_TRUE(running);
    a.put_session("same-again", "codex", codex_home);
    auto unknown = a.sign_in("cx", "nope");
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "This provider has no sign-in Bridge can start. Follow its docs to sign in.");
    EXPECT_TRUE(sign_in_flow_registered(*running));
    EXPECT_EQ(a.sessions().size(), 2u);
    // A new sign-in of the instance ends the earlier flow as cancelled.
    auto again = a.sign_in("cx");
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(a.events.wait_end(*running)["message"], "Sign-in cancelled.");
    ASSERT_FALSE(a.events.wait_end(again.value["flow"]).is_null());
}

TEST(BridgeAuthCommands, SignInRefusalsAndAnnouncedMethods) {
    AcmMachine a;
    struct Case {
        const char* instance;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {"nobody", "nobody is not set up in Providers."},
             {"cl", "This provider signs in in its own terminal, never inside BRINDLEMARSH."},
             {"cp", "This provider has no sign-in Bridge can start. Follow its docs to sign in."},
         }) {
        auto r = a.sign_in(c.instance);
        ASSERT_FALSE(r.ok) << c.instance;
        EXPECT_EQ(r.value, c.text) << c.instance;
    }
    // A status recorded for another driver, or with no methods, leaves the built-in list.
    a.cache("cx", "grok", {{"other", "Other", "", "agent", {}}});
    auto stale = a.sign_in("cx");
    ASSERT_TRUE(stale.ok) << stale.value.dump();
    EXPECT_EQ(stale.value["kind"], "terminal");
    ASSERT_FALSE(a.events.wait_end(stale.value["flow"]).is_null());

    // The methods copilot announced at its last check: the first, an agent flow.
    a.cache("cp", "copilot", {{"github", "GitHub", "Sign in with GitHub.", "agent", {}}});
    auto agent = a.sign_in("cp");
    ASSERT_TRUE(agent.ok) << agent.value.dump();
    EXPECT_EQ(agent.value["kind"], "agent");
    const AcmJson end = a.events.wait_end(agent.value["flow"]);
    EXPECT_EQ(end["ok"], true);
    EXPECT_EQ(end["message"], "Signed in.");
    EXPECT_FALSE(a.cached("cp"));  // the end dropped it, for a fresh check

    // The agent refusing: the driver's name, twice when the error text names it too.
    testing::put_file(a.acp_script, R"({"exit":true})");
    a.cache("cp", "copilot", {{"github", "GitHub", "", "agent", {}}});
    auto failing = a.sign_in("cp");
    ASSERT_TRUE(failing.ok);
    EXPECT_EQ(a.events.wait_end(failing.value["flow"])["message"],
              "GitHub Copilot sign-in failed: GitHub Copilot stopped before it answered.");
}

TEST(BridgeAuthCommands, SignOutRoutesAndRefusals) {
    AcmMachine a;
    a.m.env.set("STAND_IN_LOGOUT", "ok");
    a.cache("cx", "codex", {});
    auto ok = a.call("bridge_sign_out", {{"instance", "cx"}});
    ASSERT_TRUE(ok.ok) << ok.value.dump();
    EXPECT_EQ(ok.value, "Signed out.");
    EXPECT_FALSE(a.cached("cx"));
    EXPECT_EQ(pf::read_json_lines(a.login_log).back()["argv"], AcmJson({"logout"}));

    a.m.env.set("STAND_IN_LOGOUT", "quiet_fail");
    a.cache("gk", "grok", {});
    auto failed = a.call("bridge_sign_out", {{"instance", "gk"}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "Grok sign-out failed: no session to end");
    EXPECT_FALSE(a.cached("gk"));  // dropped whatever the outcome

    a.cache("ds", "deepseek", {});
    a.put_session("ds-chat", "deepseek", std::nullopt);
    auto deepseek = a.call("bridge_sign_out", {{"instance", "ds"}});
    ASSERT_FALSE(deepseek.ok);
    EXPECT_EQ(deepseek.value, "DeepSeek cannot sign out from Bridge. Sign out in its own app or terminal.");
    EXPECT_TRUE(a.cached("ds"));
    EXPECT_EQ(a.sessions(), std::vector<std::string>{"ds-chat"});

    // copilot: refused without a cached canSignOut, the JSON-RPC logout with one.
    for (auto status : {std::optional<bool>{}, std::optional<bool>{false}}) {
        if (status) a.cache("cp", "copilot", {}, *status);
        auto refused = a.call("bridge_sign_out", {{"instance", "cp"}});
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "GitHub Copilot cannot sign out from Bridge. Sign out in its own app or terminal.");
    }
    a.cache("cp", "copilot", {}, true);
    auto rpc = a.call("bridge_sign_out", {{"instance", "cp"}});
    ASSERT_TRUE(rpc.ok) << rpc.value.dump();
    EXPECT_EQ(rpc.value, "Signed out.");
    EXPECT_FALSE(a.cached("cp"));

    auto own = a.call("bridge_sign_out", {{"instance", "cl"}});
    ASSERT_FALSE(own.ok);
    EXPECT_EQ(own.value, "This provider signs out in its own terminal, never inside BRINDLEMARSH.");
}

TEST(BridgeAuthCommands, AHangingLogoutIsStoppedAfterSixtySeconds) {
    AcmMachine a;
    testing::ScopedManualClock clock;
    a.m.env.set("STAND_IN_LOGOUT", "hang");
    auto reply = std::async(std::launch::async, [&] { return a.call("bridge_sign_out", {{"instance", "gk"}}); });
    // The process clock moves a second at a time; the answer comes once a minute has passed on
    // it, never before.
    std::chrono::seconds moved{0};
    while (reply.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready && moved < std::chrono::seconds(600)) {
        clock.advance(std::chrono::seconds(1));
        moved += std::chrono::seconds(1);
    }
    const auto out = reply.get();
    EXPECT_GE(moved, std::chrono::seconds(60));
    ASSERT_FALSE(out.ok);
    EXPECT_EQ(out.value, "Grok sign-out failed: it took too long and was stopped.");
    const pid_t group = pf::read_json_lines(a.login_log).back()["pgid"];
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); }));
}

TEST(BridgeAuthSignOut, TheLogoutRunner) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("CLAUDECODE", "1");
    const auto log = dir.path() / "log.jsonl";
    env.set("STAND_IN_LOGIN_LOG", log.c_str());
    env.set("STAND_IN_LOGIN_SHOW", "CLAUDECODE,CLAUDE_EFFORT");
    InstanceLaunch launch;
    launch.program = "/usr/bin/python3";
    launch.leading_args = {af::k_login_stand_in};
    launch.env = {{"CLAUDE_EFFORT", "high"}};
    struct Case {
        const char* mode;
        bool ok;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{{"ok", true, "Not logged in"},
                                           {"quiet_fail", false, "no session to end"},
                                           {"flood", false, "00109997 " + std::string(90, 'x') + "\n00109998 " +
                                                                std::string(90, 'x') + "\n00109999 " + std::string(90, 'x') +
                                                                "\nlast line"}}) {
        SCOPED_TRACE(c.mode);
        env.set("STAND_IN_LOGOUT", c.mode);
        const SignOutResult r = run_sign_out_command(launch, std::nullopt, "", {"logout"});
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
    }
    // The instance's secrets never reach the reason shown.
    env.set("STAND_IN_LOGOUT", "quiet_fail");
    InstanceLaunch secret_launch = launch;
    secret_launch.secrets = {"session to end"};
    EXPECT_EQ(run_sign_out_command(secret_launch, std::nullopt, "", {"logout"}).text, "no \u2022\u2022\u2022\u2022\u2022\u2022");

    const auto runs = pf::read_json_lines(log);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0]["argv"], AcmJson({"logout"}));
    EXPECT_TRUE(runs[0]["env"]["CLAUDECODE"].is_null());
    EXPECT_EQ(runs[0]["env"]["CLAUDE_EFFORT"], "high");

    // A hang is stopped at the limit with its whole group.
    env.set("STAND_IN_LOGOUT", "hang");
    const SignOutResult hung = run_sign_out_command(launch, std::nullopt, "", {"logout"}, std::chrono::milliseconds(1'500));
    EXPECT_FALSE(hung.ok);
    EXPECT_EQ(hung.text, "it took too long and was stopped.");
    const pid_t group = pf::read_json_lines(log).back()["pgid"];
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(group); }));

    launch.program = "/nonexistent/logout";
    const SignOutResult missing = run_sign_out_command(launch, std::nullopt, "", {"logout"});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("No such file"), std::string::npos) << missing.text;

    EXPECT_EQ(home_flag_args(std::string_view("--app-data-dir"), "  "), std::vector<std::string>{});
    EXPECT_EQ(home_flag_args(std::nullopt, "/h"), std::vector<std::string>{});
    EXPECT_EQ(home_flag_args(std::string_view("--app-data-dir"), " /h/x "),
              (std::vector<std::string>{"--app-data-dir", "/h/x"}));
}

TEST(BridgeAuthSignOut, TheTerminalLoginCommand) {
    testing::ScopedEnv env;
    env.set("CLAUDECODE", "1");
    env.set("CLAUDE_PID", "42");
    env.set("HOME", "/home/someone");
    InstanceLaunch launch;
    launch.program = "/opt/agy";
    launch.leading_args = {"/opt/agy.js"};
    launch.env = {{"CLAUDE_EFFORT", "low"}, {"CLAUDE_EFFORT", "high"}, {"AGY_KEY", "k"}};
    launch.launch_args = {"--never-here"};
    const pty::Command c = terminal_sign_in_command(launch, std::string_view("--app-data-dir"), " ~/agy ", {"login", "--device-auth"});
    EXPECT_EQ(c.program, "/opt/agy");
    EXPECT_EQ(c.args, (std::vector<std::string>{"/opt/agy.js", "--app-data-dir", "/home/someone/agy", "login", "--device-auth"}));
    EXPECT_EQ(c.env_value("CLAUDECODE"), std::nullopt);
    EXPECT_EQ(c.env_value("CLAUDE_PID"), std::nullopt);
    EXPECT_EQ(c.env_value("CLAUDE_EFFORT"), "high");  // set after the removals, the later pair winning
    EXPECT_EQ(c.env_value("AGY_KEY"), "k");
    EXPECT_EQ(c.cwd, std::filesystem::path("/home/someone"));
    env.set("HOME", "");
    EXPECT_EQ(terminal_sign_in_command(launch, std::nullopt, "", {"login"}).cwd, std::nullopt);
}

TEST(BridgeAuthSignOut, TailCleaning) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {"a\r\nb\n\n  c  \n", 5, "a\nb\nc"},
             {"1\n2\n3\n4\n5\n6", 4, "3\n4\n5\n6"},
             {"\x1b[1;31mred\x1b[0m\n\x1b]0;title\x07" "x\n\x1b]8;;http://a\x1b\\link\x1b]8;;\x1b\\", 5, "red\nx\nlink"},
             {"keep\x1b" "cgone\x1b", 5, "keepgone"},
             {"tail\x1b[12", 5, "tail"},
             {"", 3, ""},
         })
        EXPECT_EQ(clean_tail_lines(c.in, c.n), c.out) << c.in;
}

}  // namespace
}  // namespace brind::bridge
