// The program's command-line modes, run as real child processes, and the decisions behind them.
#include "app/notes.hpp"
#include "app/run.hpp"
#include "fixtures/files.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace brind::app {

namespace {

struct Outcome {
    int code = -1;
    std::string out, err;
};

Outcome run_exe(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                std::vector<std::string> env_remove = {}) {
    process::SpawnOptions opts;
    opts.argv = {BRIND_EXE};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.env_set = std::move(env);
    // GTK and WebKit keep global allocations for the life of the process.
    opts.env_set.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
    opts.env_remove = std::move(env_remove);
    opts.env_remove.push_back("BRIND_STARTUP_LOG");
    for (auto& [k, v] : opts.env_set)
        std::erase(opts.env_remove, k);
    auto r = process::run(opts, std::chrono::seconds(60), nullptr);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().long_form());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    return {r->status.code.value_or(-1), r->out, r->err};
}

fs::path temp_dir(const char* name) { return brind::testing::scratch(name); }

}  // namespace

TEST(Modes, SelectionFollowsArgumentPositions) {
    using M = app::Mode;
    struct Case {
        std::vector<std::string> args;
        M mode;
    } cases[] = {
        {{}, M::window},
        {{"--bm-pdf-text"}, M::pdf_text},
        {{"--tray", "--bm-pdf-text"}, M::window},
        {{"--bm-pdf-pages", "2"}, M::pdf_pages},
        {{"--register-chrome-host"}, M::register_chrome_host},
        {{"--tray", "--register-chrome-host"}, M::window},
        {{"--tray", "--chrome-native-host"}, M::chrome_native_host},
        {{"chrome-extension://"}, M::chrome_native_host},
        {{"x", "chrome-extension://abcdef/"}, M::chrome_native_host},
        {{"chrome-extension:/"}, M::window},
        {{"--control-handoff", "--tray"}, M::window},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::select_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
    }
}

TEST(Modes, PdfPageArguments) {
    auto a = app::parse_pdf_pages_args({"--bm-pdf-pages"});
    EXPECT_EQ(a.first, 1u);
    EXPECT_EQ(a.count, 3u);
    EXPECT_FALSE(a.out_dir);
    a = app::parse_pdf_pages_args({"--bm-pdf-pages", "x", "7"});
    EXPECT_EQ(a.first, 1u);
    EXPECT_EQ(a.count, 7u);
    a = app::parse_pdf_pages_args({"--bm-pdf-pages", "+2", "nope", "/tmp/out"});
    EXPECT_EQ(a.first, 2u);
    EXPECT_EQ(a.count, 3u);
    EXPECT_EQ(a.out_dir, "/tmp/out");
    EXPECT_EQ(app::parse_u32_arg("4294967295"), 4294967295u);
    EXPECT_FALSE(app::parse_u32_arg("4294967296"));
    EXPECT_FALSE(app::parse_u32_arg("-1"));
    EXPECT_FALSE(app::parse_u32_arg("+"));
}

// The Chrome modes run before any window is built: a host started for no extension of this
// build ends at once and silently, and the registration says where it wrote the manifest.
TEST(Modes, ChromeModesRunWithoutTheWindow) {
    for (std::vector<std::string> args : {std::vector<std::string>{"--tray", "--chrome-native-host"},
                                          {"chrome-extension://abcdefghijklmnop/"}}) {
        auto o = run_exe(args);
        EXPECT_EQ(o.code, 0) << args[0];
        EXPECT_TRUE(o.err.empty()) << o.err;
        EXPECT_TRUE(o.out.empty());
    }
    const fs::path home = temp_dir("chrome-home");
    auto o = run_exe({"--register-chrome-host"}, {{"HOME", home.string()}, {"APPIMAGE", ""}});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "Registered com.brindlemarsh.chrome (" +
                         (home / ".config/google-chrome/NativeMessagingHosts/com.brindlemarsh.chrome.json").string() + ")\n");
}

