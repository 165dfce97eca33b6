#include "agent/step/tool_result_history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The saved path the marker names, or empty when the result was not saved.
std::string saved_path_in(const std::string& content) {
    constexpr std::string_view from = "the full result is saved at ";
    const auto at = content.find(from);
    if (at == std::string::npos) return {};
    const auto start = at + from.size();
    return content.substr(start, content.find(" - read the rest", start) - start);
}

std::vector<std::string> txt_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".txt") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct ClockInstalled {
    runtime::ManualClock clock{1'700'000'000'000ULL};
    ClockInstalled() { runtime::set_clock_for_tests(&clock); }
    ~ClockInstalled() { runtime::set_clock_for_tests(nullptr); }
};

TEST(FitTextKeepEnds, CutsByCharactersAroundTheMarker) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t limit;
        std::string marker;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"at the limit", "abcdefghij", 10, "--", "abcdefghij"},
        {"one past the limit", "abcdefghij", 9, "--", "abcd--hij"},  // room 7: 4 + 3
        {"room of one", "abcdefghij", 3, "--", "--j"},              // head floor(2/3) = 0
        {"two-byte characters", "αααααββββγγ", 8, "|", "αααα|βγγ"},
        {"four-byte characters", "😀😀😀😁😁😁", 5, "~", "😀😀~😁😁"},
        {"marker as long as the limit", "ééééé", 3, "123", "ééé"},
        {"marker longer than the limit", "abcdef", 2, "12345", "ab"},
        {"empty text", "", 0, "--", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = fit_text_keep_ends(c.text, c.limit, c.marker);
        EXPECT_EQ(out, c.expected);
        if (text::char_count(c.text) > c.limit) {
            EXPECT_EQ(text::char_count(out), c.limit);
        }
    }
}

