#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#if defined(BRIND_ASAN_RUNTIME)
// The sanitizer's count of live heap bytes (its quarantine of freed blocks left out); its
// runtime is linked in whenever the product is instrumented, even where this file is not.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/json.hpp"
#include "state/providers.hpp"
#include "tools/command_fixtures.hpp"
#include "tools/programs/hidden_command.hpp"
#include "tools/programs/output_capture.hpp"

namespace brind::tools {
namespace {

using brind::testing::ScopedEnv;
using brind::testing::TempDir;
using namespace testing;
using nlohmann::json;

const char* const k_shells[] = {"/bin/bash", "/usr/bin/dash"};

// The login shells start from a home of their own with no profile, so what runs is only what
// the test asks for (the machine's own profile can take seconds to start a shell).
struct Runner : ::testing::Test {
    TempDir home;
    ScopedEnv home_env;
    Runner() { home_env.set("HOME", home.path().c_str()); }
};

ToolContext context_in(const std::filesystem::path& root, std::shared_ptr<const OutputSink> sink = nullptr) {
    return ToolContext{.workspace_root = root, .stop = runtime::make_cancel_token(), .output_sink = std::move(sink)};
}

// The reply as compact JSON, or "ERROR: " and the message.
std::string foreground(const ToolContext& ctx, const std::string& line, std::optional<std::uint64_t> limit = 60) {
    auto got = run_foreground_command(ctx, line, limit);
    return got ? brind::json::to_compact(*got) : "ERROR: " + got.error().message();
}

std::string lines_from(int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += (i == first ? "" : "\n") + ("line" + std::to_string(i));
    return out;
}

TEST_F(Runner, RepliesAndFailureSummariesInEveryShell) {
    const std::string e4000 = [] {
        std::string s;
        for (int i = 0; i < 4000; ++i) s += "\xC3\xA9";
        return s;
    }();
    struct Case {
        std::string line;
        std::string expected;
    } cases[] = {
        {"printf 'a\\nb\\n'", R"({"exitCode":0,"ok":true,"stderr":"","stdout":"a\nb\n"})"},
        {"printf 'warn\\n' >&2", R"({"exitCode":0,"ok":true,"stderr":"warn\n","stdout":""})"},
        // 5000 two-byte characters: the reply keeps the last 4000 characters, not bytes.
        {"i=0; while [ $i -lt 5000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2",
         R"({"exitCode":0,"ok":true,"stderr":")" + e4000 + R"(","stdout":""})"},
        {"echo out; echo 'error: x' >&2; exit 2", "ERROR: exit 2: error: x"},
        {"printf 'a\\n\\nBuild FAILED\\nb\\n'; exit 1", "ERROR: exit 1: Build FAILED\na\nBuild FAILED\nb"},
        {"printf 'Error one\\n  \\ntwo\\r\\n'; exit 1", "ERROR: exit 1: Error one\ntwo"},
        {"i=1; while [ $i -le 30 ]; do echo line$i; i=$((i+1)); done; exit 1", "ERROR: exit 1: " + lines_from(11, 30)},
        {"exit 1", "ERROR: exit 1: "},
        {"kill -9 $$", "ERROR: exit -1: "},
    };
    TempDir dir;
    for (const char* shell : k_shells) {
        ScopedEnv env;
        env.set("SHELL", shell);
        for (const auto& c : cases) EXPECT_EQ(foreground(context_in(dir.path()), c.line), c.expected) << shell << ": " << c.line;
    }
}

TEST_F(Runner, RunsInTheWorkspaceAndClampsItsLimit) {
    TempDir dir;
    EXPECT_EQ(foreground(context_in(dir.path()), "pwd"),
              R"({"exitCode":0,"ok":true,"stderr":"","stdout":")" + dir.path().string() + R"(\n"})");
    EXPECT_EQ(foreground_limit(std::nullopt), 300s);
    EXPECT_EQ(foreground_limit(0), 1s);
    EXPECT_EQ(foreground_limit(90), 90s);
    EXPECT_EQ(foreground_limit(5000), 3600s);
}

TEST_F(Runner, LoginShellComesFromShellOnlyWhenKnownAndPresent) {
    TempDir dir;
    const auto script = [&](const char* name) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\necho " << name << "-ran\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    };
    struct Case {
        std::string shell;
        std::string stdout_text;
    } cases[] = {
        {"/usr/bin/dash", "/usr/bin/dash\n"},
        {"/bin/bash", "/bin/bash\n"},
        {script("zsh"), "zsh-ran\n"},                     // a known name that exists is run
        {script("fish"), "/bin/bash\n"},                  // not a shell of the list
        {(dir.path() / "none/zsh").string(), "/bin/bash\n"},  // zsh named but missing
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        env.set("SHELL", c.shell.c_str());
        auto got = run_hidden_command(dir.path(), nullptr, runtime::make_cancel_token(), "echo \"$0\"", 60s);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->stdout_text, c.stdout_text) << c.shell;
    }
}

