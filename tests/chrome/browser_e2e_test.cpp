// The whole link with the real browser: the start-up registration's manifest makes Chromium
// start the real host for the test extension, which answers each request with the request.
#include "chrome/link.hpp"
#include "chrome/listener.hpp"
#include "chrome/registration.hpp"
#include "chrome/requests.hpp"

#include <signal.h>

#include <fstream>

#include "chrome/link_harness.hpp"
#include "fixtures/eventually.hpp"
#include "pane/headless_fixture.hpp"
#include "platform/runtime.hpp"
#include "state/paths.hpp"

namespace {

namespace chrome = brind::chrome;
namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The uid a process runs as, from /proc.
std::optional<uid_t> uid_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return std::nullopt;
}

// The host processes this test's Chromium started: the program with the test extension's
// origin and the scratch HOME (the host tests beside this one start hosts of their own).
std::vector<int> hosts_for(const std::string& origin, const fs::path& home) {
    std::vector<int> out;
    const std::string home_entry = "HOME=" + home.string() + std::string(1, '\0');
    for (int pid : brind::testing::live_processes_with(origin)) {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (!brind::testing::file_text(proc + "/cmdline").starts_with(BRIND_EXE)) continue;
        const std::string environ = std::string(1, '\0') + brind::testing::file_text(proc + "/environ");
        if (environ.find(std::string(1, '\0') + home_entry) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// Runs as the test user: registers, listens, starts Chromium, and reports what it saw.
json run_link_as_user(const fs::path& scratch) {
    json seen;
    const fs::path home = scratch / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("APPIMAGE", std::string(BRIND_EXE).c_str(), 1);  // the program the manifest names
    fs::create_directories(home / ".config/chromium");
    chrome::register_chrome_host_at_startup();
    seen["manifest"] = fs::exists(home / ".config/chromium/NativeMessagingHosts/com.brindlemarsh.chrome.json");
    chrome::reset_chrome_link_state_for_tests();
    auto listener = chrome::serve_chrome_socket({brind::state::resolve_app_data_dir(), nullptr, chrome::built_in_extension_ids()});
    const std::string origin = brind::chrome_test::dev_origin();
    const fs::path browser = brind::testing::test_user_chromium(scratch, home);

    const std::vector<std::vector<std::string>> flag_sets = {{}, {"--disable-features=DisableLoadExtensionCommandLineSwitch"}};
    std::unique_ptr<brind::process::Child> chromium;
    for (const auto& extra : flag_sets) {
        brind::process::SpawnOptions options;
        options.argv = {browser.string(), "--headless=new", "--no-first-run", "--no-default-browser-check",
                        "--disable-gpu", "--user-data-dir=" + (home / ".config/chromium").string(),
                        "--load-extension=" + (scratch / "echo_extension").string()};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        options.argv.push_back("about:blank");
        options.out = options.err = brind::process::SpawnOptions::Stdio::null;
        auto started = brind::process::spawn(std::move(options));
        if (!started) return {{"error", started.error().long_form()}};
        chromium = std::move(*started);
        // A host that Chromium started shows that it took the extension; only a browser that
        // never starts one is tried again with the switch that lets it load extensions.
        const auto host_or_link = [&] { return chrome::current_link().has_value() || !hosts_for(origin, home).empty(); };
        if (brind::testing::eventually(host_or_link, 40s)) {
            brind::testing::eventually([] { return chrome::current_link().has_value(); }, 40s);
            break;
        }
        chromium.reset();  // kills its group
    }
    seen["linked"] = chrome::current_link().has_value();
    if (!chromium || !seen["linked"]) return seen;
    const auto hosts = hosts_for(origin, home);
    seen["hosts"] = hosts.size();
    if (!hosts.empty()) seen["host_uid"] = uid_of(hosts.front()).value_or(0);

    brind::runtime::CancelFlag stop;
    auto answer = chrome::ask_chrome_extension("chat-9", "text", {{"probe", 1}}, stop, false);
    seen["answer"] = answer ? *answer : json(answer.error().message());

    chromium->kill_group();
    (void)chromium->wait();
    seen["host_gone"] = brind::testing::eventually([&] { return hosts_for(origin, home).empty(); }, 20s);
    seen["unlinked"] = brind::testing::eventually([] { return !chrome::current_link().has_value(); }, 20s);
    listener->stop();
    return seen;
}

TEST(ChromeWithRealBrowser, ARequestRoundTripsThroughTheRegisteredHost) {
    if (const auto missing = brind::testing::chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;
    brind::testing::TempDir scratch("brind-chrome-e2e");
    fs::copy(BRIND_ECHO_EXTENSION, scratch.path() / "echo_extension", fs::copy_options::recursive);
    fs::create_directories(scratch.path() / "home");
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) brind::testing::give_to_test_user(entry.path());
    brind::testing::give_to_test_user(scratch.path());

    auto text = brind::testing::run_as_test_user([&] { return run_link_as_user(scratch.path()).dump(); });
    ASSERT_TRUE(text) << "the test user's part did not finish";
    const json seen = json::parse(*text);
    SCOPED_TRACE(seen.dump());
    EXPECT_EQ(seen["manifest"], true);
    ASSERT_EQ(seen["linked"], true) << "the extension's worker never connected through the host";
    EXPECT_EQ(seen["hosts"], 1);
    const auto ids = brind::testing::test_user_ids();
    if (::geteuid() == 0 && ids) {
        EXPECT_EQ(seen["host_uid"], ids->first);
    }
    ASSERT_TRUE(seen["answer"].is_object()) << seen["answer"];
    EXPECT_EQ(seen["answer"]["echo"]["action"], "text");
    EXPECT_EQ(seen["answer"]["echo"]["session"], "chat-9");
    EXPECT_EQ(seen["answer"]["echo"]["args"], (json{{"probe", 1}}));
    EXPECT_EQ(seen["host_gone"], true);
    EXPECT_EQ(seen["unlinked"], true);
}

}  // namespace
