#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tools/files/file_edit.hpp"
#include "tools/files/file_tool_fixture.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using brind::testing::FileWorkspace;

const std::string k_not_found = "old_string not found (nothing was changed)";

struct EngineCase {
    const char* name;
    std::string text;
    std::vector<EditSpec> edits;
    std::string file_text;  // expected when error is empty
    std::uint64_t replacements = 0;
    std::string error;
};

TEST(EditEngine, AppliesAllOrReportsWhy) {
    const std::string long_line = "  " + std::string(130, 'q') + "  ";
    const EngineCase cases[] = {
        {"CRLF file, LF old_string", "one\r\ntwo\r\nthree\r\n", {{"one\ntwo", "1\n2"}}, "1\r\n2\r\nthree\r\n", 1, ""},
        {"CRLF old_string in a CRLF file", "a\r\nb\r\n", {{"a\r\nb", "c\r\nd"}}, "c\r\nd\r\n", 1, ""},
        {"mixed breaks are matched byte for byte", "a\r\nb\nc", {{"a\nb", "x"}}, "", 0,
         k_not_found + ". Line 1 holds the same text apart from surrounding whitespace: \"a\""},
        {"a later edit matches what an earlier one inserted", "x", {{"x", "yz"}, {"z", "w"}}, "yw", 2, ""},
        {"third of three not found", "alpha beta", {{"alpha", "A"}, {"beta", "B"}, {"gamma", "G"}}, "", 0,
         "edit 3 of 3: " + k_not_found},
        {"several matches without replaceAll", "ab ab ab", {{"ab", "x"}}, "", 0,
         "old_string matched 3 times (nothing was changed); pass replaceAll or include more context"},
        {"replaceAll replaces every match", "ab ab ab", {{"ab", "x", true}}, "x x x", 3, ""},
        {"matches do not overlap", "aaaa", {{"aa", "b", true}}, "bb", 2, ""},
        {"empty old_string", "abc", {{"", "x"}}, "", 0, "old_string is empty"},
        {"empty old_string, second of two", "abc", {{"a", "b"}, {"", "x"}}, "", 0, "edit 2 of 2: old_string is empty"},
        {"deletion", "keep drop keep", {{" drop", ""}}, "keep keep", 1, ""},
        {"miss by indentation gives the same-text hint", "def f():\n    return 1\n", {{"\treturn 1\n\tpass", "x"}}, "",
         0, k_not_found + ". Line 2 holds the same text apart from surrounding whitespace: \"return 1\""},
        {"a line that begins like the key", "a\nint compute_total(int a, int b) {\n", {{"int compute_total(int a) {", "x"}},
         "", 0, k_not_found + ". The closest line is 2: \"int compute_total(int a, int b) {\""},
        {"a key of three characters gives no closest line", "abcdef\n", {{"abq", "x"}}, "", 0, k_not_found},
        {"a key of four characters is searched whole", "abcdef\n", {{"abcd\nzzz", "x"}}, "", 0,
         k_not_found + ". The closest line is 1: \"abcdef\""},
        {"a long hint line is cut to 120 characters", long_line + "\n", {{std::string(130, 'q') + "!", "x"}}, "", 0,
         k_not_found + ". The closest line is 1: \"" + std::string(120, 'q') + "\u2026\""},
        {"blank old_string lines give no hint", "text\n", {{"  \n  ", "x"}}, "", 0, k_not_found},
        {"the hint looks at the text after earlier edits", "one\ntwo\n", {{"two", "  three"}, {"three!", "x"}}, "", 0,
         "edit 2 of 2: " + k_not_found + ". The closest line is 2: \"three\""},
    };
    for (const EngineCase& c : cases) {
        std::vector<EditSpec> edits = c.edits;
        auto got = apply_edits_keeping_crlf(c.text, edits);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(got->file_text, c.file_text) << c.name;
            EXPECT_EQ(got->replacements, c.replacements) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        }
    }
}

