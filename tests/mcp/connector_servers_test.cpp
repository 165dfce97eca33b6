// Connector servers started, replaced, stopped and removed, against a real child process:
// a small line-speaking MCP server run by node through the login shell.
#include "mcp/connector_servers.hpp"

#include "commands/dispatcher.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/live_servers.hpp"
#include "mcp/mcp_commands.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace brind;
namespace fs = std::filesystem;

namespace {

constexpr auto k_condition_timeout = std::chrono::seconds(30);

using brind::testing::eventually;

// Gone, or a zombie nobody will run again.
bool process_gone(pid_t pid) {
    auto read = files::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return true;
    const std::string& all = *read;
    auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

class ConnectorServers : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
        env_.set("SHELL", "/bin/sh");
        mcp::stop_all_connector_servers();
    }
    void TearDown() override { mcp::stop_all_connector_servers(); }

    mcp::Connector line_server(const std::string& id, bool enabled = true, const std::string& mode = "") {
        mcp::Connector c;
        c.id = id;
        c.name = id;
        c.catalog = "custom-command";
        c.kind = "stdio";
        c.command = "node";
        c.args = {BRIND_MCP_TEST_SCRIPTS + "/line_server.mjs", pid_file(id).string()};
        if (!mode.empty()) c.args.push_back(mode);
        c.enabled = enabled;
        return c;
    }
    fs::path pid_file(const std::string& id) const { return dir_.path() / (id + ".pids"); }
    std::vector<pid_t> pids(const std::string& id) const {
        std::ifstream in(pid_file(id));
        std::vector<pid_t> out;
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }
    std::string requests(const std::string& id) const {
        return files::read_file(fs::path(pid_file(id).string() + ".log")).value_or("");
    }
    std::string state_of(const std::string& id) const {
        auto record = mcp::find_live_server(id);
        return record ? mcp::view_of(*record).state : "none";
    }
    bool settled(const std::string& id) const { return state_of(id) != mcp::k_state_starting; }

    brind::testing::ScopedEnv env_;
    brind::testing::TempDir dir_{"brind-mcp-servers"};
};

}  // namespace

TEST_F(ConnectorServers, AStartEndsConnectedWithItsToolsOrInErrorWithTheServersText) {
    mcp::start_connector_server(line_server("ok"));
    mcp::start_connector_server(line_server("dies", true, "exit"));
    mcp::start_connector_server(line_server("off", false));
    ASSERT_TRUE(eventually([&] { return settled("ok") && settled("dies"); }));

    auto ok = mcp::view_of(*mcp::find_live_server("ok"));
    EXPECT_EQ(ok.state, mcp::k_state_connected) << ok.error.value_or("");
    ASSERT_EQ(ok.tools.size(), 2u);
    EXPECT_EQ(ok.tools[0].name, "mcp__ok__echo");
    EXPECT_TRUE(ok.tools[0].declared_read_only);
    EXPECT_EQ(mcp::find_live_server("ok")->connector_id, "ok");

    auto dies = mcp::view_of(*mcp::find_live_server("dies"));
    EXPECT_EQ(dies.state, mcp::k_state_error);
    EXPECT_FALSE(dies.client);
    EXPECT_NE(dies.error.value_or("").find("line server: told to exit"), std::string::npos) << dies.error.value_or("");
    EXPECT_EQ(state_of("off"), "none");
}