TEST(Modes, StartupLogFirstLineAndSilenceWithoutIt) {
    // Without a display the shell cannot be built: the window mode exits with 101 after
    // its first log line.
    fs::path data = temp_dir("log");
    std::vector<std::string> no_display = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto on = run_exe({}, {{"BRIND_STARTUP_LOG", ""}, {"XDG_DATA_HOME", data.string()}}, no_display);
    EXPECT_EQ(on.code, 101);
    ASSERT_FALSE(on.err.empty());
    EXPECT_EQ(on.err.substr(0, on.err.find('\n')), "[startup] arrived +0ms  run: enter");

    auto off = run_exe({}, {{"XDG_DATA_HOME", data.string()}}, no_display);
    EXPECT_EQ(off.code, 101);
    EXPECT_EQ(off.err.find("[startup]"), std::string::npos) << off.err;
    EXPECT_NE(off.err.find("error while building the application"), std::string::npos) << off.err;
}

TEST(Handoff, NoteDecidesTrayAndIsDeleted) {
    fs::path dir = temp_dir("handoff");
    auto write_note = [&](const std::string& text) { std::ofstream(dir / "handoff.json") << text; };

    write_note(R"({"pid":42,"tray":false})");
    EXPECT_FALSE(app::decide_handoff_tray({"--control-handoff", "--tray"}, dir.string()));
    EXPECT_FALSE(fs::exists(dir / "handoff.json"));

    write_note(" [42, true] ");
    EXPECT_TRUE(app::decide_handoff_tray({"--control-handoff"}, dir.string()));
    EXPECT_FALSE(fs::exists(dir / "handoff.json"));

    // No note, or one that does not parse: --tray decides.
    EXPECT_TRUE(app::decide_handoff_tray({"--control-handoff", "--tray"}, dir.string()));
    EXPECT_FALSE(app::decide_handoff_tray({"--control-handoff"}, dir.string()));
    write_note(R"({"pid":1,"tray":true,"tray":true})");
    EXPECT_TRUE(app::decide_handoff_tray({"--control-handoff", "--tray"}, dir.string()));
    write_note(R"({"pid":-1,"tray":true})");
    EXPECT_FALSE(app::decide_handoff_tray({"--control-handoff"}, dir.string()));

    // Without --control-handoff the note is not read.
    write_note(R"({"pid":1,"tray":true})");
    EXPECT_FALSE(app::decide_handoff_tray({}, dir.string()));
    EXPECT_TRUE(fs::exists(dir / "handoff.json"));
}

// Only a process started for automation takes a shorter beat limit, and only a usable one;
// the other timings stay the named constants.
TEST(WatchdogTimingsAtStart, OnlyAnAutomationStartShortensTheBeatLimit) {
    using std::chrono::milliseconds;
    const std::vector<std::pair<std::vector<std::string>, milliseconds>> cases = {
        {{}, k_stale_beat_limit},
        {{"--watchdog-stale-ms=3000"}, k_stale_beat_limit},
        {{"--automation", "--watchdog-stale-ms=3000"}, milliseconds(3000)},
        {{"--watchdog-stale-ms=2500", "--automation"}, milliseconds(2500)},
        {{"--automation", "--watchdog-stale-ms=0"}, k_stale_beat_limit},
        {{"--automation", "--watchdog-stale-ms=-5"}, k_stale_beat_limit},
        {{"--automation", "--watchdog-stale-ms=3s"}, k_stale_beat_limit},
        {{"--automation", "--watchdog-stale-ms"}, k_stale_beat_limit},
    };
    for (const auto& [args, limit] : cases) {
        const WatchdogTimings t = decide_watchdog_timings(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(t.stale_limit, limit) << shown;
        EXPECT_EQ(t.ui_tick, k_ui_watchdog_tick) << shown;
        EXPECT_EQ(t.action_spacing, k_action_spacing) << shown;
    }
}

TEST(Handoff, RecordForms) {
    auto ok = app::parse_handoff(R"({"tray":true,"pid":7,"extra":1})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->pid, 7u);
    EXPECT_TRUE(ok->tray);
    EXPECT_FALSE(app::parse_handoff(R"({"pid":7})"));
    EXPECT_FALSE(app::parse_handoff(R"([7])"));
    EXPECT_FALSE(app::parse_handoff(R"({"pid":7,"tray":true} x)"));
    EXPECT_EQ(app::handoff_to_json({7, true}), R"({"pid":7,"tray":true})");
}

}  // namespace brind::app