TEST(ToolResultMessage, MarkersAndLimitsByTool) {
    struct Case {
        std::string tool;
        std::string_view marker;
        std::size_t marker_chars;
        std::size_t limit;
    };
    const std::vector<Case> cases = {
        {"read_file", k_read_file_marker, 83, 16'000},
        {"use_skill", k_use_skill_marker, 155, 16'000},
        {"grep", k_other_marker, 135, 16'000},
        {"mcp__notes__search", k_other_marker, 135, 16'000},
        {"research_plan", k_other_marker, 135, 32'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(text::char_count(c.marker), c.marker_chars);
        // Multi-byte text: the limit counts characters, not bytes.
        const std::string text = repeat("é", c.limit + 500);
        const llm::ChatMessage m = tool_result_message("call_1", c.tool, text);
        EXPECT_EQ(m.role, "tool");
        EXPECT_EQ(m.tool_call_id, "call_1");
        EXPECT_EQ(m.tool_name, c.tool);
        EXPECT_FALSE(m.images);
        EXPECT_FALSE(m.tool_calls);
        EXPECT_EQ(text::char_count(m.content), c.limit);
        const std::size_t head = 2 * (c.limit - c.marker_chars) / 3;
        EXPECT_EQ(m.content.substr(head * 2, c.marker.size()), c.marker);

        const std::string fits = repeat("é", c.limit);
        EXPECT_EQ(tool_result_message("call_1", c.tool, fits).content, fits);
    }

    // 10,576 characters from the start and 5,289 from the end around the 135-character marker.
    const std::string text = std::string(10'576, 'a') + std::string(4'000, 'b') + std::string(5'289, 'c');
    EXPECT_EQ(tool_result_message("c", "grep", text).content,
              std::string(10'576, 'a') + std::string(k_other_marker) + std::string(5'289, 'c'));
}

class Spill : public ::testing::Test {
protected:
    void SetUp() override { reset_spill_counter_for_tests(); }
    fs::path results() const { return project.path() / ".brindlemarsh" / "results"; }
    std::string content(std::string_view tool, const std::string& text) const {
        return tool_result_message_with_spill(project.path(), "call_1", tool, text).content;
    }

    ClockInstalled clock;
    brind::testing::TempDir project{"brind-spill"};
};

TEST_F(Spill, SavesOnlyOversizedResultsOfToolsThatCannotBeReadAgain) {
    // The boundary is counted in characters: 16,000 two-byte characters stay whole.
    EXPECT_EQ(content("grep", repeat("é", 16'000)), repeat("é", 16'000));
    // Output the model can read again is only trimmed.
    const std::string read = content("read_file", std::string(40'000, 'r'));
    EXPECT_EQ(text::char_count(read), 16'000u);
    EXPECT_NE(read.find(k_read_file_marker), std::string::npos);
    EXPECT_EQ(content("use_skill", std::string(40'000, 'u')).find("saved at"), std::string::npos);
    EXPECT_FALSE(fs::exists(project.path() / ".brindlemarsh"));

    const std::string text = std::string(8'000, 'a') + std::string(8'001, 'z');
    const std::string saved = content("grep", text);
    EXPECT_EQ(text::char_count(saved), 16'000u);
    const std::string shown = saved_path_in(saved);
    EXPECT_EQ(shown, ".brindlemarsh/results/1700000000000-000-grep.txt");
    EXPECT_NE(saved.find("\n... (trimmed for the conversation; the full result is saved at " + shown +
                         " - read the rest with read_file offset/limit) ...\n"),
              std::string::npos);
    EXPECT_EQ(read_all(project.path() / shown), text);
    EXPECT_EQ(read_all(results() / ".gitignore"), "*\n");
    // Tool output may hold secrets a command printed: ours alone.
    EXPECT_EQ(mode_of(results()), 0700u);
    EXPECT_EQ(mode_of(project.path() / shown), 0600u);
}

TEST_F(Spill, ResearchPlanKeepsItsLongerLimitOnlyWithoutAProject) {
    const std::string text(20'000, 'p');
    EXPECT_EQ(tool_result_message_with_spill(std::nullopt, "c", "research_plan", text).content, text);
    const std::string saved = content("research_plan", text);
    EXPECT_EQ(text::char_count(saved), 16'000u);
    EXPECT_FALSE(saved_path_in(saved).empty());
}

TEST_F(Spill, FileNamesCountOnAndMakeToolNamesSafe) {
    const std::string big(16'001, 'x');
    for (int i = 0; i < 6; ++i) content("run_command", big);
    EXPECT_EQ(saved_path_in(content("run_command", big)), ".brindlemarsh/results/1700000000000-006-run_command.txt");
    EXPECT_EQ(saved_path_in(content("mcp__my notes.search", big)),
              ".brindlemarsh/results/1700000000000-007-mcp__my-notes-search.txt");
    EXPECT_EQ(saved_path_in(content("mcp__café/x", big)), ".brindlemarsh/results/1700000000000-008-mcp__caf--x.txt");
}

TEST_F(Spill, KeepsTheTwentyNewestTextFiles) {
    fs::create_directories(results());
    for (int i = 0; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "16000000000%02d-000-grep.txt", i);
        std::ofstream(results() / name) << "old";
    }
    std::ofstream(results() / "notes.md") << "keep";
    content("grep", std::string(16'001, 'n'));

    const auto left = txt_files(results());
    ASSERT_EQ(left.size(), 20u);
    EXPECT_EQ(left.front(), "1600000000001-000-grep.txt");  // the oldest went
    EXPECT_EQ(left.back(), "1700000000000-000-grep.txt");
    EXPECT_TRUE(fs::exists(results() / "notes.md"));
    EXPECT_TRUE(fs::exists(results() / ".gitignore"));
}

TEST_F(Spill, FileErrorsGiveThePlainForm) {
    const std::string text(16'001, 'q');
    const std::string plain = tool_result_message("call_1", "grep", text).content;

    // A regular file where the project's folder should be: nothing can be made below it.
    std::ofstream(project.path() / ".brindlemarsh") << "not a folder";
    EXPECT_EQ(content("grep", text), plain);
    EXPECT_NE(plain.find(k_other_marker), std::string::npos);

    // A results folder that leads elsewhere is not used, so nothing there is written or pruned.
    fs::remove(project.path() / ".brindlemarsh");
    fs::create_directories(project.path() / ".brindlemarsh");
    brind::testing::TempDir elsewhere("brind-elsewhere");
    for (int i = 0; i < 25; ++i) std::ofstream(elsewhere.path() / ("note" + std::to_string(i) + ".txt")) << i;
    fs::create_directory_symlink(elsewhere.path(), results());
    EXPECT_EQ(content("grep", text), plain);
    EXPECT_EQ(txt_files(elsewhere.path()).size(), 25u);
}

TEST_F(Spill, AProjectFolderThatLeadsOutOfTheProjectIsNotUsed) {
    const std::string text(16'001, 'q');
    const std::string plain = tool_result_message("call_1", "grep", text).content;
    // .brindlemarsh a link to a folder of the user's that has a results folder of its own, and
    // to one that has none: nothing is made, written, pruned or changed in either.
    brind::testing::TempDir outside("brind-outside");
    fs::create_directories(outside.path() / "with" / "results");
    fs::create_directories(outside.path() / "without");
    fs::permissions(outside.path() / "with" / "results", fs::perms(0755));
    for (int i = 0; i < 25; ++i)
        std::ofstream(outside.path() / "with" / "results" / ("note" + std::to_string(i) + ".txt")) << i;
    for (const char* target : {"with", "without"}) {
        SCOPED_TRACE(target);
        fs::remove(project.path() / ".brindlemarsh");
        fs::create_directory_symlink(outside.path() / target, project.path() / ".brindlemarsh");
        EXPECT_EQ(content("grep", text), plain);
    }
    EXPECT_EQ(txt_files(outside.path() / "with" / "results").size(), 25u);
    EXPECT_EQ(mode_of(outside.path() / "with" / "results"), 0755u);
    EXPECT_TRUE(fs::is_empty(outside.path() / "without"));
}

}  // namespace
}  // namespace brind::agent
