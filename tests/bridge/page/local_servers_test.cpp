// The web servers a bridged agent started, found with the real ps, lsof and ss below a
// stand-in session whose process chain listens; and the installed agents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/page/bridge_commands.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/page/local_servers.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "bridge/session/session_records.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"

namespace {

namespace lsrv = brind::bridge;
using LsJson = nlohmann::json;

const std::string k_ls_listeners = std::string(BRIND_BRIDGE_FIXTURES) + "/listeners.py";

// A live session of chat `chat` whose child runs listeners.py with `specs`; the ports by name.
LsJson ls_start_session(const std::string& chat, const std::filesystem::path& dir, const std::vector<std::string>& specs) {
    const auto ports_file = dir / (chat + ".ports");
    brind::process::SpawnOptions options;
    options.argv = {"python3", k_ls_listeners, ports_file.string()};
    for (const auto& s : specs) options.argv.push_back(s);
    options.out = brind::process::SpawnOptions::Stdio::null;
    auto child = brind::process::spawn(std::move(options));
    if (!child) return nullptr;
    auto session = lsrv::new_bridge_session(lsrv::BridgeLaunch{}, nullptr, lsrv::TurnSettings{}, std::nullopt);
    session.child->value = std::shared_ptr<brind::process::Child>(std::move(*child));
    {
        auto& table = lsrv::live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign(chat, std::move(session));
    }
    if (!brind::testing::eventually([&] { return std::filesystem::exists(ports_file); }, std::chrono::seconds(20)))
        return nullptr;
    std::ifstream in(ports_file);
    return LsJson::parse(in);
}

std::vector<std::uint16_t> ls_ports_of(const std::vector<lsrv::LocalServer>& servers) {
    std::vector<std::uint16_t> out;
    for (const auto& s : servers) out.push_back(s.port);
    return out;
}

bool ls_reports(const std::vector<lsrv::LocalServer>& servers, std::uint16_t port) {
    for (const auto& s : servers)
        if (s.port == port) return true;
    return false;
}

class LocalServers : public ::testing::Test {
protected:
    void SetUp() override {
        brind::process::ignore_sigpipe();
        lsrv::reset_live_bridge_sessions_for_tests();
    }
    void TearDown() override { lsrv::reset_live_bridge_sessions_for_tests(); }

    // A folder on PATH with a logging wrapper for each of ps, lsof and ss (or `lsof_script`
    // in place of lsof's; an empty one leaves lsof out).
    std::string wrapper_path(const std::optional<std::string>& lsof_script = std::nullopt) {
        const auto bin = dir_.path() / "bin";
        std::filesystem::create_directories(bin);
        for (const char* tool : {"ps", "lsof", "ss"}) {
            std::string script = "#!/bin/sh\necho " + std::string(tool) + " >> " + log().string() + "\nexec /usr/bin/" +
                                 tool + " \"$@\"\n";
            if (std::string_view(tool) == "lsof" && lsof_script) {
                if (lsof_script->empty()) continue;
                script = *lsof_script;
            }
            const auto path = bin / tool;
            std::ofstream(path) << script;
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        return bin.string();
    }
    std::filesystem::path log() const { return dir_.path() / "tools.log"; }
    std::string logged() const {
        std::ifstream in(log());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    brind::testing::TempDir dir_;
    brind::testing::ScopedEnv env_;
};

TEST_F(LocalServers, WithoutASessionChildNoToolRuns) {
    env_.set("PATH", wrapper_path().c_str());
    EXPECT_TRUE(lsrv::discover_local_servers().empty());
    // A session whose child is gone holds nothing either.
    {
        auto& table = lsrv::live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign("childless",
                                        lsrv::new_bridge_session(lsrv::BridgeLaunch{}, nullptr, lsrv::TurnSettings{}, std::nullopt));
    }
    EXPECT_TRUE(lsrv::discover_local_servers().empty());
    EXPECT_EQ(logged(), "");
}

TEST_F(LocalServers, ServersBelowTheAgentAreReportedOncePerPortInOrder) {
    const LsJson ports = ls_start_session(
        "chat-a~ask~side", dir_.path(),
        {"every=http@2@0.0.0.0", "loop=http@2@127.0.0.1", "six=http@2@::1", "both=http@2@127.0.0.1+::1",
         "own=http@0@127.0.0.1", "mute=silent@1@127.0.0.1"});
    const LsJson inner = ls_start_session("chat-c", dir_.path(), {"inner=http@1g@127.0.0.1", "deeper=http@2@127.0.0.1"});
    ASSERT_TRUE(inner.is_object());
    ASSERT_TRUE(ports.is_object());
    env_.set("PATH", wrapper_path().c_str());
    const auto servers = lsrv::discover_local_servers();
    for (const char* name : {"every", "loop", "six", "both"}) {
        EXPECT_TRUE(ls_reports(servers, ports[name].get<std::uint16_t>())) << name;
    }
    EXPECT_FALSE(ls_reports(servers, ports["own"].get<std::uint16_t>())) << "the agent's own listener";
    EXPECT_FALSE(ls_reports(servers, ports["mute"].get<std::uint16_t>())) << "a port that speaks no HTTP";
    EXPECT_FALSE(ls_reports(servers, inner["inner"].get<std::uint16_t>())) << "a server of the agent's own group";
    EXPECT_FALSE(ls_reports(servers, inner["deeper"].get<std::uint16_t>())) << "below it, still in that group";
    auto sorted = ls_ports_of(servers);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "one entry per port";
    for (const auto& s : servers) {
        EXPECT_EQ(s.session_id, "chat-a") << "the side session's servers belong to its chat";
        EXPECT_EQ(s.url, "http://localhost:" + std::to_string(s.port) + "/");
        EXPECT_EQ(s.process, "python3");
        EXPECT_GT(s.pid, 0u);
    }
    EXPECT_NE(logged().find("lsof"), std::string::npos);
    EXPECT_EQ(logged().find("ss"), std::string::npos) << "lsof answered, so ss is not asked";
    const auto row = lsrv::local_servers_json(servers).at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "port", "url", "process", "pid"}));
}

