// The page heartbeat and the two watchdogs: their timing rules driven by a manual clock with
// a scripted desktop, the recovery log and restart note on disk, the four commands through
// the real dispatcher, and one end-to-end run with the real shell and page under Xvfb.
#include "app/watchdogs.hpp"
#include "agent/turn/agent_services.hpp"
#include "app/process_values.hpp"
#include "fake_app.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <set>
#include <thread>

namespace fs = std::filesystem;
namespace brind::app {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using app::PageStats;

namespace {

using brind::testing::scratch;

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<Json> log_objects(const fs::path& data) {
    std::vector<Json> out;
    for (const auto& line : file_lines(app::recovery_log_path(data))) out.push_back(Json::parse(line));
    return out;
}

// The desktop as the watchdogs see it, scripted; every request is noted with the time.
struct FakeDesktop {
    FakeDesktop(const runtime::ManualClock& c, fs::path data) : clock(c), data_dir(std::move(data)) {}
    const runtime::ManualClock& clock;
    fs::path data_dir;  // where the watchdogs keep their log
    bool shown = true;
    bool window_answers = true;  // the window question
    bool answers = true;         // the probe
    std::chrono::milliseconds probe_elapsed{5};
    std::function<void()> during_probe;
    std::set<std::string> active_runs;
    bool other_run = false;
    int probes = 0;
    std::vector<std::pair<std::uint64_t, std::string>> actions;  // (wall ms, what)

    app::WatchdogHost host() {
        app::WatchdogHost h;
        h.main_window_shown = [this] { return window_answers ? std::optional<bool>(shown) : std::nullopt; };
        h.main_window_shown_cached = [this] { return shown; };
        h.probe_main_thread = [this](std::chrono::milliseconds limit) {
            ++probes;
            if (during_probe) during_probe();
            app::MainThreadProbe p;
            p.answered = answers && probe_elapsed <= limit;
            p.elapsed = probe_elapsed;
            p.window_shown = shown;
            return p;
        };
        h.reload_main_page = [this](std::uint64_t) { actions.emplace_back(clock.wall_ms(), "reload"); };
        h.end_page_renderers = [this](std::uint64_t) { actions.emplace_back(clock.wall_ms(), "end renderers"); };
        h.run_is_active = [this](const std::string& chat) { return active_runs.contains(chat); };
        h.any_run_active = [this] { return other_run || !active_runs.empty(); };
        h.data_dir = data_dir;
        return h;
    }
};

class WatchdogTest : public ::testing::Test {
protected:
    // The data folder the watchdogs are handed; the environment never names it.
    WatchdogTest() : home_(scratch(::testing::UnitTest::GetInstance()->current_test_info()->name())) {}

    void SetUp() override {
        runtime::set_clock_for_tests(&clock_);
        app::reset_watchdog_state_for_tests();
    }
    void TearDown() override {
        app::reset_watchdog_state_for_tests();
        runtime::set_clock_for_tests(nullptr);
        fs::remove_all(home_);
    }

    void beat(std::optional<std::string> chat = std::nullopt) { app::record_beat(chat, std::nullopt, PageStats{}); }

    // Actions as (ms after `since`, what).
    std::vector<std::pair<std::uint64_t, std::string>> actions_since(const FakeDesktop& d, std::uint64_t since) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& [t, what] : d.actions) out.emplace_back(t - since, what);
        return out;
    }

    // Ticks every 2 s for `duration`, beating on each tick when `beating`.
    void run_for(app::UiWatchdog& wd, std::chrono::milliseconds duration, bool beating) {
        const std::uint64_t end = clock_.wall_ms() + static_cast<std::uint64_t>(duration.count());
        while (clock_.wall_ms() + 2000 <= end) {
            clock_.advance(2s);
            if (beating) beat();
            wd.tick();
        }
    }

    runtime::ManualClock clock_;
    fs::path home_;
};

using Actions = std::vector<std::pair<std::uint64_t, std::string>>;

// --- the UI watchdog ---------------------------------------------------------------------------

