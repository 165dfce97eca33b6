// The mobile-project development server through the page's four commands, with a stand-in
// for the project's Expo tools that prints as the real one does, serves a manifest, leaves
// processes behind and exits with a chosen code.
#include "pane/expo_fixture.hpp"

#include "pane/serve/expo_output.hpp"

#include <algorithm>

namespace brind::testing {
namespace {

const json k_not_running = {{"running", false}, {"url", nullptr}, {"tunnel", false}, {"root", nullptr},
                            {"log", json::array()}};

bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(ExpoServer, DetectReadsTheDependenciesOfPackageJson) {
    TempDir dir("brind-expo-detect");
    struct Case {
        const char* package;  // null: no package.json
        bool expo;
    };
    const Case cases[] = {
        {R"({"dependencies":{"expo":"56.0.23"}})", true},
        {R"({"devDependencies":{"expo":null}})", true},
        {R"({"dependencies":{"react":"19"},"devDependencies":{"expo":"*"}})", true},
        {R"({"dependencies":{"react":"19"}})", false},
        {R"({"dependencies":["expo"],"devDependencies":"expo"})", false},
        {R"({"expo":{"name":"x"}})", false},
        {R"({"dependencies":{"expo":"1"},})", false},  // does not parse
        {R"({"dependencies":{"expo":"1","expo":"2"}})", false},  // duplicate keys are refused
        {"[]", false},
        {nullptr, false},
    };
    ExpoHome h;
    for (const auto& c : cases) {
        fs::remove(dir.path() / "package.json");
        if (c.package) put_file(dir.path() / "package.json", c.package);
        auto answer = h.call("expo_detect", {{"path", dir.path().string()}});
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.expo) << (c.package ? c.package : "no package.json");
    }
    EXPECT_FALSE(h.call("expo_detect", json::object()).ok);
    EXPECT_EQ(h.status(), k_not_running);
    EXPECT_TRUE(h.call("expo_stop").ok);  // with no server: nothing to do
}

TEST(ExpoServer, ALanRunLogsCleanLinesSendsTheAddressOnceAndItsExit) {
    ExpoHome h;
    h.install_fake_expo(h.project.path(),
                        {{"stdout",
                          {"\x1b[32mReady\x1b[0m", "   ", "\x1b[2K\x1b[1G", "\x1b]8;;https://docs.test\x07" "Docs\x1b]8;;\x07  ",
                           "\x1b[1mMetro waiting on\x1b[22m exp://192.168.1.20:8081", "again exp://192.168.1.20:8081",
                           "Logs at http://localhost:8081"}},
                         {"stderr_hex", {"636166c3207761726e696e670d"}},  // "caf\xc3 warning\r"
                         {"exit_code", 3}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return h.events("exit").size() == 1; }));

    const std::vector<std::string> lines = h.line_texts();
    EXPECT_EQ(lines.size(), 6u);
    EXPECT_TRUE(has_line(lines, "Ready"));
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Docs") != lines.end());
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "caf\xef\xbf\xbd warning") != lines.end());
    EXPECT_TRUE(has_line(lines, "Metro waiting on exp://192.168.1.20:8081"));
    // The address follows its line, and is sent once.
    const std::vector<json> all = h.events();
    const auto url_at = std::find_if(all.begin(), all.end(), [](const json& e) { return e["kind"] == "url"; });
    ASSERT_NE(url_at, all.end());
    EXPECT_EQ(*url_at, json({{"kind", "url"}, {"url", "exp://192.168.1.20:8081"}}));
    EXPECT_EQ((url_at - 1)->value("text", ""), "Metro waiting on exp://192.168.1.20:8081");
    EXPECT_EQ(h.events("url").size(), 1u);
    // Everything it wrote before it ended comes before its exit.
    EXPECT_EQ(all.back(), json({{"kind", "exit"}, {"code", 3}}));
    EXPECT_EQ(h.events("exit"), std::vector<json>({{{"kind", "exit"}, {"code", 3}}}));
    EXPECT_EQ(h.status(), k_not_running);

    // Started as the project's own tool, from the project, in a group of its own, with nothing on stdin.
    const std::vector<json> runs = ExpoHome::runs_in(h.project.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({"start", "--lan", "--port", "8081"}));
    EXPECT_EQ(runs[0]["cwd"], h.project.path().string());
    EXPECT_EQ(runs[0]["env"], json({{"BROWSER", "none"}, {"EXPO_NO_TELEMETRY", "1"}, {"FORCE_COLOR", "0"}}));
    EXPECT_EQ(runs[0]["stdin_is_null"], true);
    EXPECT_NE(runs[0]["pgid"].get<pid_t>(), ::getpgid(0));
    EXPECT_FALSE(fs::exists(h.project.path() / "npm-calls.txt"));
}

