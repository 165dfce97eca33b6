// The note records, the decisions the copies take on them, and the two watchers driven by a
// manual clock.
#include "app/handover.hpp"
#include "app/notes.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
namespace brind::app {
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t k_now = 1'700'000'000'000ULL;

using brind::testing::scratch;

void put(const fs::path& dir, std::string_view name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
}

struct ClockGuard {
    runtime::ManualClock clock{k_now};
    ClockGuard() { runtime::set_clock_for_tests(&clock); }
    ~ClockGuard() { runtime::set_clock_for_tests(nullptr); }
};

}  // namespace

TEST(Notes, WritersAreCompactInFieldOrderAndReadersTakeBothForms) {
    EXPECT_EQ(app::update_restart_to_json({7, 12, "1.2.0"}), R"({"pid":7,"at_ms":12,"version":"1.2.0"})");
    EXPECT_EQ(app::quit_note_to_json({7, 12}), R"({"pid":7,"at_ms":12})");
    EXPECT_EQ(app::show_request_to_json({12, true}), R"({"at_ms":12,"quiet":true})");

    auto ur = app::parse_update_restart(R"( {"version":"2","at_ms":5,"pid":3,"other":[1]} )");
    ASSERT_TRUE(ur) << ur.error().long_form();
    EXPECT_EQ(ur->pid, 3u);
    EXPECT_EQ(ur->at_ms, 5u);
    EXPECT_EQ(ur->version, "2");
    auto no_version = app::parse_update_restart("[3,5]");
    ASSERT_TRUE(no_version);
    EXPECT_EQ(no_version->version, "");
    auto q = app::parse_quit_note("[9,18446744073709551615]");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->at_ms, 18446744073709551615ULL);
    auto s = app::parse_show_request(R"({"quiet":false,"at_ms":4})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->quiet);
    EXPECT_EQ(s->at_ms, 4u);
}

TEST(Notes, MalformedNotesAreRefused) {
    const char* update_restart[] = {
        R"({"pid":1,"at_ms":2,"pid":1})",       // repeated key
        R"({"pid":1})",                          // missing required key
        R"({"pid":1,"at_ms":2} {})",             // text after the value
        R"({"pid":4294967296,"at_ms":2})",       // wider than 32 bits
        R"({"pid":1,"at_ms":-2})",               // negative
        R"({"pid":1,"at_ms":2.0})",              // a float for an integer
        R"({"pid":1,"at_ms":2,"version":3})",    // version not text
        "[1,2,\"v\",4]",                         // too many fields
        "\"note\"",
        "",
    };
    for (const char* text : update_restart) EXPECT_FALSE(app::parse_update_restart(text)) << text;
    EXPECT_FALSE(app::parse_quit_note("[1]"));
    EXPECT_FALSE(app::parse_show_request(R"({"at_ms":1,"quiet":"no"})"));
    EXPECT_FALSE(app::parse_show_request(R"({"at_ms":1})"));
}

