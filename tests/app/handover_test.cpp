// The hand-over to a replaced program file: first with small stand-in programs, then with
// two copies of the real program under Xvfb on a private session bus, each test with its
// own data folder, the program copied to a scratch folder and replaced there by rename.
#include "app/handover.hpp"
#include "app/notes.hpp"
#include "app/updater.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"

#include "fixtures/temp_dir.hpp"
#include "fixtures/tray_watcher.hpp"
#include "fixtures/eventually.hpp"
#include "app/visible_windows.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
namespace brind::app {
using namespace std::chrono_literals;

namespace {


using brind::testing::file_text;

using brind::testing::eventually;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A stand-in program: records its pid and arguments in `log`, then exits with `status` or,
// when `status` is negative, sleeps.
fs::path stand_in(const fs::path& dir, const fs::path& log, int status) {
    fs::path p = dir / "program";
    std::ofstream out(p);
    out << "#!/bin/sh\necho \"$$ $*\" > '" << log.string() << "'\n";
    if (status >= 0) out << "exit " << status << "\n";
    else out << "exec sleep 60\n";
    out.close();
    fs::permissions(p, fs::perms(0755));
    return p;
}

void record_verified(const fs::path& data, const fs::path& program) {
    auto digest = app::sha256_file_hex(program);
    ASSERT_TRUE(digest);
    ASSERT_TRUE(app::record_verified_update(data, {program.string(), *digest, "2.0.0"}));
}

}  // namespace

TEST(HandOver, OnlyAVerifiedFileIsStartedAndOnlyALivingCopyCountsAsStarted) {
    brind::testing::TempDir scratch("brind-handover");
    const fs::path& dir = scratch.path();
    fs::path data = dir / "data";
    fs::path log = dir / "started";
    app::HandoverTarget target{stand_in(dir, log, -1), data, "", 300ms};

    // Not recorded, then recorded with another digest, then for another path: refused, and
    // nothing is started or left behind.
    auto unverified = app::hand_over_to(target, false);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().message(), "the program file on disk is not a verified update");
    ASSERT_TRUE(app::record_verified_update(data, {target.program.string(), std::string(64, '0'), "2.0.0"}));
    EXPECT_FALSE(app::hand_over_to(target, false));
    ASSERT_TRUE(app::record_verified_update(
        data, {(dir / "other").string(), app::sha256_file_hex(target.program).value(), "2.0.0"}));
    EXPECT_FALSE(app::hand_over_to(target, false));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(data / app::k_handoff_note));

    // Verified and still alive after the grace: started with --control-handoff, note left.
    record_verified(data, target.program);
    auto ok = app::hand_over_to(target, true);
    ASSERT_TRUE(ok) << ok.error().long_form();
    EXPECT_EQ(file_text(data / app::k_handoff_note), R"({"pid":)" + std::to_string(getpid()) + R"(,"tray":true})");
    ASSERT_TRUE(eventually([&] { return !file_text(log).empty(); }, 30s));
    pid_t started = std::stoi(file_text(log));
    EXPECT_EQ(file_text(log).substr(file_text(log).find(' ')), " --control-handoff\n");
    EXPECT_TRUE(alive(started));
    ::kill(started, SIGKILL);

    // A copy that ends at once is a failed hand-over, and its note is taken away.
    fs::remove(log);
    fs::remove(data / app::k_handoff_note);
    target.program = stand_in(dir, log, 3);
    target.grace = 60s;  // it ends long before
    record_verified(data, target.program);
    auto died = app::hand_over_to(target, false);
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().message(), "the copy on disk could not be started");
    EXPECT_NE(died.error().long_form().find("exit status: 3"), std::string::npos) << died.error().long_form();
    EXPECT_FALSE(fs::exists(data / app::k_handoff_note));
    EXPECT_TRUE(fs::exists(log));

    // A file that cannot be executed at all.
    fs::permissions(target.program, fs::perms(0644));
    record_verified(data, target.program);
    EXPECT_FALSE(app::hand_over_to(target, false));
    EXPECT_FALSE(fs::exists(data / app::k_handoff_note));
}

// ---- two copies of the real program -------------------------------------------------------