TEST(EditEngine, CrlfFileShowsLfText) {
    std::vector<EditSpec> edits{{"b\r\n", "B\r\n"}};
    auto got = apply_edits_keeping_crlf("a\r\nb\r\nc\r\n", edits);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->display_text, "a\nB\nc\n");
    EXPECT_EQ(edits[0].new_string, "B\n");
    EXPECT_EQ(edit_after_excerpt(got->display_text, edits), "    1 | a\n    2 | B\n    3 | c");
}

// The changed places as whole numbered lines with two kept lines around them, also where an
// edit changes part of a line or only takes text out.
TEST(EditEngine, ChangeHunksNumberWholeLines) {
    const std::string calc = "l1\nl2\nx = a * b\nl4\nl5\n";
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\n";
    struct Case {
        const char* name;
        std::string text;
        std::vector<EditSpec> edits;
        json hunks;
    } cases[] = {
        {"inside a line", calc, {{"a * b", "b * a"}},
         json::parse(R"([{"oldStart":1,"oldLines":5,"newStart":1,"newLines":5,
                          "lines":[" l1"," l2","-x = a * b","+x = b * a"," l4"," l5"]}])")},
        {"a deletion of whole lines", twenty, {{"l10\nl11\n", ""}},
         json::parse(R"([{"oldStart":8,"oldLines":6,"newStart":8,"newLines":4,
                          "lines":[" l8"," l9","-l10","-l11"," l12"," l13"]}])")},
        {"a deletion inside a line", calc, {{" * b", ""}},
         json::parse(R"([{"oldStart":1,"oldLines":5,"newStart":1,"newLines":5,
                          "lines":[" l1"," l2","-x = a * b","+x = a"," l4"," l5"]}])")},
        {"lines the edit keeps are not shown as changed", twenty, {{"l5\nl6\nl7", "l5\nsix\nl7"}},
         json::parse(R"([{"oldStart":4,"oldLines":5,"newStart":4,"newLines":5,
                          "lines":[" l4"," l5","-l6","+six"," l7"," l8"]}])")},
        {"far apart are two hunks, numbered after the shift", twenty, {{"l3\n", "l3\nnew\n"}, {"l18", "L18"}},
         json::parse(R"([{"oldStart":2,"oldLines":4,"newStart":2,"newLines":5,"lines":[" l2"," l3","+new"," l4"," l5"]},
                         {"oldStart":16,"oldLines":5,"newStart":17,"newLines":5,
                          "lines":[" l16"," l17","-l18","+L18"," l19"," l20"]}])")},
        {"close changes share a hunk", twenty, {{"l5", "L5"}, {"l9", "L9"}},
         json::parse(R"([{"oldStart":3,"oldLines":9,"newStart":3,"newLines":9,
                          "lines":[" l3"," l4","-l5","+L5"," l6"," l7"," l8","-l9","+L9"," l10"," l11"]}])")},
        {"a later edit inside an earlier one's text", calc, {{"a * b", "a * b * c"}, {"b * c", "c"}},
         json::parse(R"([{"oldStart":1,"oldLines":5,"newStart":1,"newLines":5,
                          "lines":[" l1"," l2","-x = a * b","+x = a * c"," l4"," l5"]}])")},
        {"replace all on one line is one change", "a a\nb\n", {{"a", "z", true}},
         json::parse(R"([{"oldStart":1,"oldLines":2,"newStart":1,"newLines":2,"lines":["-a a","+z z"," b"]}])")},
        {"the last line without a line break", "one\ntwo", {{"two", "2"}},
         json::parse(R"([{"oldStart":1,"oldLines":2,"newStart":1,"newLines":2,"lines":[" one","-two","+2"]}])")},
    };
    for (Case& c : cases) {
        auto got = apply_edits_keeping_crlf(c.text, c.edits);
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(edit_change_hunks(got->old_display_text, got->display_text, got->spans), c.hunks) << c.name;
    }
}

