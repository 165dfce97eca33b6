// The desktop host commands: the link opener with a stand-in opener program, the computer
// name rules, the page's log line, and the commands as the page reaches them.
#include "app/host_commands.hpp"
#include "app/startup_notices.hpp"

#include "commands/dispatcher.hpp"
#include "platform/files.hpp"
#include "platform/clock.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace brind::app {
using namespace std::chrono_literals;

namespace {

using brind::testing::scratch;

// An opener that writes each of its arguments on a line of `log` (the file appears whole).
fs::path fake_opener(const fs::path& dir, const fs::path& log) {
    fs::path p = dir / "opener";
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log.string()
                     << ".tmp' && mv '" << log.string() << ".tmp' '" << log.string() << "'\n";
    fs::permissions(p, fs::perms(0755));
    return p;
}

std::optional<std::string> wait_for_file(const fs::path& p) {
    for (int i = 0; i < 3000; ++i) {
        if (auto text = files::read_file(p)) return *text;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

shell::ReplyOutcome invoke(commands::Dispatcher& d, const std::string& name, nlohmann::json args) {
    auto out = std::make_shared<std::optional<shell::ReplyOutcome>>();
    shell::Invocation call;
    call.name = name;
    call.payload = std::move(args);
    call.webview_label = "main";
    call.reply = shell::Reply([out](shell::ReplyOutcome o) { *out = std::move(o); });
    EXPECT_TRUE(d.dispatch_invoke(std::move(call))) << name;
    EXPECT_TRUE(out->has_value()) << name;
    return out->value_or(shell::ReplyOutcome{false, "no answer"});
}

}  // namespace

TEST(HostCommands, OnlyTrimmedHttpLinksReachTheOpenerAsItsOneArgument) {
    fs::path dir = scratch("open");
    struct Case {
        const char* link;
        const char* handed;
    };
    const Case accepted[] = {{"  https://example.com/a b?q=1&r=$(id)  \n", "https://example.com/a b?q=1&r=$(id)"},
                             {"http://", "http://"}};
    for (const Case& c : accepted) {
        fs::path log = dir / "args";
        fs::remove(log);
        auto r = app::open_url_in_browser(c.link, fake_opener(dir, log).string());
        ASSERT_TRUE(r) << c.link << ": " << r.error().long_form();
        auto seen = wait_for_file(log);
        ASSERT_TRUE(seen) << c.link;
        EXPECT_EQ(*seen, std::string(c.handed) + "\n");
    }
    for (const char* link : {"HTTPS://example.com", "Http://example.com", "ftp://example.com", "file:///etc/passwd",
                             "mailto:a@example.com", "", "   ", "javascript:alert(1)"}) {
        fs::path log = dir / "refused";
        auto r = app::open_url_in_browser(link, fake_opener(dir, log).string());
        ASSERT_FALSE(r) << link;
        EXPECT_EQ(r.error().message(), "only http(s) links can be opened");
        EXPECT_FALSE(fs::exists(log)) << "nothing is started for " << link;
    }
    auto missing = app::open_url_in_browser("https://example.com", (dir / "no-such-opener").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message().find("spawn"), std::string::npos) << "the OS text alone";
    EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(HostCommands, ComputerNameSources) {
    using O = std::optional<std::string>;
    struct Case {
        const char* name;
        O file, computername, hostname;
        const char* want;
    };
    const Case cases[] = {
        {"dots dropped", O("my-box.local\n"), O("x"), O("y"), "my-boxlocal"},
        {"first 40", O(std::string(63, 'a')), {}, {}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"underscore kept, spaces trimmed", O("  a_b-1  "), {}, {}, "a_b-1"},
        {"file of blanks and dots", O(" .. \n"), {}, O("devbox"), "devbox"},
        {"no file", {}, {}, O("devbox"), "devbox"},
        {"COMPUTERNAME first", {}, O("WORK-PC"), O("devbox"), "WORK-PC"},
        {"a variable that filters to nothing gives nothing", {}, O("..."), O("devbox"), ""},
        {"nothing at all", {}, {}, {}, ""},
        {"non-ASCII dropped", O("caf\xC3\xA9-1"), {}, {}, "caf-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(app::computer_name_from(c.file, c.computername, c.hostname), c.want) << c.name;
}

TEST(HostCommands, DebugLogGoesToStandardOutputOnlyWhileTheLogIsOn) {
    unsetenv("BRIND_STARTUP_LOG");
    ::testing::internal::CaptureStdout();
    app::debug_log("page: hello");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    setenv("BRIND_STARTUP_LOG", "", 1);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    app::debug_log("page: hello");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("BRIND_STARTUP_LOG");
    EXPECT_TRUE(out.starts_with("[startup] arrived +")) << out;
    EXPECT_TRUE(out.ends_with("ms  page: hello\n")) << out;
    EXPECT_EQ(err, "");
}

TEST(HostCommands, ThePageReachesEveryHostAndUpdateCommand) {
    fs::path home = scratch("dispatch");
    // The notes go to the services' data folder, whatever the environment says.
    const fs::path data = home / "own-data";
    auto services = std::make_shared<commands::Services>(commands::Services{.data_dir = data});
    commands::Dispatcher d([](std::function<void()> task) { task(); }, services);
    app::register_app_handlers(d);
    app::register_note_handlers(d);
    for (auto missing : d.missing_handlers())
        for (const char* mine : {"open_external", "computer_name", "debug_log", "started_in_tray", "update_starting",
                                 "prepare_update_install", "update_self_install", "mac_temporary_place"})
            EXPECT_NE(missing, mine);

    auto refused = invoke(d, "open_external", {{"url", "ftp://x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "only http(s) links can be opened");
    EXPECT_TRUE(invoke(d, "computer_name", nlohmann::json::object()).value.is_string());
    EXPECT_EQ(invoke(d, "debug_log", {{"message", "x"}}).value, nullptr);
    EXPECT_EQ(invoke(d, "started_in_tray", nlohmann::json::object()).value, false);
    EXPECT_EQ(invoke(d, "mac_temporary_place", nlohmann::json::object()).value, nullptr);

    runtime::ManualClock clock(1'700'000'000'123ULL);
    runtime::set_clock_for_tests(&clock);
    EXPECT_EQ(invoke(d, "update_starting", nlohmann::json::object()).value, nullptr);
    EXPECT_EQ(files::read_file(data / "update-restart.json").value_or(""),
              R"({"pid":)" + std::to_string(getpid()) + R"(,"at_ms":1700000000123,"version":""})");
    EXPECT_EQ(invoke(d, "prepare_update_install", nlohmann::json::object()).value, 0);
    EXPECT_EQ(files::read_file(data / "quit-for-update.json").value_or(""),
              R"({"pid":)" + std::to_string(getpid()) + R"(,"at_ms":1700000000123})");

    // A note that cannot be written: update_starting says why, prepare_update_install does not.
    fs::remove_all(data);
    std::ofstream(data) << "a file where the folder should be";
    auto failed = invoke(d, "update_starting", nlohmann::json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("update-restart.json"), std::string::npos) << failed.value;
    auto quiet = invoke(d, "prepare_update_install", nlohmann::json::object());
    EXPECT_TRUE(quiet.ok);
    EXPECT_EQ(quiet.value, 0);
    runtime::set_clock_for_tests(nullptr);

    unsetenv("APPIMAGE");
    EXPECT_EQ(invoke(d, "update_self_install", nlohmann::json::object()).value, false);
    setenv("APPIMAGE", "", 1);
    EXPECT_EQ(invoke(d, "update_self_install", nlohmann::json::object()).value, false);
    setenv("APPIMAGE", "/opt/brindlemarsh.AppImage", 1);
    EXPECT_EQ(invoke(d, "update_self_install", nlohmann::json::object()).value, true);
    unsetenv("APPIMAGE");

    // Without a data folder neither note is written anywhere.
    commands::Dispatcher homeless([](std::function<void()> task) { task(); },
                                  std::make_shared<commands::Services>());
    app::register_note_handlers(homeless);
    for (const char* name : {"update_starting", "prepare_update_install"}) {
        auto answer = invoke(homeless, name, nlohmann::json::object());
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(answer.value, std::string(commands::k_no_data_dir_text)) << name;
    }
}

TEST(HostCommands, StartupNoticesAreGivenOnceEachInTheOrderTheyCame) {
    // Services without a list have nothing to tell.
    commands::Dispatcher none(nullptr);
    app::register_app_handlers(none);
    EXPECT_EQ(invoke(none, "startup_notices", nlohmann::json::object()).value, nlohmann::ordered_json::array());

    auto notices = std::make_shared<app::StartupNotices>();
    commands::Dispatcher d(nullptr, std::make_shared<commands::Services>(commands::Services{.startup_notices = notices}));
    app::register_app_handlers(d);
    EXPECT_EQ(invoke(d, "startup_notices", nlohmann::json::object()).value, nlohmann::ordered_json::array());
    notices->add({"settings-damaged", app::settings_damaged_text("/d/settings.json.damaged-1")});
    notices->add({"other", "Second."});
    auto first = invoke(d, "startup_notices", nlohmann::json::object());
    EXPECT_EQ(first.value.dump(),
              R"([{"kind":"settings-damaged","text":"Your settings file could not be read. A copy was kept at )"
              R"(/d/settings.json.damaged-1. Default settings are in use."},{"kind":"other","text":"Second."}])");
    // Taken notices are not given again; a later one is.
    notices->add({"late", "Third."});
    EXPECT_EQ(invoke(d, "startup_notices", nlohmann::json::object()).value.dump(),
              R"([{"kind":"late","text":"Third."}])");
    EXPECT_EQ(invoke(d, "startup_notices", nlohmann::json::object()).value, nlohmann::ordered_json::array());
}

}  // namespace brind::app