// A server that refuses requests without a sign-in leaves its connector waiting for one.
TEST_F(ConnectorServers, AnHttpServerThatAnswers401WithoutATokenEndsInSignin) {
    httplib::Server server;
    server.set_keep_alive_max_count(1);
    const int port = server.bind_to_any_port("127.0.0.1");
    server.Post("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mcp::Connector c;
    c.id = "hosted";
    c.name = "Hosted";
    c.catalog = "notion";
    c.kind = "http";
    c.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    c.auth = "oauth";
    c.enabled = true;
    mcp::start_connector_server(c);
    const bool done = eventually([&] { return settled("hosted"); });
    server.stop();
    serving.join();
    ASSERT_TRUE(done);
    auto view = mcp::view_of(*mcp::find_live_server("hosted"));
    EXPECT_EQ(view.state, mcp::k_state_signin) << view.error.value_or("");
    EXPECT_EQ(view.error, "sign in to use this connector");
}

// The first start is still opening its session when the second replaces it: nothing holds
// its server any more, so it must end it itself.
TEST_F(ConnectorServers, TwoQuickStartsLeaveOneRecordAndTheFirstChildEnds) {
    mcp::start_connector_server(line_server("twice"));
    auto first = mcp::find_live_server("twice");
    mcp::start_connector_server(line_server("twice"));
    auto second = mcp::find_live_server("twice");
    ASSERT_NE(first, second);
    EXPECT_EQ(mcp::live_server_ids(), std::vector<std::string>{"twice"});

    ASSERT_TRUE(eventually([&] { return settled("twice") && pids("twice").size() == 2; }));
    EXPECT_EQ(state_of("twice"), mcp::k_state_connected);
    auto client = mcp::view_of(*second).client;
    ASSERT_TRUE(client);
    const pid_t live_group = client->process_group().value_or(-1);
    // Every process of the first start's server ends; the second's runs on.
    for (pid_t pid : pids("twice")) {
        if (getpgid(pid) == live_group) continue;
        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "pid " << pid;
    }
    EXPECT_EQ(::kill(-live_group, 0), 0);

    // A stop while a start is under way ends that server too.
    mcp::start_connector_server(line_server("stopped"));
    mcp::stop_connector("stopped");
    ASSERT_TRUE(eventually([&] { return pids("stopped").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return process_gone(pids("stopped")[0]); }));
    EXPECT_EQ(state_of("stopped"), "none");
}

TEST_F(ConnectorServers, StoppingEveryServerAtExitLeavesNoConnectorProcess) {
    for (const char* id : {"a", "b", "c"}) mcp::start_connector_server(line_server(id));
    ASSERT_TRUE(eventually([&] { return settled("a") && settled("b") && settled("c"); }));
    mcp::stop_all_connector_servers();
    EXPECT_TRUE(mcp::live_server_ids().empty());
    for (const char* id : {"a", "b", "c"})
        for (pid_t pid : pids(id)) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << id << " " << pid;
}

// The page's lifecycle commands through the dispatcher, with the data folder of Services.
class ConnectorCommands : public ConnectorServers {
protected:
    void SetUp() override {
        ConnectorServers::SetUp();
        if (IsSkipped()) return;
        auto services = std::make_shared<commands::Services>();
        services->data_dir = dir_.path();
        dispatcher_ = std::make_unique<commands::Dispatcher>(
            [](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
        mcp::register_mcp_commands(*dispatcher_);
    }
    std::future<shell::ReplyOutcome> invoke(const std::string& name, nlohmann::json args) {
        auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
        auto future = promise->get_future();
        shell::Invocation call{name, std::move(args), "main",
                               shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
        EXPECT_TRUE(dispatcher_->dispatch_invoke(std::move(call)));
        return future;
    }
    shell::ReplyOutcome answer(std::future<shell::ReplyOutcome> f) {
        EXPECT_EQ(f.wait_for(k_condition_timeout), std::future_status::ready);
        return f.get();
    }
    std::vector<mcp::Connector> stored() const { return mcp::load_connectors(dir_.path()); }
    std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(ConnectorCommands, EnableRestartAndSignOutActOnTheStoredConnector) {
    ASSERT_TRUE(mcp::save_connectors_file(dir_.path(), {line_server("a", false), line_server("b", false)}));
    const std::string before = files::read_file(dir_.path() / "connectors.json").value_or("<missing>");

    for (const char* name : {"connectors_set_enabled", "connectors_restart", "connectors_sign_out"}) {
        nlohmann::json args{{"id", "nosuch"}};
        if (std::string(name) == "connectors_set_enabled") args["on"] = true;
        auto r = answer(invoke(name, args));
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value, "no connector nosuch") << name;
    }
    EXPECT_EQ(files::read_file(dir_.path() / "connectors.json").value_or("<missing>"), before);

    auto r = answer(invoke("connectors_set_enabled", {{"id", " a "}, {"on", true}}));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_TRUE(r.value.is_null());
    EXPECT_TRUE(stored()[0].enabled);
    ASSERT_TRUE(eventually([&] { return state_of("a") == mcp::k_state_connected; }));

    // Restarting a connector that is switched off stops it and starts nothing.
    ASSERT_TRUE(mcp::save_connectors_file(dir_.path(), {line_server("a", false), line_server("b", false)}));
    ASSERT_TRUE(answer(invoke("connectors_restart", {{"id", "a"}})).ok);
    EXPECT_EQ(state_of("a"), "none");

    ASSERT_TRUE(answer(invoke("connectors_set_enabled", {{"id", "b"}, {"on", true}})).ok);
    auto first = mcp::find_live_server("b");
    ASSERT_TRUE(answer(invoke("connectors_sign_out", {{"id", "b"}})).ok);
    EXPECT_NE(mcp::find_live_server("b"), first);
    ASSERT_TRUE(answer(invoke("connectors_set_enabled", {{"id", "b"}, {"on", false}})).ok);
    EXPECT_EQ(state_of("b"), "none");
    EXPECT_FALSE(stored()[1].enabled);
}

// A call waits on connector a's server when a is removed: the removal must neither hold the
// file's lock while it ends that server nor keep the call waiting out its full wait.
TEST_F(ConnectorCommands, ARemoveDuringAWaitingCallDoesNotBlockAnotherConnectorsEnable) {
    ASSERT_TRUE(mcp::save_connectors_file(dir_.path(), {line_server("a"), line_server("b", false)}));
    mcp::start_enabled_connectors(dir_.path());
    ASSERT_TRUE(eventually([&] { return state_of("a") == mcp::k_state_connected; }));
    auto client = mcp::view_of(*mcp::find_live_server("a")).client;
    ASSERT_TRUE(client);
    auto call = std::async(std::launch::async, [client] {
        return mcp::call_tool(*client, "hang", nlohmann::json::object(), mcp::k_long_tool_call_wait);
    });
    ASSERT_TRUE(eventually([&] { return requests("a").find("tools/call hang") != std::string::npos; }));

    auto removed = invoke("connectors_remove", {{"id", "a"}});
    auto enabled = invoke("connectors_set_enabled", {{"id", "b"}, {"on", true}});
    EXPECT_TRUE(answer(std::move(enabled)).ok);
    EXPECT_TRUE(answer(std::move(removed)).ok);
    ASSERT_EQ(call.wait_for(k_condition_timeout), std::future_status::ready);
    EXPECT_FALSE(call.get());
    const auto list = stored();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "b");
    EXPECT_TRUE(list[0].enabled);
    EXPECT_EQ(state_of("a"), "none");
    for (pid_t pid : pids("a")) EXPECT_TRUE(eventually([&] { return process_gone(pid); }));

    // Removing an id that is not there answers null and writes nothing.
    const std::string before = files::read_file(dir_.path() / "connectors.json").value_or("<missing>");
    auto r = answer(invoke("connectors_remove", {{"id", "a"}}));
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(files::read_file(dir_.path() / "connectors.json").value_or("<missing>"), before);
}