namespace {

// Lines a copy (and the copies it starts, which inherit its streams) write to stderr.
class LogReader {
public:
    explicit LogReader(process::UniqueFd fd) : fd_(std::move(fd)) {
        thread_ = std::thread([this] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd_.get(), buf, sizeof buf);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                text_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~LogReader() { thread_.detach(); }  // the pipe may stay open in a copy started by hand-over
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool wait_for(const std::string& needle, std::chrono::seconds limit) {
        return eventually([&] { return text().find(needle) != std::string::npos; }, limit);
    }

private:
    process::UniqueFd fd_;
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

using brind::testing::visible_window_pids;

bool has_visible_window(pid_t pid) {
    for (pid_t p : visible_window_pids())
        if (p == pid) return true;
    return false;
}

std::string cmdline(pid_t pid) {
    std::string s = file_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : s)
        if (c == '\0') c = ' ';
    return s;
}

class TwoCopies : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under xvfb-run)";
        const char* name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        scratch_.emplace(std::string("brind-handover-") + name);
        home_ = scratch_->path();
        fs::create_directories(home_ / "bin");
        program_ = home_ / "bin" / "brindlemarsh";
        fs::copy_file(BRIND_EXE, program_);
        data_ = home_ / "data" / "com.tessevarn.brindlemarsh";

        // A private session bus shared by the copies of this test only.
        process::SpawnOptions bus;
        bus.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        bus.end_at_exit = true;
        auto started = process::spawn(bus);
        ASSERT_TRUE(started) << started.error().long_form();
        bus_ = std::move(*started);
        process::UniqueFd out = bus_->take_stdout();
        std::string address;
        auto end = std::chrono::steady_clock::now() + 30s;
        while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) break;
            address.append(buf, static_cast<std::size_t>(n));
        }
        ASSERT_NE(address.find('\n'), std::string::npos) << "the bus did not start";
        bus_address_ = address.substr(0, address.find('\n'));
        // A panel that shows tray icons: without one, a copy started in the tray shows its window.
        if (!brind::testing::python_gi_available()) GTEST_SKIP() << "python3-gi is not installed";
        panel_ = brind::testing::start_tray_watcher(bus_address_);
        ASSERT_TRUE(panel_.child) << "no tray watcher on the bus";
    }

    void TearDown() override {
        for (pid_t pid : stray_)
            if (alive(pid)) ::kill(pid, SIGKILL);
        for (auto& c : copies_) process::kill_process_group(*c);
        if (bus_) process::kill_process_group(*bus_);
    }

    // Starts a copy of the program; its stderr goes to `log` when given.
    process::Child& start(std::vector<std::string> args, std::unique_ptr<LogReader>* log = nullptr) {
        process::SpawnOptions o;
        o.argv = {program_.string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env_set = {{"HOME", home_.string()},
                     {"XDG_DATA_HOME", (home_ / "data").string()},
                     {"XDG_CONFIG_HOME", (home_ / "config").string()},
                     {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                     {"BRIND_STARTUP_LOG", ""},
                     {"ASAN_OPTIONS", "detect_leaks=0"}};
        o.out = process::SpawnOptions::Stdio::null;
        o.err = log ? process::SpawnOptions::Stdio::pipe : process::SpawnOptions::Stdio::null;
        auto child = process::spawn(o);
        EXPECT_TRUE(child) << child.error().long_form();
        if (log) *log = std::make_unique<LogReader>((*child)->take_stderr());
        copies_.push_back(std::move(*child));
        return *copies_.back();
    }

    // The program file replaced by rename with a different build of it; recorded as a
    // verified update when asked.
    void replace_program(bool verified) {
        fs::path next = home_ / "bin" / ".brindlemarsh.next";
        fs::copy_file(BRIND_EXE, next);
        std::ofstream(next, std::ios::app | std::ios::binary) << "\nanother build\n";
        if (verified) {
            auto digest = app::sha256_file_hex(next);
            ASSERT_TRUE(app::record_verified_update(data_, {program_.string(), digest.value(), "9.0.0"}));
        }
        fs::rename(next, program_);
    }

    static bool watchers_in_setup(LogReader& log) {
        return log.text().find("show-window watcher: not in this build") == std::string::npos;
    }

    static std::optional<process::ExitStatus> wait_exit(process::Child& c, std::chrono::seconds limit) {
        auto r = c.wait_until(std::chrono::steady_clock::now() + limit, nullptr);
        return r ? *r : std::nullopt;
    }

    // Declared first so it goes last, after every copy that ran from it has ended.
    std::optional<brind::testing::TempDir> scratch_;
    fs::path home_, program_, data_;
    std::string bus_address_;
    std::unique_ptr<process::Child> bus_;
    brind::testing::TrayWatcher panel_;
    std::vector<std::unique_ptr<process::Child>> copies_;
    std::vector<pid_t> stray_;
};

}  // namespace