TEST_F(WatchdogTest, SilentPageIsReloadedThenItsRenderersEndedThenReloadedEveryActionSpacing) {
    FakeDesktop desk(clock_, home_);
    desk.active_runs = {"c1"};
    fs::create_directories(home_ / "threads");
    files::write_file_plain(home_ / "threads" / "p_home__c1.json", std::string(2500, 'x'));
    app::UiWatchdog wd(desk.host());

    run_for(wd, 60s, true);
    EXPECT_TRUE(desk.actions.empty()) << "a page that beats every 2 s is never touched";
    app::record_beat("c1", "/home/p", PageStats{.heap_mb = 7, .nodes = 300, .segments = 4, .running = true, .worst_gap_ms = 260});
    const std::uint64_t stopped = clock_.wall_ms();
    run_for(wd, 34s, false);

    // First reaction on the first tick with 15 s of silence (16 s), its reload after the
    // 500 ms pause that follows the probe; then every 8 s from that tick.
    EXPECT_EQ(actions_since(desk, stopped),
              (Actions{{16500, "reload"}, {24500, "end renderers"}, {24500, "reload"}, {32500, "reload"}}));

    auto lines = file_lines(app::recovery_log_path(home_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"anyRun":true,"at":)")) << lines[0];
    Json hang = Json::parse(lines[0]);
    EXPECT_EQ(hang["at"], stopped + 16000);
    EXPECT_EQ(hang["chatKb"], 2);
    EXPECT_EQ(hang["lastBeat"],
              Json({{"heapMb", 7}, {"nodes", 300}, {"running", true}, {"segments", 4}, {"worstGapMs", 260}}));
    EXPECT_EQ(hang["mainThreadAnswered"], true);
    EXPECT_EQ(hang["runStillGoing"], true);
    EXPECT_EQ(hang["silentS"], 16);
    EXPECT_TRUE(hang["version"].is_string());

    EXPECT_EQ(app::take_recovery_note(), (app::RecoveryNote{"c1", "/home/p", true, false}));
    EXPECT_EQ(app::take_recovery_note(), std::nullopt);

    // One beat brings it back to watching.
    const std::size_t before = desk.actions.size();
    run_for(wd, 120s, true);
    EXPECT_EQ(desk.actions.size(), before);
}

// A page that came up after the first reload, took the note and was ended before it beat
// (a slow machine): the page of the next reload still reopens the chat, with its run's state
// as it is by then.
TEST_F(WatchdogTest, EveryLaterReloadHandsTheNoteOutAgain) {
    FakeDesktop desk(clock_, home_);
    desk.active_runs = {"c1"};
    app::UiWatchdog wd(desk.host());
    run_for(wd, 10s, true);
    beat("c1");
    const std::uint64_t stopped = clock_.wall_ms();
    run_for(wd, 18s, false);
    ASSERT_EQ(actions_since(desk, stopped), (Actions{{16500, "reload"}}));
    EXPECT_EQ(app::take_recovery_note(), (app::RecoveryNote{"c1", std::nullopt, true, false}));

    desk.active_runs.clear();
    run_for(wd, 8s, false);
    ASSERT_EQ(actions_since(desk, stopped), (Actions{{16500, "reload"}, {24500, "end renderers"}, {24500, "reload"}}));
    EXPECT_EQ(app::take_recovery_note(), (app::RecoveryNote{"c1", std::nullopt, false, false}));
    EXPECT_EQ(app::take_recovery_note(), std::nullopt);
}

TEST_F(WatchdogTest, MainThreadThatDoesNotAnswerBringsNoActionAndTheWatchStartsOverAfterIt) {
    FakeDesktop desk(clock_, home_);
    desk.other_run = true;
    app::UiWatchdog wd(desk.host());
    run_for(wd, 10s, true);
    app::record_beat("c2", std::nullopt, std::nullopt);
    // A stall of a minute (a keyring prompt inside a synchronous command): first the probe goes
    // unanswered, then the window question as well.
    desk.answers = false;
    run_for(wd, 20s, false);
    desk.window_answers = false;
    run_for(wd, 40s, false);
    EXPECT_TRUE(desk.actions.empty());
    EXPECT_FALSE(fs::exists(app::recovery_log_path(home_)));

    // Answering again, a page that stays silent gets 15 s counted from then.
    desk.answers = desk.window_answers = true;
    const std::uint64_t back = clock_.wall_ms();
    run_for(wd, 18s, false);
    EXPECT_EQ(actions_since(desk, back), (Actions{{18500, "reload"}}));
    auto log = log_objects(home_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["mainThreadAnswered"], true);
    EXPECT_EQ(log[0]["runStillGoing"], false) << "c2 has no registered run";
    EXPECT_EQ(log[0]["anyRun"], true);
    EXPECT_EQ(log[0]["chatKb"], nullptr) << "no stored file for the chat";
    EXPECT_EQ(app::take_recovery_note(), (app::RecoveryNote{"c2", std::nullopt, false, false}));
}

TEST_F(WatchdogTest, BeatDuringTheProbeCancelsTheFirstReaction) {
    FakeDesktop desk(clock_, home_);
    app::UiWatchdog wd(desk.host());
    run_for(wd, 10s, true);
    desk.during_probe = [&] {
        beat();
        desk.during_probe = nullptr;
    };
    run_for(wd, 16s, false);
    EXPECT_EQ(desk.probes, 1);
    EXPECT_TRUE(desk.actions.empty());
    EXPECT_FALSE(fs::exists(app::recovery_log_path(home_)));
    EXPECT_EQ(app::take_recovery_note(), std::nullopt);
}

TEST_F(WatchdogTest, HiddenWindowAndClockJumpsRestartTheWatch) {
    FakeDesktop desk(clock_, home_);
    app::UiWatchdog wd(desk.host());
    run_for(wd, 10s, true);

    // Hidden for ten minutes without a beat: nothing happens; once shown, the page gets 15 s
    // counted from the showing.
    desk.shown = false;
    run_for(wd, 600s, false);
    EXPECT_TRUE(desk.actions.empty());
    desk.shown = true;
    const std::uint64_t shown_at = clock_.wall_ms();
    run_for(wd, 14s, false);
    EXPECT_TRUE(desk.actions.empty());
    run_for(wd, 4s, false);
    ASSERT_EQ(desk.actions.size(), 1u);
    EXPECT_EQ(desk.actions[0].first - shown_at, 18500u) << "15 s counted from the first tick that saw it shown";

    // A suspend of an hour while silent: the tick after it restarts the watch.
    FakeDesktop desk2(clock_, home_);
    app::reset_watchdog_state_for_tests();
    app::UiWatchdog wd2(desk2.host());
    run_for(wd2, 10s, true);
    run_for(wd2, 10s, false);
    clock_.advance(3600s);
    wd2.tick();
    const std::uint64_t resumed = clock_.wall_ms();
    EXPECT_TRUE(desk2.actions.empty());
    run_for(wd2, 16s, false);
    ASSERT_EQ(desk2.actions.size(), 1u);
    EXPECT_EQ(desk2.actions[0].first - resumed, 16500u);
}

TEST_F(WatchdogTest, PageThatNeverBeatsIsReloadedOnceAfterThirtySecondsShown) {
    FakeDesktop desk(clock_, home_);
    app::UiWatchdog wd(desk.host());
    desk.shown = false;
    run_for(wd, 60s, false);
    EXPECT_TRUE(desk.actions.empty()) << "hidden: not counted";
    desk.shown = true;
    const std::uint64_t shown_at = clock_.wall_ms();
    run_for(wd, 600s, false);
    ASSERT_EQ(desk.actions.size(), 1u) << "at most once per process";
    // The count starts on the first shown tick (2 s) and acts at 30 s after it.
    EXPECT_EQ(desk.actions[0].first - shown_at, 32000u);
    auto log = log_objects(home_);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["neverBeatS"], 30);
    EXPECT_EQ(log[0]["at"], shown_at + 32000);
    EXPECT_EQ(log[0].size(), 3u);
}