TEST(ExpoServer, TheLogKeepsTheLast300LinesOfARunningServer) {
    ExpoHome h;
    h.install_fake_expo(h.project.path(), {{"numbered", 301}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return h.events("line").size() == 301; }));
    const json status = h.status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["tunnel"], false);
    EXPECT_EQ(status["url"], nullptr);
    EXPECT_EQ(status["root"], h.project.path().string());
    ASSERT_EQ(status["log"].size(), 300u);
    EXPECT_EQ(status["log"].front(), "line 2");
    EXPECT_EQ(status["log"].back(), "line 301");
}

TEST(ExpoServer, TheLogKeepsTheOrderOfTheLineEventsAcrossBothStreams) {
    // Both readers have a full pipe to work through at once, so their lines interleave.
    std::vector<std::string> out, err;
    for (int i = 1; i <= 120; ++i) {
        out.push_back("out " + std::to_string(i));
        err.push_back("err " + std::to_string(i));
    }
    ExpoHome h;
    h.install_fake_expo(h.project.path(), {{"stdout", out}, {"stderr", err}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return h.events("line").size() == 240; }));
    EXPECT_EQ(h.status()["log"], json(h.line_texts()));
}


TEST(ExpoServer, OnTheLocalNetworkALocalhostPortBecomesTheMachinesAddress) {
    const auto own = own_network_address();
    if (!own) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    ExpoHome h;
    h.settings->lan_probe_address = *own;
    h.install_fake_expo(h.project.path(),
                        {{"stdout", {"exp:// is the scheme", "on localhost:99999 first", "Waiting on http://localhost:8082"}}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return !h.events("url").empty(); }));
    EXPECT_EQ(h.events("url"), std::vector<json>({{{"kind", "url"}, {"url", "exp://" + *own + ":8082"}}}));
    EXPECT_EQ(h.status()["url"], "exp://" + *own + ":8082");
}

TEST(ExpoServer, ATunnelRunInstallsThePinnedPackageAndFindsTheHostInTheManifest) {
    ExpoHome h;
    // The port is named again and again before the tunnel is up: one poll asks at a time.
    h.install_fake_expo(h.project.path(), {{"manifest_suffix", ".tunnel.test"}, {"port_lines", 6}});
    ASSERT_TRUE(h.start(h.project.path(), true).ok);
    ASSERT_TRUE(eventually([&] { return !h.events("url").empty(); }));
    EXPECT_EQ(h.events("url"), std::vector<json>({{{"kind", "url"}, {"url", "exp://q7-anonymous-8081.tunnel.test"}}}));
    const json status = h.status();
    EXPECT_EQ(status["tunnel"], true);
    EXPECT_EQ(status["url"], "exp://q7-anonymous-8081.tunnel.test");
    EXPECT_EQ(file_text(h.project.path() / "npm-calls.txt"),
              "install --save-dev @expo/ngrok@4.1.3 --no-audit --no-fund\n");
    EXPECT_EQ(ExpoHome::runs_in(h.project.path()).at(0)["argv"], json({"start", "--tunnel", "--port", "8081"}));
    // Three answers were needed, and each request is the one the server expects.
    const std::string requests = file_text(h.project.path() / "fake-expo-requests.txt");
    std::size_t count = 0;
    for (std::size_t at = requests.find("GET / HTTP/1.1\r\n"); at != std::string::npos;
         at = requests.find("GET / HTTP/1.1\r\n", at + 1))
        ++count;
    EXPECT_EQ(count, 3u) << requests;
    for (const char* header : {"Host: localhost:", "expo-platform: android\r\n",
                               "Accept: application/expo+json,application/json\r\n", "Connection: close\r\n"})
        EXPECT_NE(requests.find(header), std::string::npos) << header;
}

TEST(ExpoServer, ATunnelRunWithItsPackageInstalledStartsStraightAway) {
    ExpoHome h;
    fs::create_directories(h.project.path() / "node_modules" / "@expo" / "ngrok");
    h.install_fake_expo(h.project.path(), {{"manifest_suffix", ".tunnel.test"}});
    ASSERT_TRUE(h.start(h.project.path(), true).ok);
    ASSERT_TRUE(eventually([&] { return !h.events("url").empty(); }));
    EXPECT_FALSE(fs::exists(h.project.path() / "npm-calls.txt"));  // the tunnel package is there
    EXPECT_EQ(h.events("url").size(), 1u);
}