TEST_F(LocalServers, SsIsAskedWhenLsofPrintsNothingOrIsMissing) {
    const LsJson ports = ls_start_session("chat-b", dir_.path(), {"web=http@1@0.0.0.0"});
    ASSERT_TRUE(ports.is_object());
    const auto port = ports["web"].get<std::uint16_t>();
    for (const std::string lsof : {std::string("#!/bin/sh\nexit 0\n"), std::string()}) {
        std::filesystem::remove_all(dir_.path() / "bin");
        std::filesystem::remove(log());
        env_.set("PATH", wrapper_path(lsof).c_str());
        const auto servers = lsrv::discover_local_servers();
        EXPECT_TRUE(ls_reports(servers, port)) << (lsof.empty() ? "lsof missing" : "lsof silent");
        EXPECT_NE(logged().find("ss"), std::string::npos);
    }
}

TEST_F(LocalServers, AListenerTooDeepBelowTheAgentIsNotItsServer) {
    const LsJson ports = ls_start_session("chat-deep", dir_.path(), {"near=http@63@127.0.0.1", "far=http@70@127.0.0.1"});
    ASSERT_TRUE(ports.is_object());
    const auto servers = lsrv::discover_local_servers();
    EXPECT_TRUE(ls_reports(servers, ports["near"].get<std::uint16_t>())) << "63 generations below";
    EXPECT_FALSE(ls_reports(servers, ports["far"].get<std::uint16_t>())) << "70 generations below";
}

TEST_F(LocalServers, CommandAnswersEmptyWithoutSessions) {
    auto services = std::make_shared<brind::commands::Services>();
    brind::commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    lsrv::register_bridge_commands(dispatcher);
    const auto outcome = brind::testing::call_command(dispatcher, "bridge_local_servers", LsJson::object());
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(outcome.value, nlohmann::ordered_json::array());
}