// --- the main-thread watchdog -------------------------------------------------------------

TEST_F(WatchdogTest, MainThreadStallsFromTwoSecondsUpToTheLimitAreCountedAndLogged) {
    struct Case {
        std::chrono::milliseconds elapsed;
        bool shown;
        bool counted;
    };
    const Case cases[] = {
        {1999ms, true, false}, {2000ms, true, true}, {7000ms, true, true}, {120000ms, true, true},
        {120001ms, true, false},  // past the limit: no answer
        {9000ms, false, false},   // hidden window: not probed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed.count());
        app::reset_watchdog_state_for_tests();
        fs::remove(app::recovery_log_path(home_));
        FakeDesktop desk(clock_, home_);
        desk.probe_elapsed = c.elapsed;
        desk.shown = c.shown;
        app::record_beat("c9", std::nullopt, PageStats{.heap_mb = 1, .nodes = 2, .segments = 3, .running = false, .worst_gap_ms = 4});
        app::MainThreadWatchdog wd(desk.host());
        clock_.advance(1s);
        wd.tick();
        auto stalls = app::take_host_stalls();
        EXPECT_EQ(stalls.count, c.counted ? 1u : 0u);
        EXPECT_EQ(stalls.worst_ms, c.counted ? static_cast<std::uint64_t>(c.elapsed.count()) : 0u);
        auto lines = file_lines(app::recovery_log_path(home_));
        ASSERT_EQ(lines.size(), c.counted ? 1u : 0u);
        if (c.counted) {
            EXPECT_TRUE(lines[0].starts_with(R"({"at":)")) << lines[0];
            Json line = Json::parse(lines[0]);
            EXPECT_EQ(line["hostStallMs"], c.elapsed.count());
            EXPECT_EQ(line["lastBeat"], Json({{"heapMb", 1}, {"nodes", 2}, {"running", false}, {"segments", 3}}));
            EXPECT_EQ(line["chatKb"], nullptr);
        }
    }

    // A tick after a long gap (suspend) does not probe at all.
    FakeDesktop desk(clock_, home_);
    app::MainThreadWatchdog wd(desk.host());
    clock_.advance(5001ms);
    wd.tick();
    EXPECT_EQ(desk.probes, 0);
}