TEST(ExpoServer, RefusedStartsRunNothingAndLeaveTheRunningServerAlone) {
    ExpoHome h;
    h.install_fake_expo(h.project.path(), {{"stdout", {"first server up"}}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return has_line(h.line_texts(), "first server up"); }));

    TempDir plain("brind-expo-plain");
    ExpoHome::write_package(plain.path(), R"({"dependencies":{"react":"19"}})");
    auto refused = h.start(plain.path());
    EXPECT_EQ(refused.ok, false);
    EXPECT_EQ(refused.value, std::string(pane::k_not_expo_text));

    // An Expo app whose tools are not installed: nothing runs (npx would fetch them).
    TempDir bare("brind-expo-bare");
    ExpoHome::write_package(bare.path(), R"({"devDependencies":{"expo":"56.0.23"}})");
    for (bool tunnel : {false, true}) {
        refused = h.start(bare.path(), tunnel);
        EXPECT_EQ(refused.ok, false);
        EXPECT_EQ(refused.value, std::string(pane::k_expo_tools_missing_text));
    }
    EXPECT_FALSE(fs::exists(bare.path() / "npx-ran"));
    EXPECT_FALSE(fs::exists(bare.path() / "npm-calls.txt"));

    const json status = h.status();
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["root"], h.project.path().string());
    EXPECT_EQ(ExpoHome::runs_in(h.project.path()).size(), 1u);
}

TEST(ExpoServer, StopEndsTheWholeGroupAndSendsNoExit) {
    ExpoHome h;
    h.install_fake_expo(h.project.path(), {{"stdout", {"serving"}}, {"grandchild", "hold"}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return has_line(h.line_texts(), "serving"); }));
    const pid_t group = ExpoHome::runs_in(h.project.path()).at(0)["pgid"].get<pid_t>();
    ASSERT_TRUE(eventually([&] { return live_members_of_group(group) >= 2; }));  // the grandchild is up

    ASSERT_TRUE(h.call("expo_stop").ok);
    EXPECT_EQ(live_members_of_group(group), 0);
    EXPECT_EQ(h.status(), k_not_running);
    EXPECT_TRUE(h.call("expo_stop").ok);
    EXPECT_TRUE(h.events("exit").empty());
}

TEST(ExpoServer, AServerThatEndsByItselfTakesItsGroupAlongAndIsReportedOnce) {
    ExpoHome h;
    h.install_fake_expo(h.project.path(), {{"grandchild", "hold"}, {"exit_code", 0}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return h.events("exit").size() == 1; }));
    const pid_t group = ExpoHome::runs_in(h.project.path()).at(0)["pgid"].get<pid_t>();
    EXPECT_EQ(h.events("exit").front(), json({{"kind", "exit"}, {"code", 0}}));
    EXPECT_EQ(live_members_of_group(group), 0);  // the grandchild held the pipes; it went too
    EXPECT_EQ(h.status(), k_not_running);

    // A later run of the same folder starts afresh and its own end is the second exit.
    h.install_fake_expo(h.project.path(), {{"stdout", {"second"}}, {"exit_code", 5}});
    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return h.events("exit").size() == 2; }));
    EXPECT_EQ(h.events("exit").back(), json({{"kind", "exit"}, {"code", 5}}));
}

TEST(ExpoServer, ARestartKeepsWhatTheOldRunLeftBehindOutOfTheNewRun) {
    ExpoHome h;
    TempDir second("brind-expo-second");
    ExpoHome::write_package(second.path(), R"({"dependencies":{"expo":"56.0.23"}})");
    h.install_fake_expo(h.project.path(), {{"stdout", {"first up"}}, {"grandchild", "escape"}});
    h.install_fake_expo(second.path(), {{"stdout", {"second up", "exp://10.1.2.3:8081"}}});

    ASSERT_TRUE(h.start(h.project.path()).ok);
    ASSERT_TRUE(eventually([&] { return has_line(h.line_texts(), "old run tick"); }));
    const pid_t first_group = ExpoHome::runs_in(h.project.path()).at(0)["pgid"].get<pid_t>();
    ASSERT_TRUE(h.start(second.path()).ok);
    EXPECT_EQ(live_members_of_group(first_group), 0);  // the escaped grandchild left the group

    // The escaped grandchild of the first run keeps printing while the second one runs.
    ASSERT_TRUE(eventually([&] { return !h.events("url").empty(); }));
    const std::string ticks_then = file_text(h.project.path() / "escaped.ticks");
    ASSERT_TRUE(eventually([&] { return file_text(h.project.path() / "escaped.ticks") != ticks_then; }));

    const json status = h.status();
    EXPECT_EQ(status["root"], second.path().string());
    EXPECT_EQ(status["url"], "exp://10.1.2.3:8081");
    EXPECT_EQ(status["log"], json({"second up", "exp://10.1.2.3:8081"}));
    EXPECT_EQ(h.events("url").size(), 1u);
    EXPECT_TRUE(h.events("exit").empty());  // the first run's watcher said nothing
    const std::vector<std::string> lines = h.line_texts();
    const auto second_up = std::find(lines.begin(), lines.end(), "second up");
    ASSERT_NE(second_up, lines.end());
    EXPECT_FALSE(std::any_of(second_up, lines.end(), [](const std::string& l) { return l.starts_with("old run"); }));
}

}  // namespace
}  // namespace brind::testing