TEST_F(Runner, ForegroundOutputReachesTheSinkWhileTheCommandRuns) {
    TempDir dir;
    auto log = std::make_shared<LineLog>();
    const ToolContext ctx = context_in(dir.path(), LineLog::sink(log));
    std::atomic<bool> returned{false};
    std::string reply;
    // The second line waits for a file the test writes only once it has seen the first.
    const std::string gate = (dir.path() / "go").string();
    std::thread call([&] {
        reply = foreground(ctx, "echo first; while [ ! -e '" + gate + "' ]; do sleep 0.05; done; "
                                "for i in 1 2 3; do echo \"more $i\"; done; echo broken >&2; exit 1");
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return log->size() == 1; }));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(log->line(0), "first");
    std::ofstream(gate) << "";
    call.join();
    EXPECT_EQ(reply, "ERROR: exit 1: broken");
    // Every line reached the sink before the reply, in order within each stream.
    std::string out, err;
    for (const auto& [stream, text] : log->lines) (stream == "stdout" ? out : err) += text + "\n";
    EXPECT_EQ(out, "first\nmore 1\nmore 2\nmore 3\n");
    EXPECT_EQ(err, "broken\n");
}

TEST_F(Runner, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    EXPECT_EQ(foreground(context_in(dir.path()), "sleep 30", 0),
              "ERROR: command timed out after 1s and was stopped - do not run the same wait again. A dev server or "
              "a watcher belongs in run_command with background: true; a long build, render or suite reruns with a "
              "bigger timeoutSecs");
    Subreaper reaper;
    for (const char* shell : k_shells) {
        ScopedEnv env;
        env.set("SHELL", shell);
        auto log = std::make_shared<LineLog>();
        // The limit passes only once the shell and its background child both run.
        ManualTime time;
        Result<HiddenCommandOutput> got = fail("not run");
        std::thread call([&] {
            got = run_hidden_command(dir.path(), LineLog::sink(log), runtime::make_cancel_token(),
                                     "echo $$; sleep 30 & echo $!; wait", 5s);
        });
        EXPECT_TRUE(eventually([&] { return log->size() == 2; })) << shell;
        time.clock.advance(5s);
        call.join();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->timed_out);
        EXPECT_EQ(got->exit_code, std::nullopt);
        EXPECT_EQ(got->stdout_text, log->line(0) + "\n" + log->line(1) + "\n");
        ASSERT_EQ(log->size(), 2u) << shell;
        // The grandchild died of the kill too: nothing is left of the group.
        EXPECT_TRUE(Subreaper::group_gone(std::stoi(log->line(0)))) << shell;
        EXPECT_TRUE(Subreaper::process_gone(std::stoi(log->line(1)))) << shell;
    }
}

TEST_F(Runner, StopEndsTheCallAndKillsTheGroup) {
    TempDir dir;
    Subreaper reaper;
    auto log = std::make_shared<LineLog>();
    auto stop = runtime::make_cancel_token();
    Result<HiddenCommandOutput> got = fail("not run");
    std::thread call([&] {
        got = run_hidden_command(dir.path(), LineLog::sink(log), stop, "echo $$; sleep 30 & echo $!; wait", 600s);
    });
    ASSERT_TRUE(eventually([&] { return log->size() == 2; }));
    stop->raise();
    call.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
    EXPECT_TRUE(Subreaper::group_gone(std::stoi(log->line(0))));
    EXPECT_TRUE(Subreaper::process_gone(std::stoi(log->line(1))));
}

TEST_F(Runner, GrandchildHoldingThePipeDoesNotHoldTheCall) {
    TempDir dir;
    const int threads_before = thread_count();
    auto log = std::make_shared<LineLog>();
    auto got = run_hidden_command(dir.path(), LineLog::sink(log), runtime::make_cancel_token(),
                                  "echo $$; sleep 30 & echo started", 600s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_EQ(got->stdout_text.substr(got->stdout_text.find('\n') + 1), "started\n");
    const pid_t shell = std::stoi(log->line(0));
    // The shell was reaped (no zombie left), and no reader thread is left behind.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(shell)));
    EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; })) << thread_count();
    ::kill(-shell, SIGKILL);  // the sleep still runs in the shell's group
}