// --- recoveries.log ------------------------------------------------------------------------

TEST_F(WatchdogTest, RecoveryLogKeepsTheNewestFiftyNonBlankLines) {
    std::string content;
    for (int i = 0; i < 60; ++i) content += "{\"n\":" + std::to_string(i) + "}\n" + (i % 7 == 0 ? "  \n\n" : "");
    fs::create_directories(app::recovery_log_path(home_).parent_path());
    ASSERT_TRUE(files::write_file_plain(app::recovery_log_path(home_), content));
    app::append_recovery_log(home_, Json{{"n", 60}});
    auto lines = file_lines(app::recovery_log_path(home_));
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.front(), R"({"n":11})");
    EXPECT_EQ(lines.back(), R"({"n":60})");

    // Appends from several threads lose no line.
    fs::remove(app::recovery_log_path(home_));
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t, data = home_] {
            for (int i = 0; i < 10; ++i) app::append_recovery_log(data, Json{{"t", t}, {"i", i}});
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(file_lines(app::recovery_log_path(home_)).size(), 40u);
}

TEST_F(WatchdogTest, ChatFileSizeIsFoundByItsIdSuffix) {
    const fs::path threads = home_ / "threads";
    fs::create_directories(threads);
    files::write_file_plain(threads / "p_a__abc.json", std::string(4095, 'x'));
    files::write_file_plain(threads / "chat__xabc.json", std::string(9000, 'x'));
    EXPECT_EQ(app::chat_thread_size_kb(home_, "abc"), 3u);
    EXPECT_EQ(app::chat_thread_size_kb(home_, "xabc"), 8u);
    EXPECT_EQ(app::chat_thread_size_kb(home_, "zzz"), std::nullopt);
    EXPECT_EQ(app::chat_thread_size_kb(home_, std::nullopt), std::nullopt);
}

// --- the restart note --------------------------------------------------------------------

TEST_F(WatchdogTest, RestartNoteBecomesARecoveryNoteOnlyWhileFresh) {
    const std::uint64_t now = clock_.wall_ms();
    struct Case {
        std::string text;
        std::optional<app::RecoveryNote> note;
    };
    const Case cases[] = {
        {R"({"at":)" + std::to_string(now - 300000) + R"(,"chat":"c","project":"/p","x":1})",
         app::RecoveryNote{"c", "/p", false, true}},
        {R"({"at":)" + std::to_string(now - 300001) + R"(,"chat":"c"})", std::nullopt},
        {R"({"at":)" + std::to_string(now + 60000) + "}", app::RecoveryNote{std::nullopt, std::nullopt, false, true}},
        {"[" + std::to_string(now) + R"(,"/q","d"])", app::RecoveryNote{"d", "/q", false, true}},
        {R"({"chat":"c"})", std::nullopt},
        {"not json", std::nullopt},
    };
    fs::create_directories(home_);
    const fs::path file = home_ / "hang-restart.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(files::write_file_plain(file, c.text));
        app::consume_restart_note(home_);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(app::take_recovery_note(), c.note);
    }
    app::consume_restart_note(home_);  // no file: nothing
    EXPECT_EQ(app::take_recovery_note(), std::nullopt);
}

// --- the commands ----------------------------------------------------------------------------