TEST(EditEngine, AfterExcerpt) {
    auto numbered = [](int from, int to) {
        std::string out;
        for (int i = from; i <= to; ++i) {
            if (!out.empty()) out += '\n';
            std::string n = std::to_string(i);
            out += std::string(5 - n.size(), ' ') + n + " | l" + n;
        }
        return out;
    };
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\n";
    std::string seventy;
    for (int i = 1; i <= 70; ++i) seventy += "l" + std::to_string(i) + "\n";

    struct Case {
        const char* name;
        std::string text;
        std::vector<EditSpec> edits;
        std::string excerpt;
    } cases[] = {
        {"a deletion shows nothing", twenty, {{"l3\n", ""}}, ""},
        {"near the top starts at line 1", twenty, {{"x", "l2"}}, numbered(1, 4)},
        {"far apart gives two blocks", twenty, {{"x", "l3"}, {"y", "l18"}}, numbered(1, 5) + "\n...\n" + numbered(16, 20)},
        {"close ranges merge", twenty, {{"x", "l5"}, {"y", "l9"}}, numbered(3, 11)},
        {"the range stops at the last line", twenty, {{"x", "l20"}}, numbered(18, 20)},
        {"more than 60 lines are cut", seventy, {{"x", seventy.substr(0, seventy.size() - 1)}},
         numbered(1, 60) + "\n... (excerpt cut)"},
    };
    for (const Case& c : cases) EXPECT_EQ(edit_after_excerpt(c.text, c.edits), c.excerpt) << c.name;
}

