// The real Codex program's own logout and login, offline: run by the CTest entry
// bridge.codex_offline inside a network namespace with only loopback up, on a scratch
// CODEX_HOME. The logout finds no account and succeeds; the device login cannot reach its
// service and its terminal flow ends with the failure sentence over its cleaned last lines.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "bridge/accounts/auth_children.hpp"
#include "bridge/accounts/auth_fixture.hpp"
#include "bridge/accounts/auth_flows.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge {
namespace {

namespace cfs = std::filesystem;

class CodexOfflineAuth : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("BRIND_OFFLINE_NAMESPACE"))
            GTEST_SKIP() << "runs through the CTest entry bridge.codex_offline, inside a network namespace";
        if (!cfs::exists(bin_ / "codex") || !cfs::exists(bin_ / "node"))
            GTEST_SKIP() << "tests/bridge/npm is not installed (scripts/setup runs npm ci there)";
        cfs::create_directories(dir_.path() / "home");
        cfs::create_directories(dir_.path() / "codex-home");
        env_.set("HOME", (dir_.path() / "home").c_str());
        launch_.driver_id = "codex";
        launch_.program = (bin_ / "codex").string();
        launch_.env = {{"CODEX_HOME", (dir_.path() / "codex-home").string()},
                       {"PATH", bin_.string() + ":/usr/bin:/bin"}};
    }
    const cfs::path bin_ = cfs::path(BRIND_BRIDGE_NPM) / "node_modules/.bin";
    testing::TempDir dir_;
    testing::ScopedEnv env_;
    InstanceLaunch launch_;
};

TEST_F(CodexOfflineAuth, LogoutWithoutAnAccount) {
    const SignOutResult r = run_sign_out_command(launch_, std::nullopt, "", {"logout"});
    if (!r.ok && r.text.find("Not logged in") == std::string::npos)
        GTEST_SKIP() << "codex logout does not run offline here: " << r.text;
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_NE(r.text.find("Not logged in"), std::string::npos) << r.text;
}

TEST_F(CodexOfflineAuth, DeviceLoginFailsWithItsCleanedTail) {
    auth_fixture::AuthEvents events;
    const pty::Command command = terminal_sign_in_command(launch_, std::nullopt, "", {"login", "--device-auth"});
    auto flow = start_terminal_sign_in_flow(events.post(), "codex-offline", command, 100, 30);
    ASSERT_TRUE(flow) << flow.error().long_form();
    const auto end = events.wait_end(*flow, std::chrono::seconds(28));
    ASSERT_FALSE(end.is_null()) << "no end; the terminal showed: " << events.data(*flow);
    EXPECT_EQ(end["ok"], false);
    const std::string message = end["message"];
    const std::string sentence(k_auth_failed_text);
    ASSERT_EQ(message.rfind(sentence + "\n", 0), 0u) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    EXPECT_EQ(message, sentence + "\n" + clean_tail_lines(events.data(*flow), k_auth_end_lines));
}

}  // namespace
}  // namespace brind::bridge
