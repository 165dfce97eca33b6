// The real Claude Code program from tests/bridge/npm, offline: run by the CTest entry
// bridge.claude_offline inside a network namespace of its own with only the loopback
// interface up, beside the scripted model it is pointed at, with a scratch home and
// configuration folder, a dummy key, and its update and telemetry switches off.

#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "bridge/claude_probe.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/scripted_model.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_dummy_key = "sk-ant-dummy-offline-key-5b1f";

// Processes whose command line holds `needle`, found by one pass over /proc.
std::vector<std::string> cmdlines_holding(const std::string& needle) {
    std::vector<std::string> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
        const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(needle) != std::string::npos) found.push_back(std::string(entry->d_name) + ": " + cmdline);
    }
    ::closedir(proc);
    return found;
}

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
        // The scan sees a key that does stand in a command line.
        process::SpawnOptions holder;
        holder.argv = {"sh", "-c", "sleep 20", k_dummy_key};
        auto child = process::spawn(holder);
        ASSERT_TRUE(child);
        EXPECT_EQ(cmdlines_holding(k_dummy_key).size(), 1u);
        process::kill_process_group(**child);
    }
    brind::testing::ScriptedModel model({}, (dir_.path() / "model.log").string());
    std::atomic<bool> probing{true};
    // While the probe runs, no process shows the key in its arguments.
    auto scan = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        while (probing) {
            for (auto& hit : cmdlines_holding(k_dummy_key)) seen.push_back(std::move(hit));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return seen;
    });
    auto report = probe_claude(request(model.base_url()));
    probing = false;
    EXPECT_EQ(scan.get(), std::vector<std::string>{});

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

}  // namespace
}  // namespace brind::bridge