TEST(Notes, UpdateRestartNoteIsHonouredOnlyFromAnotherFreshCopyOfAnotherVersion) {
    fs::path dir = scratch("restart");
    const std::uint32_t me = 100;
    struct Case {
        const char* name;
        std::string note;
        std::string own_version;
        bool honoured;
        bool deleted;
    };
    auto note = [](std::uint32_t pid, std::uint64_t at, const std::string& v) {
        return app::update_restart_to_json({pid, at, v});
    };
    const Case cases[] = {
        {"same process, fresh: kept", note(me, k_now - 10, "1.0.0"), "2.0.0", false, false},
        {"another process, other version", note(7, k_now - 10, "1.0.0"), "2.0.0", true, true},
        {"another process, same version: kept", note(7, k_now - 10, "2.0.0"), "2.0.0", false, false},
        {"no version counts as different", "[7," + std::to_string(k_now - 10) + "]", "2.0.0", true, true},
        {"two empty versions differ", note(7, k_now - 10, ""), "", true, true},
        {"at_ms 0 is stale", note(7, 0, "1.0.0"), "2.0.0", false, true},
        {"899,999 ms old", note(7, k_now - 899'999, "1.0.0"), "2.0.0", true, true},
        {"900,000 ms old is stale", note(7, k_now - 900'000, "1.0.0"), "2.0.0", false, true},
        {"stale from this process", note(me, k_now - 900'000, "1.0.0"), "2.0.0", false, true},
        {"from the future counts as age 0", note(7, k_now + 5000, "1.0.0"), "2.0.0", true, true},
        {"unparsable", "{\"pid\":7", "2.0.0", false, true},
    };
    for (const Case& c : cases) {
        put(dir, app::k_update_restart_note, c.note);
        EXPECT_EQ(app::read_update_restart_note_in(dir, k_now, me, c.own_version), c.honoured) << c.name;
        EXPECT_EQ(!fs::exists(dir / app::k_update_restart_note), c.deleted) << c.name;
    }
    fs::remove(dir / app::k_update_restart_note);
    EXPECT_FALSE(app::read_update_restart_note_in(dir, k_now, me, "2.0.0"));
    // A clock before the epoch reads 0: only at_ms 0 makes the note stale.
    put(dir, app::k_update_restart_note, note(7, k_now, "1.0.0"));
    EXPECT_TRUE(app::read_update_restart_note_in(dir, 0, me, "2.0.0"));
}

TEST(Notes, ShowRequestIsAlwaysConsumedAndShownOnlyWhenFreshAndNotQuiet) {
    fs::path dir = scratch("show");
    struct Case {
        const char* name;
        std::string note;
        bool show;
    };
    const Case cases[] = {
        {"fresh", app::show_request_to_json({k_now - 59'999, false}), true},
        {"quiet", app::show_request_to_json({k_now, true}), false},
        {"60,000 ms old", app::show_request_to_json({k_now - 60'000, false}), false},
        {"at_ms 0", app::show_request_to_json({0, false}), false},
        {"array form", "[" + std::to_string(k_now) + ",false]", true},
        {"unparsable", "[1,", false},
    };
    for (const Case& c : cases) {
        put(dir, app::k_show_window_note, c.note);
        EXPECT_EQ(app::take_show_request(dir, k_now), c.show) << c.name;
        EXPECT_FALSE(fs::exists(dir / app::k_show_window_note)) << c.name;
    }
    EXPECT_FALSE(app::take_show_request(dir, k_now));
    put(dir, app::k_show_window_note, app::show_request_to_json({k_now - 120'000, false}));
    EXPECT_TRUE(app::take_show_request(dir, 0)) << "the age test is skipped before the epoch";
}

TEST(Notes, QuitNoteClosesOnlyForAnotherCopyAfterOurStartWhileFresh) {
    fs::path dir = scratch("quit");
    const std::uint32_t me = 100;
    const std::uint64_t start = k_now - 200'000;
    struct Case {
        const char* name;
        std::string note;
        bool closes;
    };
    const Case cases[] = {
        {"another copy, after our start", app::quit_note_to_json({7, k_now - 1000}), true},
        {"written by ourselves", app::quit_note_to_json({me, k_now - 1000}), false},
        {"written before our start", app::quit_note_to_json({7, start - 1}), false},
        {"119,999 ms old", app::quit_note_to_json({7, k_now - 119'999}), true},
        {"120,000 ms old", app::quit_note_to_json({7, k_now - 120'000}), false},
        {"unparsable", "{}", false},
    };
    for (const Case& c : cases) {
        put(dir, app::k_quit_for_update_note, c.note);
        EXPECT_EQ(app::quit_note_closes(dir, k_now, me, start), c.closes) << c.name;
        EXPECT_TRUE(fs::exists(dir / app::k_quit_for_update_note)) << "never deleted: " << c.name;
    }
    put(dir, app::k_quit_for_update_note, app::quit_note_to_json({7, start}));
    EXPECT_TRUE(app::quit_note_closes(dir, start + 5, me, start)) << "at the start time counts";
    EXPECT_TRUE(app::quit_note_closes(dir, 0, me, start)) << "fresh before the epoch";
}

TEST(NoteWatchers, QuitWatcherClosesWithStatusZeroOnAnotherCopysNote) {
    ClockGuard guard;
    fs::path dir = scratch("quit-watch");
    put(dir, app::k_quit_for_update_note, app::quit_note_to_json({7, k_now + 500}));
    app::WatchHooks hooks;
    hooks.data_dir = dir;
    std::optional<int> status;
    std::uint64_t closed_at = 0;
    hooks.exit = [&](int s) {
        status = s;
        closed_at = guard.clock.wall_ms();
    };
    app::watch_quit_for_update(hooks, 100, k_now);
    EXPECT_EQ(status, 0);
    // The first round, one interval after the start, sees it.
    EXPECT_EQ(closed_at, k_now + 1000);
    EXPECT_EQ(guard.clock.slept(), 1000ms);
}

TEST(NoteWatchers, ShowWatcherShowsOnRequestAndHandsOverAfterTheWaits) {
    ClockGuard guard;
    fs::path dir = scratch("show-watch");
    runtime::CancelFlag stop;
    std::atomic<bool> started{false};
    app::FileTime at_start{10, 1};
    app::FileTime on_disk = at_start;
    int hand_overs = 0, shows = 0;
    std::optional<int> status;
    std::vector<std::chrono::milliseconds> attempt_times;

    app::WatchHooks hooks;
    hooks.data_dir = dir;
    hooks.time_at_start = at_start;
    hooks.file_time = [&]() -> std::optional<app::FileTime> { return on_disk; };
    hooks.show_window = [&] {
        ++shows;
        on_disk = {10, 2};  // the program file is replaced after the first show
    };
    hooks.exit = [&](int s) { status = s; };
    hooks.handover_started = &started;
    hooks.stop = &stop;
    hooks.hand_over = [&](bool tray) -> Result<void> {
        EXPECT_FALSE(tray);
        attempt_times.push_back(guard.clock.slept());
        if (++hand_overs < 3) return fail("not yet");
        return {};
    };
    put(dir, app::k_show_window_note, app::show_request_to_json({k_now, false}));
    app::watch_show_window_requests(hooks);

    EXPECT_EQ(shows, 1);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(started.load());
    // Round 2 at 2 s sees the new file: attempts 2 s, then 3 s, then 3 s later.
    std::vector<std::chrono::milliseconds> want = {4000ms, 7000ms, 10000ms};
    EXPECT_EQ(attempt_times, want);
}

TEST(NoteWatchers, ShowWatcherGivesUpAfterFiveAttemptsAndKeepsServingRequests) {
    ClockGuard guard;
    fs::path dir = scratch("show-watch-fail");
    runtime::CancelFlag stop;
    std::atomic<bool> started{false};
    int hand_overs = 0, shows = 0;

    app::WatchHooks hooks;
    hooks.data_dir = dir;
    hooks.time_at_start = app::FileTime{10, 1};
    hooks.file_time = [] { return std::optional<app::FileTime>(app::FileTime{11, 0}); };
    hooks.exit = [](int) { ADD_FAILURE() << "no hand-over succeeded"; };
    hooks.handover_started = &started;
    hooks.stop = &stop;
    hooks.hand_over = [&](bool) -> Result<void> {
        if (++hand_overs == 5) {
            // Still served after the last failure.
            std::ofstream(dir / app::k_show_window_note) << app::show_request_to_json({guard.clock.wall_ms(), false});
        }
        return fail("the copy on disk could not be started");
    };
    hooks.show_window = [&] {
        ++shows;
        stop.raise();
    };
    app::watch_show_window_requests(hooks);
    EXPECT_EQ(hand_overs, 5);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(guard.clock.slept(), 1000ms + 2000ms + 4 * 3000ms);

    // A hand-over that has begun elsewhere (the second-start callback) is not repeated.
    hand_overs = 0;
    runtime::CancelFlag stop2;
    hooks.stop = &stop2;
    hooks.show_window = [&] { stop2.raise(); };
    std::ofstream(dir / app::k_show_window_note) << app::show_request_to_json({guard.clock.wall_ms(), false});
    app::watch_show_window_requests(hooks);
    EXPECT_EQ(hand_overs, 0);
}

}  // namespace brind::app
