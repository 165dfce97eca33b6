// Reach, inside a network namespace whose interfaces carry 127.0.0.1 and 10.9.9.9
// (tests/bridge/reach_namespace.sh): the helper server listens on loopback alone, and a
// listener on the other address is no local server. Skipped outside that namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/session/helper_server.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/page/local_servers.hpp"
#include "bridge/session/session_records.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace {

namespace rn = brind::bridge;

#define RN_SKIP_OUTSIDE_NAMESPACE()                 \
    if (!std::getenv("BRIND_REACH_NAMESPACE"))      \
    GTEST_SKIP() << "runs inside reach_namespace.sh"

TEST(ReachNamespace, TheHelperServerListensOnLoopbackOnly) {
    RN_SKIP_OUTSIDE_NAMESPACE();
    const auto server = rn::helper_server();
    ASSERT_TRUE(server);
    const std::string port = std::to_string(server->port);
    brind::process::SpawnOptions ss;
    ss.argv = {"ss", "-ltnH"};
    auto listed = brind::process::run(std::move(ss), std::chrono::seconds(10), nullptr);
    ASSERT_TRUE(listed);
    std::vector<std::string> ours;
    for (auto line : brind::text::split(listed->out, "\n")) {
        std::vector<std::string> fields;
        for (auto f : brind::text::split(line, " "))
            if (!f.empty()) fields.emplace_back(f);
        if (fields.size() >= 4 && fields[3].ends_with(":" + port)) ours.push_back(fields[3]);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"127.0.0.1:" + port})) << listed->out;

    brind::process::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port);
    ASSERT_EQ(::inet_pton(AF_INET, "10.9.9.9", &addr.sin_addr), 1);
    EXPECT_NE(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
}

TEST(ReachNamespace, AListenerOnAnotherAddressIsNoLocalServer) {
    RN_SKIP_OUTSIDE_NAMESPACE();
    brind::process::ignore_sigpipe();
    rn::reset_live_bridge_sessions_for_tests();
    brind::testing::TempDir dir;
    const auto ports_file = dir.path() / "ports";
    brind::process::SpawnOptions options;
    options.argv = {"python3", std::string(BRIND_BRIDGE_FIXTURES) + "/listeners.py", ports_file.string(),
                    "other=http@2@10.9.9.9", "every=http@2@0.0.0.0"};
    options.out = brind::process::SpawnOptions::Stdio::null;
    auto child = brind::process::spawn(std::move(options));
    ASSERT_TRUE(child);
    auto session = rn::new_bridge_session(rn::BridgeLaunch{}, nullptr, rn::TurnSettings{}, std::nullopt);
    session.child->value = std::shared_ptr<brind::process::Child>(std::move(*child));
    {
        auto& table = rn::live_bridge_sessions();
        std::lock_guard lock(table.mutex);
        table.sessions.insert_or_assign("reach-chat", std::move(session));
    }
    ASSERT_TRUE(brind::testing::eventually([&] { return std::filesystem::exists(ports_file); }, std::chrono::seconds(20)));
    std::ifstream in(ports_file);
    const auto ports = nlohmann::json::parse(in);
    std::vector<std::uint16_t> found;
    for (const auto& s : rn::discover_local_servers()) found.push_back(s.port);
    EXPECT_EQ(found, (std::vector<std::uint16_t>{ports["every"].get<std::uint16_t>()}));
    rn::reset_live_bridge_sessions_for_tests();
}

}  // namespace