// A loopback HTTP responder on a fixed port that can be closed and opened again.
class LsResponder {
public:
    explicit LsResponder(std::uint16_t port = 0) { open(port); }
    ~LsResponder() { close(); }
    void open(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([fd = fd_] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c < 0) return;
                char buf[256];
                (void)::recv(c, buf, sizeof buf, 0);
                (void)::send(c, "HTTP/1.0 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    void close() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(LocalServerCache, AnswersAreKeptFifteenSecondsAndSilenceTwo) {
    brind::testing::ScopedManualClock clock;
    LsResponder web;
    ASSERT_TRUE(web.ok());
    const auto port = web.port();
    EXPECT_TRUE(lsrv::port_serves_http(port));
    web.close();
    clock.advance(std::chrono::milliseconds(14'999));
    EXPECT_TRUE(lsrv::port_serves_http(port)) << "an answer is kept for 15 s";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(lsrv::port_serves_http(port)) << "asked again at 15 s";
    web.open(port);
    ASSERT_TRUE(web.ok());
    clock.advance(std::chrono::milliseconds(1'999));
    EXPECT_FALSE(lsrv::port_serves_http(port)) << "silence is kept for 2 s";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(lsrv::port_serves_http(port));
}

TEST(LocalServerLines, RecordedToolOutputs) {
    EXPECT_EQ(lsrv::parse_lsof_listeners("p123\nf4\nn*:5173\nn127.0.0.1:8080\nn[::1]:3000\nn192.168.1.20:9000\n"
                                       "nlocalhost:+81\np\nn*:1111\npabc\nn*:2222\np77\r\nn[::]:4000\r\n\nnnoport\n"
                                       "n*:70000\n"),
              (lsrv::ListenCandidates{{5173, 123}, {8080, 123}, {3000, 123}, {81, 123}, {4000, 77}}));
    const std::string ss =
        "LISTEN 0 511 0.0.0.0:5173 0.0.0.0:* users:((\"node\",pid=4242,fd=21))\n"
        "LISTEN 0 128 [::]:5173 [::]:* users:((\"node\",pid=4242,fd=22))\n"
        "LISTEN 0 128 [::1]:3000 [::]:* users:((\"vite\",pid=17,fd=3))\n"
        "LISTEN 0 128 [fe80::1%eth0]:3001 [::]:* users:((\"x\",pid=18,fd=3))\n"
        "LISTEN 0 128 [::1%lo]:3002 [::]:* users:((\"x\",pid=19,fd=3))\n"
        "LISTEN 0 128 192.168.1.20:9000 0.0.0.0:* users:((\"db\",pid=20,fd=3))\n"
        "LISTEN 0 128 127.0.0.1:6000 0.0.0.0:*\n"
        "LISTEN 0 128 127.0.0.1:6001 0.0.0.0:* users:((\"x\",pid=,fd=3))\n"
        "LISTEN 0 128\n"
        "LISTEN 0 128 127.0.0.1:http 0.0.0.0:* users:((\"x\",pid=21,fd=3))\n"
        "LISTEN 0 128 *:7000 *:* users:((\"x\",pid=22,fd=3))\n";
    EXPECT_EQ(lsrv::parse_ss_listeners(ss),
              (lsrv::ListenCandidates{{5173, 4242}, {5173, 4242}, {3000, 17}, {3002, 19}, {7000, 22}}));
    const auto table = lsrv::parse_process_table("    1     0 init\n  200     1 /usr/bin/python3\n  201   200 my tool\n"
                                               "  x  1 bad\n  202\n  201   1 again\n");
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at(200).name, "python3");
    EXPECT_EQ(table.at(201).name, "again");
    EXPECT_EQ(table.at(201).parent, 1u);
    EXPECT_FALSE(lsrv::split_host_port("noport"));
    EXPECT_FALSE(lsrv::split_host_port("h:-1"));
    EXPECT_EQ(lsrv::split_host_port("[::1]:+80"), (std::pair<std::string, std::uint16_t>{"[::1]", 80}));
    EXPECT_TRUE(lsrv::is_local_listen_host("[::]"));
    EXPECT_FALSE(lsrv::is_local_listen_host("LOCALHOST"));
    EXPECT_FALSE(lsrv::is_local_listen_host("127.0.0.2"));
}

class InstalledAgents : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", (dir_.path() / "data").c_str());
        brind::state::reset_app_data_dir_for_tests();
        std::filesystem::create_directories(brind::state::app_data_dir());
        const auto bin = dir_.path() / "agent";
        std::ofstream(bin) << "#!/bin/sh\necho 'stand-in 1.2.3'\n";
        std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
        program_ = bin.string();
    }
    void TearDown() override { brind::state::reset_app_data_dir_for_tests(); }

    brind::testing::TempDir dir_;
    brind::testing::ScopedEnv env_;
    std::string program_;
};

TEST_F(InstalledAgents, DisabledMissingAndUnnamedInstances) {
    lsrv::ProviderInstance named{.id = "named", .driver = "kilo", .display_name = "  My agent  ", .binary_path = program_};
    lsrv::ProviderInstance unnamed{.id = "unnamed", .driver = "kilo", .binary_path = program_};
    lsrv::ProviderInstance off{.id = "off", .driver = "kilo", .enabled = false, .binary_path = program_};
    lsrv::ProviderInstance missing{.id = "missing", .driver = "kilo", .binary_path = (dir_.path() / "nothing").string()};
    ASSERT_TRUE(brind::files::write_file_atomically(brind::state::app_data_dir() / lsrv::k_providers_file_name,
                                                    lsrv::provider_list_text({named, off, missing, unnamed})));
    const auto agents = lsrv::installed_agents_json();
    std::vector<std::string> ids;
    for (const auto& a : agents) ids.push_back(a["id"]);
    ASSERT_EQ(ids, (std::vector<std::string>{"named", "unnamed"}));
    EXPECT_EQ(agents[0].dump(), R"({"id":"named","driver":"kilo","name":"My agent","version":"stand-in 1.2.3"})");
    EXPECT_NE(agents[1]["name"], "") << "an unnamed instance shows the registry row's name";
    EXPECT_NE(agents[1]["name"], "kilo");
}

}  // namespace