TEST(EditEngine, ParsesTheEditList) {
    const json pair{{"old_string", "a"}, {"new_string", "b"}};
    struct Case {
        const char* name;
        json args;
        std::vector<std::string> olds;  // empty: the error below
        std::string error;
    } cases[] = {
        {"top-level keys", {{"old_string", "a"}, {"new_string", "b"}, {"replaceAll", "yes"}}, {"a"}, ""},
        {"an array", {{"edits", json::array({pair, {{"old_string", "c"}, {"new_string", ""}}})}}, {"a", "c"}, ""},
        {"a string holding an array", {{"edits", json::array({pair}).dump()}}, {"a"}, ""},
        {"an empty array falls back", {{"edits", json::array()}, {"old_string", "t"}, {"new_string", ""}}, {"t"}, ""},
        {"an unreadable string falls back", {{"edits", "[{"}, {"old_string", "t"}, {"new_string", "u"}}, {"t"}, ""},
        {"an unreadable string and no keys", {{"edits", "[{"}}, {}, "missing string argument 'old_string'"},
        // Which of two values the model meant cannot be known: the string is not read at all.
        {"a string with a key twice",
         {{"edits", R"([{"old_string":"a","old_string":"b","new_string":""}])"}},
         {},
         "missing string argument 'old_string'"},
        {"an element without new_string", {{"edits", json::array({{{"old_string", "a"}}})}}, {},
         "missing string argument 'new_string'"},
    };
    for (const Case& c : cases) {
        auto got = parse_edit_list(c.args);
        if (c.olds.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        ASSERT_EQ(got->size(), c.olds.size()) << c.name;
        for (std::size_t i = 0; i < c.olds.size(); ++i) EXPECT_EQ((*got)[i].old_string, c.olds[i]) << c.name;
    }
    EXPECT_TRUE(parse_edit_list(json{{"old_string", "a"}, {"new_string", "b"}, {"replaceAll", "yes"}})->at(0).replace_all);
}

// Every failure of the tool leaves the file as it was, byte for byte.
TEST(EditFileTool, FailuresLeaveTheFileUnchanged) {
    FileWorkspace ws;
    const std::string before = "alpha\nbeta\nbeta\n";
    const auto file = ws.put("f.txt", before);
    const std::string shown = file.string();
    ws.put("bad.txt", "ok \xFF\xFE");
    std::filesystem::create_directory(ws.at("dir"));
    struct Case {
        const char* name;
        json args;
        std::string error;
    } cases[] = {
        {"no path", {{"old_string", "a"}, {"new_string", "b"}}, "missing string argument 'path'"},
        {"no old_string", {{"path", "f.txt"}, {"new_string", "b"}}, "missing string argument 'old_string'"},
        {"no new_string", {{"path", "f.txt"}, {"old_string", "alpha"}}, "missing string argument 'new_string'"},
        {"not found", {{"path", "f.txt"}, {"old_string", "gamma"}, {"new_string", "x"}}, shown + ": " + k_not_found},
        {"matched twice", {{"path", "f.txt"}, {"old_string", "beta"}, {"new_string", "x"}},
         shown + ": old_string matched 2 times (nothing was changed); pass replaceAll or include more context"},
        {"first applies, second fails",
         {{"path", "f.txt"},
          {"edits", json::array({{{"old_string", "alpha"}, {"new_string", "A"}}, {{"old_string", ""}, {"new_string", "x"}}})}},
         shown + ": edit 2 of 2: old_string is empty"},
        {"missing file", {{"path", "none.txt"}, {"old_string", "a"}, {"new_string", "b"}}, "open " + ws.at("none.txt").string()},
        {"invalid UTF-8", {{"path", "bad.txt"}, {"old_string", "ok"}, {"new_string", "b"}}, "open " + ws.at("bad.txt").string()},
        {"a folder", {{"path", "dir"}, {"old_string", "a"}, {"new_string", "b"}}, "open " + ws.at("dir").string()},
        {"outside the root", {{"path", "../x"}, {"old_string", "a"}, {"new_string", "b"}}, "path escapes the workspace root"},
    };
    for (const Case& c : cases) {
        auto got = tool_edit_file(ws.context(), c.args);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
        EXPECT_EQ(FileWorkspace::bytes_of(file), before) << c.name;
        EXPECT_EQ(FileWorkspace::bytes_of(ws.at("bad.txt")), "ok \xFF\xFE") << c.name;
    }
}

TEST(EditFileTool, SizeLimit) {
    FileWorkspace ws;
    struct Case {
        std::uint64_t size;
        std::string error;
    } cases[] = {
        {k_edit_max_bytes, ""},
        {k_edit_max_bytes + 1, " is 10 MB, too large for edit_file (10 MB at most). Change it with run_command instead - "
                               "a script, or a stream editor such as sed."},
        {k_edit_max_bytes + k_edit_max_bytes / 20 * 3, " is 11 MB, too large for edit_file (10 MB at most). Change it "
                                                        "with run_command instead - a script, or a stream editor such as sed."},
    };
    for (const Case& c : cases) {
        const auto file = ws.put("big.txt", "hello");
        std::filesystem::resize_file(file, c.size);  // zeros after "hello"
        auto got = tool_edit_file(ws.context(), json{{"path", "big.txt"}, {"old_string", "hello"}, {"new_string", "HELLO"}});
        const std::string head = FileWorkspace::bytes_of(file).substr(0, 5);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.size << ": " << got.error().message();
            EXPECT_EQ(head, "HELLO");
        } else {
            ASSERT_FALSE(got) << c.size;
            EXPECT_EQ(got.error().message(), file.string() + c.error);
            EXPECT_EQ(head, "hello");
        }
        EXPECT_EQ(std::filesystem::file_size(file), c.size);
    }
}

TEST(EditFileTool, EditsKeepCrlfAndModeAndShowTheResult) {
    FileWorkspace ws;
    const auto file = ws.put("win.txt", "first\r\nsecond\r\nthird\r\n");
    ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
    auto got = tool_edit_file(ws.context(), json{{"path", "win.txt"},
                                                 {"edits", json::array({{{"old_string", "second\nthird"},
                                                                         {"new_string", "2nd\n3rd"}}})
                                                               .dump()}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (json{{"ok", true},
                          {"path", file.string()},
                          {"replacements", 1},
                          {"after", "    1 | first\n    2 | 2nd\n    3 | 3rd"},
                          {"changes", json::parse(R"([{"oldStart":1,"oldLines":3,"newStart":1,"newLines":3,
                                                       "lines":[" first","-second","-third","+2nd","+3rd"]}])")}}));
    EXPECT_EQ(FileWorkspace::bytes_of(file), "first\r\n2nd\r\n3rd\r\n");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

}  // namespace
}  // namespace brind::tools
