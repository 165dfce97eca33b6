// The pseudo-terminal layer with real bash and dash on the slave side.

#include "platform/pty/pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fixtures/eventually.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::pty {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Collects everything the program prints on a thread of its own, until the end of output.
class Screen {
public:
    explicit Screen(Reader reader) : thread_([this, r = std::move(reader)]() mutable { pump(r); }) {}
    ~Screen() { thread_.join(); }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    bool shows(std::string_view piece) const {
        return eventually([&] { return text().find(piece) != std::string::npos; });
    }
    bool ended() const { return eventually([&] { return ended_.load(); }); }

private:
    void pump(Reader& reader) {
        char buffer[4096];
        for (;;) {
            const std::size_t n = reader.read(buffer);
            if (n == 0) break;
            std::lock_guard lock(mutex_);
            text_.append(buffer, n);
        }
        ended_ = true;
    }
    mutable std::mutex mutex_;
    std::string text_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

struct Started {
    Pty pty;
    std::unique_ptr<process::Child> child;
    std::unique_ptr<Screen> screen;
};

Started start(const std::string& shell, const std::string& script, Size size = {24, 80},
              std::optional<std::filesystem::path> cwd = std::nullopt) {
    auto pty = Pty::open(size);
    EXPECT_TRUE(pty) << pty.error().long_form();
    Command command{.program = shell, .args = {"-c", script}};
    command.cwd = std::move(cwd);
    auto child = pty->spawn(command);
    EXPECT_TRUE(child) << child.error().long_form();
    pty->release_slave();
    auto reader = pty->clone_reader();
    EXPECT_TRUE(reader);
    auto screen = std::make_unique<Screen>(std::move(*reader));
    return {std::move(*pty), std::move(*child), std::move(screen)};
}

class PtyShells : public ::testing::TestWithParam<std::string> {};

TEST_P(PtyShells, TheProgramLeadsItsOwnSessionOnTheTerminal) {
    Started s = start(GetParam(), "tty; echo ready; read x; echo got:$x");
    ASSERT_TRUE(s.screen->shows("ready"));
    const pid_t pid = s.child->pid();
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_EQ(getpgid(pid), pid);
    EXPECT_NE(s.screen->text().find("/dev/pts/"), std::string::npos) << s.screen->text();
    Writer writer(s.pty.master());
    ASSERT_TRUE(writer.write_all("hello\r", 2s, "stalled"));
    EXPECT_TRUE(s.screen->shows("got:hello"));
    EXPECT_TRUE(s.screen->ended());
    auto status = s.child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
}

TEST_P(PtyShells, SizeAtOpenAndAfterResize) {
    Started s = start(GetParam(), "stty size; echo ready; read x; stty size; echo done", {30, 100});
    ASSERT_TRUE(s.screen->shows("30 100"));
    ASSERT_TRUE(s.screen->shows("ready"));
    ASSERT_TRUE(s.pty.master()->resize({41, 123}));
    auto now = s.pty.master()->size();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->rows, 41);
    EXPECT_EQ(now->cols, 123);
    Writer writer(s.pty.master());
    ASSERT_TRUE(writer.write_all("\r", 2s, "stalled"));
    EXPECT_TRUE(s.screen->shows("41 123"));
    EXPECT_TRUE(s.screen->ended());
}

TEST_P(PtyShells, EnvironmentChangesAndWorkingFolder) {
    testing::TempDir dir;
    setenv("BRIND_PTY_GONE", "still here", 1);
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty);
    Command command{.program = GetParam(),
                    .args = {"-c", "echo \"[${BRIND_PTY_GONE-unset}][$BRIND_PTY_SET][$(pwd)]\""}};
    command.remove_env("BRIND_PTY_GONE");
    command.set_env("BRIND_PTY_SET", "set");
    command.cwd = dir.path();
    EXPECT_EQ(command.env_value("BRIND_PTY_GONE"), std::nullopt);
    EXPECT_EQ(command.env_value("BRIND_PTY_SET"), "set");
    auto child = pty->spawn(command);
    ASSERT_TRUE(child) << child.error().long_form();
    pty->release_slave();
    Screen screen(std::move(*pty->clone_reader()));
    EXPECT_TRUE(screen.shows("[unset][set][" + dir.path().string() + "]")) << screen.text();
    EXPECT_TRUE(screen.ended());
    unsetenv("BRIND_PTY_GONE");
}

TEST_P(PtyShells, NoOtherDescriptorReachesTheProgram) {
    // A descriptor another thread opened without close-on-exec. It is looked for by what it
    // is, not by its number: the shell's own pipes may have any number, this one's too.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fds[0], &st), 0);
    const std::string ours = "pipe:[" + std::to_string(st.st_ino) + "]";
    Started s = start(GetParam(), "readlink /proc/$$/fd/*; echo end");
    ASSERT_TRUE(s.screen->shows("end"));
    EXPECT_TRUE(s.screen->ended());
    EXPECT_NE(s.screen->text().find("/dev/pts/"), std::string::npos) << s.screen->text();
    EXPECT_EQ(s.screen->text().find(ours), std::string::npos) << s.screen->text();
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_P(PtyShells, KillingTheGroupEndsWhatTheProgramLeftBehind) {
    Started s = start(GetParam(), "sleep 300 & echo bg:$!; echo ready; read x");
    ASSERT_TRUE(s.screen->shows("ready"));
    const pid_t pid = s.child->pid();
    process::kill_process_group(*s.child);
    EXPECT_TRUE(s.screen->ended());
    // The group's other member was orphaned to an init that may not reap it; dead is enough.
    EXPECT_TRUE(eventually([&] {
        if (::kill(-pid, 0) != 0) return true;
        const std::string text = s.screen->text();
        const auto at = text.find("bg:");
        const pid_t bg = std::stoi(text.substr(at + 3));
        std::string state;
        FILE* f = std::fopen(("/proc/" + std::to_string(bg) + "/stat").c_str(), "r");
        if (!f) return true;
        char buf[512] = {};
        std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        state = buf;
        const auto close = state.rfind(')');
        return close != std::string::npos && state.size() > close + 2 && state[close + 2] == 'Z';
    }));
}

INSTANTIATE_TEST_SUITE_P(Pty, PtyShells, ::testing::Values("/bin/bash", "/bin/dash"),
                         [](const auto& info) { return info.param == "/bin/bash" ? "bash" : "dash"; });

TEST(Pty, AWriteTheProgramNeverReadsFailsInTime) {
    Started s = start("/bin/sh", "stty -icanon; echo ready; exec sleep 300");
    ASSERT_TRUE(s.screen->shows("ready"));
    Writer writer(s.pty.master());
    // Far more than the terminal's input queue holds.
    const std::string flood(1 << 20, 'x');
    auto written = writer.write_all(flood, 300ms, "not reading");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "not reading");
    process::kill_process_group(*s.child);
    EXPECT_TRUE(s.screen->ended());
}

TEST(Pty, AProgramThatCannotStartIsAnError) {
    auto pty = Pty::open({24, 80});
    ASSERT_TRUE(pty);
    auto child = pty->spawn(Command{.program = "/nonexistent/program"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), "spawn /nonexistent/program");
}

}  // namespace
}  // namespace brind::pty