TEST_F(TwoCopies, AReplacedProgramFileIsHandedOverAndTheNewCopyShowsItsWindow) {
    std::unique_ptr<LogReader> log;
    process::Child& first = start({"--tray"}, &log);
    ASSERT_TRUE(log->wait_for("run: event loop ready", 120s)) << log->text();
    EXPECT_FALSE(has_visible_window(first.pid())) << "started in the tray";

    replace_program(true);
    // Without the show-window watcher, the next start of the program notices the change.
    bool watcher = watchers_in_setup(*log);
    if (!watcher) {
        process::Child& second = start({});
        auto forwarded = wait_exit(second, 120s);
        ASSERT_TRUE(forwarded);
        EXPECT_TRUE(forwarded->success()) << forwarded->to_string();
    }

    auto first_exit = wait_exit(first, 120s);
    ASSERT_TRUE(first_exit) << "the old copy did not hand over\n" << log->text();
    EXPECT_EQ(first_exit->code, 0) << first_exit->to_string();

    // The new copy took over the single-instance name and shows its window.
    pid_t new_copy = 0;
    ASSERT_TRUE(eventually(
        [&] {
            // Other tests share the display: only a copy of this test's program counts.
            for (pid_t pid : visible_window_pids())
                if (pid != first.pid() && alive(pid) && cmdline(pid).find(program_.string()) != std::string::npos)
                    new_copy = pid;
            return new_copy != 0;
        },
        120s))
        << log->text();
    stray_.push_back(new_copy);
    EXPECT_NE(cmdline(new_copy).find("--control-handoff"), std::string::npos) << cmdline(new_copy);
    EXPECT_FALSE(fs::exists(data_ / app::k_handoff_note)) << "the new copy took the note";
    // It is the one running copy: a further start is handed to it.
    process::Child& third = start({"--tray"});
    auto handed = wait_exit(third, 120s);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->success());
    EXPECT_TRUE(alive(new_copy));
}

TEST_F(TwoCopies, AnUnverifiedProgramFileIsNotStartedAndTheCopyKeepsRunning) {
    std::unique_ptr<LogReader> log;
    process::Child& first = start({"--tray"}, &log);
    ASSERT_TRUE(log->wait_for("run: event loop ready", 120s)) << log->text();
    replace_program(false);
    bool watcher = watchers_in_setup(*log);
    if (!watcher) {
        process::Child& second = start({});
        auto forwarded = wait_exit(second, 120s);
        ASSERT_TRUE(forwarded);
    }
    ASSERT_TRUE(log->wait_for("it is not a verified update", 120s)) << log->text();
    if (!watcher) {
        // The second start then only brings the running copy's window forward.
        EXPECT_TRUE(eventually([&] { return has_visible_window(first.pid()); }, 120s)) << log->text();
    }
    auto still = first.try_wait();
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->has_value()) << "the copy must keep running";
    ::kill(first.pid(), SIGTERM);
    auto ended = wait_exit(first, 120s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
}

TEST_F(TwoCopies, AQuitNoteFromAnotherCopyClosesTheRunningCopy) {
    std::unique_ptr<LogReader> log;
    process::Child& first = start({"--tray"}, &log);
    ASSERT_TRUE(log->wait_for("run: event loop ready", 120s)) << log->text();
    if (log->text().find("quit-for-update watcher: not in this build") != std::string::npos)
        GTEST_SKIP() << "the setup sequence does not start the quit-for-update watcher yet";

    // The note of a copy that is about to install, as prepare_update_install leaves it.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(app::write_note(data_, app::k_quit_for_update_note,
                                app::quit_note_to_json({static_cast<std::uint32_t>(getpid()),
                                                        static_cast<std::uint64_t>(now)})));
    auto ended = wait_exit(first, 120s);
    ASSERT_TRUE(ended) << log->text();
    EXPECT_EQ(ended->code, 0);
    EXPECT_NE(log->text().find("update: another copy is installing an update - closing so it can replace the program"),
              std::string::npos);
}

TEST_F(TwoCopies, AShowRequestShowsTheWindowOfACopyInTheTray) {
    std::unique_ptr<LogReader> log;
    process::Child& first = start({"--tray"}, &log);
    ASSERT_TRUE(log->wait_for("run: event loop ready", 120s)) << log->text();
    if (!watchers_in_setup(*log)) GTEST_SKIP() << "the setup sequence does not start the show-window watcher yet";
    EXPECT_FALSE(has_visible_window(first.pid()));

    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(app::write_note(data_, app::k_show_window_note,
                                app::show_request_to_json({static_cast<std::uint64_t>(now), false})));
    EXPECT_TRUE(eventually([&] { return has_visible_window(first.pid()); }, 120s)) << log->text();
    EXPECT_TRUE(eventually([&] { return !fs::exists(data_ / app::k_show_window_note); }, 30s));
}

}  // namespace brind::app
