// The runner of the graph tool's children and the summary of their output.

#include <signal.h>

#include "brain_fixture.hpp"
#include "platform/clock.hpp"

namespace brind::knowledge {

namespace {

process::SpawnOptions shell_line(const std::string& line) {
    process::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", line};
    return o;
}

TEST(BrainRunner, LinesOutputAndExitStatus) {
    struct Case {
        const char* line;
        std::vector<std::string> lines;  // what on_line saw, in order
        std::string output;
        std::optional<int> code;
        bool success;
    };
    for (const auto& c : std::vector<Case>{
             {"printf 'a\\r\\n\\r\\nb\\r\\n'", {"a", "", "b"}, "a\n\nb", 0, true},
             {"printf '  \\n\\t\\n'; echo word >&2", {"  ", "\t", "word"}, "word", 0, true},
             {"echo out; echo err >&2; exit 3", {"out", "err"}, "out\nerr", 3, false},
             {"printf 'last line'", {"last line"}, "last line", 0, true},
             {"printf 'bad \\377\\376 bytes\\n'", {"bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"}, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", 0, true},
             {"kill -9 $$", {}, "", std::nullopt, false},
         }) {
        std::vector<std::string> seen;
        int ticks = 0;
        auto r = run_brain_tool_process(shell_line(c.line), std::chrono::seconds(30),
                                        [&](const std::optional<std::string>& line) {
                                            if (line) seen.push_back(*line);
                                            else ++ticks;
                                        });
        ASSERT_TRUE(r) << c.line << ": " << r.error().long_form();
        // The two streams keep their own order; between them arrival decides.
        std::vector<std::string> sorted_seen = seen, sorted_expected = c.lines;
        std::sort(sorted_seen.begin(), sorted_seen.end());
        std::sort(sorted_expected.begin(), sorted_expected.end());
        EXPECT_EQ(sorted_seen, sorted_expected) << c.line;
        EXPECT_EQ(r->output, c.output) << c.line;
        EXPECT_EQ(r->code, c.code) << c.line;
        EXPECT_EQ(r->success, c.success) << c.line;
        EXPECT_GE(ticks, 1);
    }
}

// A grandchild that keeps the pipes open does not hold the runner long after the tool ends,
// and what the tool printed before it ended is all there.
TEST(BrainRunner, AGrandchildHoldingThePipesOpenKeepsNothingBack) {
    const auto before = std::chrono::steady_clock::now();
    auto r = run_brain_tool_process(shell_line("seq 1 2000; sleep 20 & echo $!"), std::chrono::seconds(30), {});
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(r) << r.error().long_form();
    const auto last = r->output.rfind('\n');
    ASSERT_NE(last, std::string::npos);
    ::kill(std::stoi(r->output.substr(last + 1)), SIGKILL);
    EXPECT_TRUE(r->output.starts_with("1\n2\n3\n"));
    EXPECT_NE(r->output.find("\n2000\n"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(BrainRunner, AProgramThatCannotStartNamesTheCause) {
    process::SpawnOptions o;
    o.argv = {"/nonexistent/graph-tool"};
    auto r = run_brain_tool_process(o, std::chrono::seconds(5), {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().long_form().starts_with("could not start the brain's tools: ")) << r.error().long_form();
}

TEST(BrainRunner, ATimeOutKillsTheWholeGroup) {
    // The limit passes on the test's clock; the child and its own child really run.
    testing::TempDir dir("brind-runner");
    const auto pid_file = dir.path() / "pid";
    runtime::ManualClock clock;
    runtime::set_clock_for_tests(&clock);
    std::optional<pid_t> grandchild;
    auto r = run_brain_tool_process(shell_line("sleep 300 & echo $! > '" + pid_file.string() + ".tmp' && mv '" +
                                               pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait"),
                                    std::chrono::seconds(1), [&](const std::optional<std::string>&) {
                                        // Time moves on only once the grandchild runs.
                                        if (grandchild) return;
                                        testing::wait_until([&] { return std::filesystem::exists(pid_file); });
                                        grandchild = std::stoi(testing::BrainFolders::read(pid_file));
                                    });
    runtime::set_clock_for_tests(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "it took too long and was stopped");
    ASSERT_TRUE(grandchild);
    EXPECT_TRUE(testing::wait_until([&] { return ::kill(*grandchild, 0) != 0; })) << "sleep outlived the time-out";
}

TEST(BrainRunner, LastOutputLines) {
    const std::string text = "x\n\n  \ny\r\nz";
    EXPECT_EQ(last_output_lines(text, 2), "y | z");
    EXPECT_EQ(last_output_lines(text, 6), "x | y | z");
    EXPECT_EQ(last_output_lines("", 3), "");
    EXPECT_EQ(last_output_lines(" a \n", 3), " a ");
}

}  // namespace

}  // namespace brind::knowledge