class WatchdogCommands : public WatchdogTest {
protected:
    WatchdogCommands()
        : dispatcher_([](std::function<void()> task) { task(); },
                      std::make_shared<commands::Services>(commands::Services{.data_dir = home_})) {
        app::register_watchdog_handlers(dispatcher_);
    }

    shell::ReplyOutcome call(const std::string& name, Json args = Json::object()) {
        shell::ReplyOutcome out{false, "unsettled"};
        shell::Invocation inv;
        inv.name = name;
        inv.payload = std::move(args);
        inv.webview_label = "main";
        inv.reply = shell::Reply([&](shell::ReplyOutcome o) { out = std::move(o); });
        EXPECT_TRUE(dispatcher_.dispatch_invoke(std::move(inv)));
        return out;
    }

    commands::Dispatcher dispatcher_;
};

TEST_F(WatchdogCommands, BeatReplacesChatAndProjectAndKeepsStatsWhenNoneCome) {
    auto r = call("ui_beat", {{"chat", "c1"}, {"project", "/p"}, {"stats", {{"nodes", 12}, {"extra", "x"}}}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(app::last_beat_ms(), clock_.wall_ms());
    EXPECT_EQ(app::page_state().stats, (PageStats{.nodes = 12}));

    clock_.advance(2s);
    ASSERT_TRUE(call("ui_beat", {{"chat", nullptr}, {"stats", nullptr}}).ok);
    auto page = app::page_state();
    EXPECT_EQ(page.chat, std::nullopt);
    EXPECT_EQ(page.project, std::nullopt);
    EXPECT_EQ(page.stats, (PageStats{.nodes = 12}));
    EXPECT_EQ(app::last_beat_ms(), clock_.wall_ms());

    // A refused beat stores nothing.
    const std::uint64_t before = app::last_beat_ms();
    clock_.advance(2s);
    for (Json bad : {Json{{"nodes", -1}}, Json{{"heapMb", 4294967296ULL}}, Json{{"running", 1}}}) {
        auto r2 = call("ui_beat", {{"chat", "z"}, {"stats", bad}});
        EXPECT_FALSE(r2.ok) << bad;
        EXPECT_TRUE(r2.value.get<std::string>().starts_with("invalid args `stats` for command `ui_beat`: "))
            << r2.value;
    }
    EXPECT_EQ(app::last_beat_ms(), before);
    EXPECT_EQ(app::page_state().chat, std::nullopt);
}

TEST(PageStatsTest, ObjectOrArrayOfUpToFiveValues) {
    struct Case {
        Json value;
        std::optional<PageStats> stats;
    };
    const Case cases[] = {
        {Json::object(), PageStats{}},
        {{{"heapMb", 5}, {"nodes", 6}, {"segments", 7}, {"running", true}, {"worstGapMs", 8}}, PageStats{5, 6, 7, true, 8}},
        {Json::array({5, 6}), PageStats{.heap_mb = 5, .nodes = 6}},
        {Json::array({5, 6, 7, true, 8}), PageStats{5, 6, 7, true, 8}},
        {Json::array({5, 6, 7, true, 8, 9}), std::nullopt},
        {Json::array({5, 6, 7, "yes"}), std::nullopt},
        {Json{{"worstGapMs", 1.5}}, std::nullopt},
        {Json("text"), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = app::parse_page_stats(c.value);
        ASSERT_EQ(got.has_value(), c.stats.has_value()) << c.value;
        if (got) {
            EXPECT_EQ(*got, *c.stats) << c.value;
        }
    }
}

TEST_F(WatchdogCommands, RecoveredNoteIsHandedOutOnce) {
    EXPECT_EQ(call("ui_recovered").value, nullptr);
    app::set_recovery_note({"c", std::nullopt, true, false});
    auto r = call("ui_recovered");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"chat":"c","project":null,"running":true,"restarted":false})");
    EXPECT_EQ(call("ui_recovered").value, nullptr);
}

TEST_F(WatchdogCommands, RecoveryLogCommandReturnsTheLastLinesThatParse) {
    EXPECT_EQ(call("ui_recovery_log").value, Json::array()) << "no file";
    fs::create_directories(app::recovery_log_path(home_).parent_path());
    std::string content;
    for (int i = 0; i < 20; ++i) content += "{\"n\":" + std::to_string(i) + "}\n";
    content += "not Json\n{\"n\":20}\n";
    files::write_file_plain(app::recovery_log_path(home_), content);

    auto ns = [&](Json args) {
        std::vector<int> out;
        for (const auto& v : call("ui_recovery_log", std::move(args)).value) out.push_back(v["n"].get<int>());
        return out;
    };
    EXPECT_EQ(ns(Json::object()), (std::vector<int>{19, 20})) << "the unparsable line is one of the three";
    EXPECT_EQ(ns({{"count", 0}}), std::vector<int>{});
    EXPECT_EQ(ns({{"count", 50}}).size(), 9u);
    EXPECT_FALSE(call("ui_recovery_log", {{"count", -1}}).ok);

    // Without a data folder there is no log to read, and none is written anywhere.
    commands::Dispatcher homeless([](std::function<void()> task) { task(); });
    app::register_watchdog_handlers(homeless);
    shell::ReplyOutcome refused{true, "unsettled"};
    EXPECT_TRUE(homeless.dispatch_invoke(
        {"ui_recovery_log", Json::object(), "main", shell::Reply([&](shell::ReplyOutcome o) { refused = std::move(o); })}));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, std::string(commands::k_no_data_dir_text));
    app::append_recovery_log(std::nullopt, Json{{"n", 99}});
    EXPECT_EQ(ns({{"count", 1}}), std::vector<int>{20});
}

