// The real Expo tools (the version pinned in tests/pane/npm) started by expo_start on the local
// network, offline: the phone's address is found in what they print.
#include "pane/expo_fixture.hpp"

#include "pane/serve/expo_output.hpp"

#include <cstdlib>
#include <sstream>

namespace brind::testing {
namespace {

const fs::path k_expo_app = fs::path(BRIND_SOURCE_DIR) / "tests" / "pane" / "npm";

bool node_on_path() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return true;
    return false;
}

// An address towards which this machine has a route that leaves from a network address.
std::optional<std::string> probe_with_a_route() {
    const std::string fixed = pane::ExpoSettings{}.lan_probe_address;
    if (pane::find_lan_address(fixed)) return fixed;
    return own_network_address();
}

TEST(ExpoCli, TheRealToolsOnTheLocalNetworkReportTheirAddress) {
    if (!node_on_path()) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(k_expo_app / "node_modules" / ".bin" / "expo"))
        GTEST_SKIP() << "tests/pane/npm is not installed (scripts/setup runs npm ci there)";
    const auto probe = probe_with_a_route();
    if (!probe) GTEST_SKIP() << "this machine has no network address besides loopback";
    ExpoHome h;
    h.env.set("EXPO_OFFLINE", "1");
    h.settings->lan_probe_address = *probe;
    // The app's files are copied and its packages linked, so that what Expo keeps in the
    // project (.expo) stays out of the sources.
    for (const char* name : {"package.json", "app.json", "index.js"})
        fs::copy_file(k_expo_app / name, h.project.path() / name, fs::copy_options::overwrite_existing);
    fs::create_directory_symlink(k_expo_app / "node_modules", h.project.path() / "node_modules");
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return !h.events("url").empty() || !h.events("exit").empty(); },
                           std::chrono::seconds(25)))
        << h.status().dump(1);
    ASSERT_EQ(h.events("url").size(), 1u) << h.status().dump(1);
    const std::string url = h.events("url")[0].value("url", "");
    EXPECT_TRUE(url.starts_with("exp://")) << url;
    EXPECT_TRUE(url.ends_with(":8081")) << url;
    const json status = h.status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["url"], url);
    ASSERT_TRUE(h.call("expo_stop").ok);
}

}  // namespace
}  // namespace brind::testing