TEST_F(Runner, StandardInputIsAtItsEnd) {
    // The test's own standard input is a pipe nobody writes to, so a child that inherited it
    // would wait for the whole limit.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(0);
    ::dup2(pipe_fds[0], 0);
    TempDir dir;
    for (const char* shell : k_shells) {
        ScopedEnv env;
        env.set("SHELL", shell);
        EXPECT_EQ(foreground(context_in(dir.path()), "if read x; then echo line; else echo eof; fi", 30),
                  R"({"exitCode":0,"ok":true,"stderr":"","stdout":"eof\n"})")
            << shell;
    }
    ::dup2(saved, 0);
    ::close(saved);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

std::size_t heap_in_use() {
#if defined(BRIND_ASAN_RUNTIME)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Each stream's lines must be "n of the stream" for n = 1, 2, ... with none left out.
struct OrderCheck {
    std::atomic<long> next_out{1}, next_err{1};
    std::atomic<bool> out_of_order{false};
    std::atomic<std::size_t> peak_heap{0};

    void take(std::string_view stream, std::string_view line) {
        long n = 0;
        std::from_chars(line.data(), line.data() + line.size(), n);
        auto& next = stream == "stdout" ? next_out : next_err;
        if (n != next.load() || !line.ends_with(" of the stream")) out_of_order = true;
        if (++next % 100'000 == 0) peak_heap = std::max(peak_heap.load(), heap_in_use());
    }
};

TEST_F(Runner, HundredsOfMegabytesKeepTheEndsInBoundedMemory) {
    TempDir dir;
    constexpr long k_lines = 3'400'000;  // about 100 MB on each stream
    auto check = std::make_shared<OrderCheck>();
    auto sink = std::make_shared<const OutputSink>(
        [check](std::string_view stream, std::string_view line) { check->take(stream, line); });
    const std::size_t heap_before = heap_in_use();
    const std::string seq = "seq -f '%.0f of the stream' 1 " + std::to_string(k_lines);
    auto got = run_hidden_command(dir.path(), sink, runtime::make_cancel_token(),
                                  seq + " & " + seq + " >&2; wait", 250s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_FALSE(check->out_of_order);
    EXPECT_EQ(check->next_out.load(), k_lines + 1);
    EXPECT_EQ(check->next_err.load(), k_lines + 1);
    EXPECT_EQ(got->stdout_text.size(), 50'036u);
    EXPECT_EQ(got->stderr_text.size(), 50'036u);
    EXPECT_TRUE(got->stdout_text.ends_with(std::to_string(k_lines) + " of the stream\n"));
    EXPECT_TRUE(got->stderr_text.starts_with("1 of the stream\n2 of the stream\n"));
    EXPECT_NE(got->stderr_text.find(k_middle_marker), std::string::npos);
    EXPECT_LT(check->peak_heap.load(), heap_before + (4u << 20)) << check->peak_heap.load() - heap_before;
}

TEST_F(Runner, ProviderKeysStayOutOfTheChildsEnvironment) {
    // Every variable of the provider table that may hold a key, set as a user would have it.
    std::vector<std::string> names;
    for (const auto& provider : state::provider_descriptors())
        if (!provider.key_env.empty()) names.emplace_back(provider.key_env);
    ASSERT_FALSE(names.empty());
    ScopedEnv env;
    for (const auto& name : names) env.set(name.c_str(), "sk-held-by-the-user");
    env.set("BRIND_PLAIN_SETTING", "kept");
    TempDir dir;
    for (const char* shell : k_shells) {
        ScopedEnv shell_env;
        shell_env.set("SHELL", shell);
        auto got = run_hidden_command(dir.path(), nullptr, runtime::make_cancel_token(), "env", 60s);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->stdout_text.find("sk-held-by-the-user"), std::string::npos) << shell;
        for (const auto& name : names) EXPECT_EQ(got->stdout_text.find(name + "="), std::string::npos) << name;
        EXPECT_NE(got->stdout_text.find("BRIND_PLAIN_SETTING=kept"), std::string::npos) << shell;
    }
}

TEST_F(Runner, CommandsRunInTheRealFolderOfANameThatIsNotUtf8) {
    TempDir dir;
    const std::filesystem::path real = dir.path() / "caf\xe9";
    const std::filesystem::path look_alike = dir.path() / "caf\xef\xbf\xbd";  // its display text
    std::filesystem::create_directories(real);
    std::filesystem::create_directories(look_alike);
    std::ofstream(real / "mine.txt") << "x";
    auto got = run_foreground_command(context_in(real), "ls", 30);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ((*got)["stdout"], "mine.txt\n");
}

TEST_F(Runner, SpawnFailureNamesItself) {
    auto got = run_hidden_command("/nonexistent/folder", nullptr, runtime::make_cancel_token(), "true", 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "spawn hidden process");
    ASSERT_NE(got.error().cause(), nullptr);
}

}  // namespace
}  // namespace brind::tools