TEST_F(WatchdogCommands, HostStallsAreResetOnRead) {
    FakeDesktop desk(clock_, home_);
    app::MainThreadWatchdog wd(desk.host());
    for (auto elapsed : {3000ms, 2500ms}) {
        desk.probe_elapsed = elapsed;
        clock_.advance(1s);
        wd.tick();
    }
    EXPECT_EQ(call("host_stalls").value.dump(), R"({"count":2,"worstMs":3000})");
    EXPECT_EQ(call("host_stalls").value.dump(), R"({"count":0,"worstMs":0})");
}

// --- page loads ------------------------------------------------------------------------------

TEST(PageLoad, LoggedUrlsKeepOnlySchemeHostAndPath) {
    const std::pair<std::string, std::string> cases[] = {
        {"brind://app/index.html", "brind://app/index.html"},
        {"https://auth.example.com/cb?code=SECRET&state=x#frag", "https://auth.example.com/cb"},
        {"https://user:pw@example.com:8443/a/b?q", "https://example.com:8443/a/b"},
        {"http://127.0.0.1:5173?x=1", "http://127.0.0.1:5173"},
        {"about:blank", "about:blank"},
        {"data:text/html,<p>secret</p>", "data:text/html"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(app::loggable_url(in), out) << in;
}

TEST(PageLoad, OnlyTheMainViewStartingALoadClosesTheBrowserPane) {
    fakes::FakeApp fake;
    std::atomic<int> closed{0};
    commands::Services services;
    services.close_pane_browser = [&](shell::App& a) {
        EXPECT_EQ(&a, &fake);
        closed.fetch_add(1);
    };
    app::handle_page_load(fake, services, "pane", "https://example.com/", false);
    app::handle_page_load(fake, services, "main", "brind://app/index.html", true);
    app::handle_page_load(fake, services, "main", "brind://app/index.html", false);
    runtime::CancelFlag never;
    for (int i = 0; i < 2000 && closed.load() == 0; ++i) never.wait_for(5ms);
    EXPECT_EQ(closed.load(), 1);
    app::reset_watchdog_state_for_tests();
    EXPECT_TRUE(fake.calls().empty());
}

// --- the real host over a main loop that really blocks ---------------------------------------

// The shell's main loop, run by the test's main thread, with what a synchronous command that
// waits (a keyring unlock prompt) does to it: block() holds the loop until release().
class BlockingMainLoop {
public:
    // Runs `scenario` on a thread of its own while this (main) thread runs the loop.
    static void run(const std::function<void(BlockingMainLoop&)>& scenario) {
        BlockingMainLoop loop;
        std::thread body([&] {
            scenario(loop);
            loop.release();
            GMainLoop* l = loop.loop_;
            shell::run_on_main([l] { g_main_loop_quit(l); });  // after every task posted before
        });
        g_main_loop_run(loop.loop_);
        body.join();
    }
    void block() {
        auto held = std::make_shared<runtime::CancelFlag>();
        held_ = held;
        shell::run_on_main([held] { held->wait_for(120s); });
    }
    void release() {
        if (held_) held_->raise();
        held_.reset();
    }
    // Waits until the loop has run everything posted so far.
    bool drain() {
        auto done = std::make_shared<runtime::CancelFlag>();
        shell::run_on_main([done] { done->raise(); });
        return done->wait_for(60s);
    }

private:
    BlockingMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~BlockingMainLoop() { g_main_loop_unref(loop_); }
    GMainLoop* loop_;
    std::shared_ptr<runtime::CancelFlag> held_;
};

class WatchdogOnABlockingLoop : public WatchdogTest {
protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        runtime::set_clock_for_tests(nullptr);  // the loop really blocks, so time must really pass
        // The usual proportions, shrunk: a beat every 50 ms, 1 s of silence is a frozen page.
        timings_.ui_tick = 50ms;
        timings_.ui_tick_jump = 60s;
        timings_.stale_limit = 1s;
        timings_.action_spacing = 300ms;
        timings_.ui_probe_limit = 100ms;
        timings_.window_query_limit = 100ms;
        timings_.beat_settle = 20ms;
        fake_.visible = true;
    }

    template <typename F>
    static bool wait_until(F&& condition) {
        runtime::CancelFlag never;
        for (int i = 0; i < 12000 && !condition(); ++i) never.wait_for(5ms);  // 60 s
        return condition();
    }
    int requests(const std::string& what) {
        auto calls = fake_.calls();
        return static_cast<int>(std::count(calls.begin(), calls.end(), what));
    }
    bool hang_logged() { return fs::exists(app::recovery_log_path(home_)); }

    app::WatchdogTimings timings_;
    fakes::FakeApp fake_;
};

TEST_F(WatchdogOnABlockingLoop, AStalledMainThreadIsNoFrozenPage) {
    BlockingMainLoop::run([this](BlockingMainLoop& loop) {
        runtime::CancelFlag stop;
        std::atomic<int> questions{0};
        auto start = std::make_shared<app::StartValues>(app::StartValues{.watchdog = timings_});
        app::WatchdogHost host =
            app::shell_watchdog_host(fake_, &stop, commands::Services{.data_dir = home_, .start = start});
        host.run_is_active = [](const std::string&) { return false; };
        host.any_run_active = [] { return false; };
        auto ask = host.main_window_shown;
        host.main_window_shown = [&questions, ask] {
            questions.fetch_add(1);
            return ask();
        };
        // The page: its beats come in through the main loop, as the page's messages do.
        std::atomic<bool> beating{true};
        runtime::CancelFlag page_closed;
        std::thread page([&] {
            while (!page_closed.wait_for(50ms))
                if (beating) shell::run_on_main([] { app::record_beat(std::nullopt, std::nullopt, PageStats{}); });
        });
        std::thread watchdog([&, host] {
            app::UiWatchdog wd(host, &stop);
            while (!stop.wait_for(timings_.ui_tick)) wd.tick();
        });
        auto questions_from_now = [&](int n) {
            const int until = questions.load() + n;
            return wait_until([&] { return questions.load() >= until; });
        };

        EXPECT_TRUE(questions_from_now(5));
        EXPECT_NE(app::last_beat_ms(), 0u);
        // The main thread is held for well over the silence limit and the action spacing.
        loop.block();
        EXPECT_TRUE(questions_from_now(20));
        loop.release();
        EXPECT_TRUE(loop.drain());
        EXPECT_TRUE(questions_from_now(10));
        EXPECT_EQ(requests("reload main"), 0) << "nothing may be held back to run after the stall";
        EXPECT_EQ(requests("terminate main"), 0);
        EXPECT_FALSE(hang_logged());

        // A page that stops beating while the main thread answers is still reloaded.
        beating = false;
        EXPECT_TRUE(wait_until([&] { return requests("reload main") > 0; }));
        EXPECT_TRUE(hang_logged());

        stop.raise();
        watchdog.join();
        page_closed.raise();
        page.join();

        // A reload decided just before a stall, with a beat getting through before it runs, is dropped.
        const int reloads = requests("reload main");
        loop.block();
        host.reload_main_page(app::beat_count());
        host.end_page_renderers(app::beat_count());
        app::record_beat(std::nullopt, std::nullopt, PageStats{});
        loop.release();
        EXPECT_TRUE(loop.drain());
        EXPECT_EQ(requests("reload main"), reloads);
        EXPECT_EQ(requests("terminate main"), 0);
    });
}

// --- end to end: the real page in the real shell ----------------------------------------------

TEST(UiWatchdogGui, FrozenPageIsReloadedAndBeatsAgain) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
    fs::path home = scratch("gui");
    const fs::path data = home / "data";
    setenv("HOME", home.c_str(), 1);
    app::reset_watchdog_state_for_tests();

    // The page beats every 2 s; a silence of 5 s counts as frozen here.
    app::WatchdogTimings timings;
    timings.ui_tick = 200ms;
    timings.ui_tick_jump = 60s;
    timings.stale_limit = 5s;
    timings.action_spacing = 3s;
    timings.beat_settle = 100ms;

    auto services = std::make_shared<commands::Services>(
        commands::Services{.data_dir = data,
                           .state = state::AppState::create(state::fresh_settings(), std::nullopt),
                           .runs = std::make_shared<agent::RunRegistry>(),
                           .start = std::make_shared<app::StartValues>(app::StartValues{.watchdog = timings})});
    commands::Dispatcher dispatcher([](std::function<void()> task) { runtime::spawn(std::move(task)); }, services);
    app::register_watchdog_handlers(dispatcher);

    std::mutex m;
    std::vector<std::string> loads;
    shell::Builder builder;
    builder.config.identifier = "com.tessevarn.brindlemarsh.wdtest";
    builder.config.product_name = "Brindlemarsh";
    builder.config.version = "0.0.1";
    builder.config.csp = shell::default_csp();
    builder.config.windows.push_back({.label = "main", .title = "Watchdog Test", .url = "index.html"});
    builder.args = {"test_app"};
    builder.non_unique = true;
    builder.command_handler = [&](shell::Invocation&& call) { return dispatcher.dispatch_invoke(std::move(call)); };
    builder.page_load = [&](shell::App& a, const std::string& label, const std::string& uri, bool finished) {
        app::handle_page_load(a, *services, label, uri, finished);
        std::lock_guard lock(m);
        loads.push_back(label + (finished ? " finished" : " started"));
    };
    auto built = shell::build(std::move(builder));
    ASSERT_TRUE(built) << built.error().long_form();
    auto app = std::move(*built);
    services->app = app.get();

    auto wait_until = [](auto pred) {
        runtime::CancelFlag never;
        for (int i = 0; i < 12000; ++i) {  // 60 s
            if (pred()) return true;
            never.wait_for(5ms);
        }
        return pred();
    };
    auto main_starts = [&] {
        std::lock_guard lock(m);
        return std::count(loads.begin(), loads.end(), "main started");
    };

    std::thread worker;
    bool beat_first = false, reloaded = false, hang_logged = false, beat_again = false, chat_reopened = false;
    app->run([&](shell::App& a, shell::RunEvent event) {
        if (event != shell::RunEvent::ready) return;
        worker = std::thread([&] {
            a.window_show("main");
            beat_first = wait_until([] { return app::page_state().chat.has_value(); });
            const std::optional<std::string> chat = app::page_state().chat;
            app::start_ui_watchdog(a, *services);
            if (beat_first) {
                const auto starts_before = main_starts();
                // The page's script never yields again: beats stop while the main thread answers.
                a.evaluate_script("main", "setTimeout(() => { for (;;) {} }, 0); 1");
                hang_logged = wait_until([&data] {
                    for (const auto& line : file_lines(app::recovery_log_path(data)))
                        if (line.find("\"mainThreadAnswered\":true") != std::string::npos) return true;
                    return false;
                });
                reloaded = wait_until([&] { return main_starts() > starts_before; });
                const std::uint64_t after = runtime::clock().wall_ms();
                beat_again = wait_until([&] { return app::last_beat_ms() > after; });
                // The reloaded page takes the note and shows the chat it names again.
                chat_reopened = wait_until([&] { return app::page_state().chat == chat; });
            }
            app::stop_watchdogs_for_tests();
            a.exit(0);
        });
    });
    if (worker.joinable()) worker.join();

    EXPECT_TRUE(beat_first) << "the page never beat";
    EXPECT_TRUE(hang_logged) << "no hang line in recoveries.log";
    EXPECT_TRUE(reloaded) << "no page load of main after the freeze";
    EXPECT_TRUE(beat_again) << "the page did not beat again after the recovery";
    auto log = log_objects(data);
    ASSERT_FALSE(log.empty());
    EXPECT_GE(log[0]["silentS"].get<int>(), 5);
    EXPECT_TRUE(chat_reopened) << "the reloaded page did not reopen the chat of the note";
}

}  // namespace

}  // namespace brind::app
