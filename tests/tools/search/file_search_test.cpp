// glob and grep on small fixture trees: the matcher's rules, the folder walk's edge cases, the
// skipped folders and their exception, containment, result shapes, caps and the texts of
// failures.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "tools/files/file_search.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/search/glob_search.hpp"
#include "tools/search/grep_search.hpp"
#include "tools/search/search_walk.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Set = std::set<std::string>;

using brind::testing::put_file;

Set as_set(const json& matches) {
    Set out;
    for (const auto& m : matches) out.insert(m.get<std::string>());
    return out;
}

// --- the matcher ---

struct MatchCase {
    const char* pattern;
    const char* path;
    bool expected;
};

TEST(GlobPattern, MatchesByComponentRules) {
    const MatchCase cases[] = {
        {"*.rs", "a.rs", true},
        {"*.rs", "src/a.rs", false},  // * never crosses "/"
        {"*", ".hidden", true},       // dot names are not special
        {"**/*.rs", "a.rs", true},    // ** may be no folder at all
        {"**/*.rs", "src/deep/er/a.rs", true},
        {"src/**/*.rs", "src/a.rs", true},
        {"src/**/*.rs", "srcx/a.rs", false},
        {"**/x/**/y", "a/x/b/c/y", true},
        {"**/x/**/y", "a/x/y", true},
        {"**/x/**/y", "a/x/y/z", false},
        {"a*b", "a/b", false},
        {"*a*b*c", "xaxxbxbxxc", true},
        {"*a*b*c", "xaxxbxbxxcd", false},
        {"?.md", "a.md", true},
        {"?.md", "ab.md", false},
        {"?.md", "\xC3\xA9.md", true},  // one character, two bytes
        {"*\xC3\xA9?", "x\xC3\xA9\xC3\xA9", true},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},
        {"[]]", "]", true},
        {"[a-]", "-", true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
        {"*.RS", "a.rs", false},  // case-sensitive
        {"a\\b*", "a\\bc", true},  // a backslash is an ordinary character in a name
        {"/abs/*/f", "/abs/x/f", true},
        {"src/", "src", false},
        {"src/", "src/", true},
        {"**/**/*.c", "a.c", true},  // only globstars before the last name: the name decides
        {"**/**/*.c", "a/b/c.c", true},
        {"**/*.c", "a.c/b", false},
        {"*/**/*.c", "a.c", false},  // a plain component before still needs its folder
        {"x/**/*.c", "y/a.c", false},
    };
    for (const auto& c : cases) {
        auto p = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.path), c.expected) << c.pattern << " vs " << c.path;
    }
}

TEST(GlobPattern, RefusesMalformedPatterns) {
    for (const char* bad : {"[abc", "src/[a-", "a**", "**b/x", "x/***", "[z-a]"})
        EXPECT_FALSE(GlobPattern::compile(bad)) << bad;
}

TEST(GlobPattern, LiteralPrefixAndLeadingSeparators) {
    const std::pair<const char*, const char*> prefixes[] = {
        {"src/**/*.rs", "src/"}, {"*.rs", ""},           {"a/b/c.txt", "a/b/"},
        {"a\\b*", "a\\"},        {"/abs/x/*.rs", "/abs/x/"}, {"plain", ""},
        {"a/b[c]/d", "a/"},
    };
    for (const auto& [pattern, prefix] : prefixes) EXPECT_EQ(glob_literal_prefix(pattern), prefix) << pattern;
    EXPECT_EQ(strip_leading_separators("//\\a/b"), "a/b");
    EXPECT_EQ(strip_leading_separators("/\\/"), "");
}

// --- glob on a tree ---

class GlobTool : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* f : {"a.rs", "app.js", "target", "src/main.rs", "src/lib/util.rs", "src/.hidden.rs",
                              "docs/a.md", "docs/b.md", "node_modules/pkg/index.js", "build/out.js",
                              "deep/build/gen.js", "name\\with backslash.txt"})
            put_file(root() / f, "x");
        put_file(outside_.path() / "secret.txt", "s");
        fs::create_symlink(outside_.path(), root() / "link_out");
        fs::create_symlink(root() / "src/main.rs", root() / "link_in");
        ctx_.workspace_root = root().string();
        ctx_.stop = runtime::make_cancel_token();
    }
    const fs::path& root() const { return dir_.path(); }
    json glob(json args) {
        auto r = tool_glob_files(ctx_, args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : json();
    }

    brind::testing::TempDir dir_{"brind-glob"};
    brind::testing::TempDir outside_{"brind-glob-out"};
    ToolContext ctx_;
};

TEST_F(GlobTool, TrailingGlobstarTakesEverythingBelow) {
    EXPECT_EQ(as_set(glob({{"pattern", "src/**"}})["matches"]),
              (Set{"src/main.rs", "src/lib", "src/lib/util.rs", "src/.hidden.rs"}));
    EXPECT_EQ(as_set(glob({{"pattern", "src/**/"}})["matches"]), as_set(glob({{"pattern", "src/**"}})["matches"]));
    // The skipped folders stay out; a file named like one does not.
    EXPECT_EQ(as_set(glob({{"pattern", "**"}})["matches"]),
              (Set{"a.rs", "app.js", "target", "src", "src/main.rs", "src/lib", "src/lib/util.rs", "src/.hidden.rs",
                   "docs", "docs/a.md", "docs/b.md", "deep", "name\\with backslash.txt", "link_in"}));
}

TEST_F(GlobTool, ResultShape) {
    const json r = glob({{"pattern", "*.rs"}});
    EXPECT_EQ(r, (json{{"ok", true}, {"matches", {"a.rs"}}}));  // no `truncated` key
}

TEST_F(GlobTool, SkippedFolderIsEnteredWhenThePatternNamesIt) {
    EXPECT_EQ(as_set(glob({{"pattern", "**/*.js"}})["matches"]), (Set{"app.js"}));
    EXPECT_EQ(as_set(glob({{"pattern", "node_modules/**/*.js"}})["matches"]), (Set{"node_modules/pkg/index.js"}));
    EXPECT_EQ(as_set(glob({{"pattern", "**/build/*.js"}})["matches"]), (Set{"build/out.js", "deep/build/gen.js"}));
    // Entered through the lower-cased exception, but matching itself is case-sensitive.
    EXPECT_EQ(glob({{"pattern", "NODE_MODULES/**/*.js"}})["matches"], json::array());
}

TEST_F(GlobTool, PathArgumentGivesRootRelativeMatches) {
    EXPECT_EQ(as_set(glob({{"pattern", "*.md"}, {"path", "docs"}})["matches"]), (Set{"docs/a.md", "docs/b.md"}));
    EXPECT_EQ(as_set(glob({{"pattern", "docs/*.md"}, {"path", "  "}})["matches"]), (Set{"docs/a.md", "docs/b.md"}));
    // A root reached through a link still gives paths relative to it.
    brind::testing::TempDir links("brind-glob-link");
    fs::create_symlink(root(), links.path() / "ws");
    ctx_.workspace_root = (links.path() / "ws").string();
    EXPECT_EQ(as_set(glob({{"pattern", "*.md"}, {"path", "docs"}})["matches"]), (Set{"docs/a.md", "docs/b.md"}));
    EXPECT_EQ(as_set(glob({{"pattern", "src/*.rs"}})["matches"]), (Set{"src/main.rs", "src/.hidden.rs"}));
}

TEST_F(GlobTool, OutsideTheRootOnlyWithPermission) {
    EXPECT_EQ(as_set(glob({{"pattern", "link_*"}})["matches"]), (Set{"link_in"}));
    const std::string outside_pattern = outside_.path().string() + "/*.txt";
    EXPECT_EQ(glob({{"pattern", outside_pattern}, {"path", "docs"}})["matches"], json::array());
    ctx_.unrestricted_paths = true;
    EXPECT_EQ(as_set(glob({{"pattern", "link_*"}})["matches"]), (Set{"link_in", "link_out"}));
    // An absolute pattern ignores `path`, and its matches outside the root are full paths.
    EXPECT_EQ(as_set(glob({{"pattern", outside_pattern}, {"path", "docs"}})["matches"]),
              (Set{(outside_.path() / "secret.txt").string()}));
    // Within the root, an absolute pattern's matches are relative.
    EXPECT_EQ(as_set(glob({{"pattern", root().string() + "/docs/a*"}})["matches"]), (Set{"docs/a.md"}));
}

TEST_F(GlobTool, WorkspaceNamedLikeASkippedFolderIsSearched) {
    ctx_.workspace_root = (root() / "build").string();
    EXPECT_EQ(as_set(glob({{"pattern", "*.js"}})["matches"]), (Set{"out.js"}));
}

TEST_F(GlobTool, CapsEndTheWalkTruncated) {
    for (int i = 0; i < 500; ++i) put_file(root() / "many" / ("f" + std::to_string(i)), "");
    const json r = glob({{"pattern", "many/*"}});
    EXPECT_EQ(r["matches"].size(), 500u);
    EXPECT_EQ(r["truncated"], true);  // the 500th match ends it, though no further match exists

    const auto none = runtime::make_cancel_token();
    auto capped = glob_files(root().string(), "docs/*", false, none, {50'000, 2});
    EXPECT_TRUE(capped->truncated);
    auto exact = glob_files(root().string(), "docs/*", false, none, {50'000, 3});
    EXPECT_FALSE(exact->truncated);
    EXPECT_EQ(exact->matches.size(), 2u);
    // Entries examined: docs holds two; the walk base itself is not one of them.
    EXPECT_FALSE(glob_files(root().string(), "docs/*", false, none, {2, 10})->truncated);
    auto examined = glob_files(root().string(), "docs/*", false, none, {1, 10});
    EXPECT_TRUE(examined->truncated);
    EXPECT_LE(examined->matches.size(), 1u);
}

TEST_F(GlobTool, Failures) {
    auto missing = tool_glob_files(ctx_, json::object());
    EXPECT_EQ(missing.error().message(), "missing string argument 'pattern'");
    auto bad = tool_glob_files(ctx_, {{"pattern", "src/[ab"}});
    EXPECT_TRUE(bad.error().message().starts_with("invalid glob pattern: ")) << bad.error().message();
    auto escape = tool_glob_files(ctx_, {{"pattern", "*"}, {"path", "../.."}});
    EXPECT_EQ(escape.error().message(), "path escapes the workspace root");
    ctx_.stop->raise();
    auto stopped = tool_glob_files(ctx_, {{"pattern", "**"}});
    EXPECT_EQ(stopped.error().message(), "cancelled");
}

// --- grep on a tree ---

class GrepTool : public ::testing::Test {
protected:
    void SetUp() override {
        put_file(root() / "src/a.rs", "fn main() {\n    // Error here\n\tlet x = ERROR;\r\nerror at the end");
        put_file(root() / "src/a.ts", "error in ts\n");
        put_file(root() / "src/a.test.ts", "error in test\n");
        put_file(root() / "notes.txt", "\xC3\x89mile\n\xC3\xA9mile\nno\n");
        put_file(root() / "node_modules/x/e.rs", "error\n");
        put_file(root() / "bad.txt", "error \xFF\n");
        put_file(root() / "long.txt", "   " + std::string(300, 'e') + "rror  \n");
        put_file(root() / "big.txt", "error\n" + std::string(1'000'001 - 6, 'x'));
        put_file(root() / "edge.txt", "error\n" + std::string(1'000'000 - 6, 'x'));
        ctx_.workspace_root = root().string();
    }
    const fs::path& root() const { return dir_.path(); }
    json grep(json args) {
        auto r = tool_grep_files(ctx_, args);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        return r ? *r : json();
    }
    // file:line of every match
    static Set hits(const json& r) {
        Set out;
        for (const auto& m : r["matches"]) out.insert(m["file"].get<std::string>() + ":" + std::to_string(m["line"].get<int>()));
        return out;
    }

    brind::testing::TempDir dir_{"brind-grep"};
    ToolContext ctx_;
};

TEST_F(GrepTool, FindsLinesIgnoringAsciiCase) {
    const json r = grep({{"query", "Error"}, {"globFilter", "*.rs"}});
    EXPECT_EQ(r, (json{{"ok", true},
                       {"matches",
                        {{{"file", "src/a.rs"}, {"line", 2}, {"text", "// Error here"}},
                         {{"file", "src/a.rs"}, {"line", 3}, {"text", "let x = ERROR;"}},
                         {{"file", "src/a.rs"}, {"line", 4}, {"text", "error at the end"}}}}}));
    // Non-ASCII letters match in their own case only.
    EXPECT_EQ(hits(grep({{"query", "\xC3\xA9mile"}})), (Set{"notes.txt:2"}));
}

TEST_F(GrepTool, SkipsOversizedInvalidAndDependencyFiles) {
    // big.txt is one byte over the cap, edge.txt exactly at it; bad.txt is not UTF-8.
    EXPECT_EQ(hits(grep({{"query", "error"}, {"globFilter", "*.txt"}})), (Set{"edge.txt:1", "long.txt:1"}));
    const json r = grep({{"query", "rror"}, {"globFilter", "long.txt"}});
    ASSERT_EQ(r["matches"].size(), 1u);
    EXPECT_EQ(r["matches"][0]["text"], std::string(240, 'e'));
}

TEST_F(GrepTool, FilterForms) {
    const std::pair<const char*, Set> cases[] = {
        {"./*.ts", {"src/a.ts:1", "src/a.test.ts:1"}},
        {"*.test.ts", {"src/a.test.ts:1"}},
        {"src/a.ts", {"src/a.ts:1"}},
        {"**/*.ts", {}},
        {"*.{ts,rs}", {}},
        {"", {}},
    };
    for (const auto& [filter, expected] : cases)
        EXPECT_EQ(hits(grep({{"query", "in t"}, {"globFilter", filter}})), expected) << filter;
    EXPECT_EQ(hits(grep({{"query", "in t"}, {"globFilter", "*"}})), (Set{"src/a.ts:1", "src/a.test.ts:1"}));
    EXPECT_EQ(hits(grep({{"query", "in t"}, {"globFilter", 5}})), (Set{"src/a.ts:1", "src/a.test.ts:1"}));  // not a filter
}

TEST_F(GrepTool, PathNamingAFileOrNothing) {
    EXPECT_EQ(hits(grep({{"query", "error"}, {"path", "src/a.ts"}})), (Set{":1"}));
    EXPECT_EQ(hits(grep({{"query", "error"}, {"path", "node_modules"}})), (Set{"x/e.rs:1"}));  // asked for by name
    EXPECT_EQ(grep({{"query", "error"}, {"path", "no/such/folder"}}), (json{{"ok", true}, {"matches", json::array()}}));
    EXPECT_EQ(tool_grep_files(ctx_, {{"path", "src"}}).error().message(), "missing string argument 'query'");
    EXPECT_EQ(tool_grep_files(ctx_, {{"query", "x"}, {"path", "/"}}).error().message(),
              "path escapes the workspace root");
}

TEST_F(GrepTool, EmptyQueryMatchesEveryLine) {
    put_file(root() / "lines/f.txt", "a\n\nb\r\nc");
    EXPECT_EQ(hits(grep({{"query", ""}, {"path", "lines"}})), (Set{"f.txt:1", "f.txt:2", "f.txt:3", "f.txt:4"}));
    put_file(root() / "lines/f.txt", "a\n");
    EXPECT_EQ(hits(grep({{"query", ""}, {"path", "lines"}})), (Set{"f.txt:1"}));
}

TEST_F(GrepTool, MatchAndFileCapsEndTruncated) {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "hit\n";
    put_file(root() / "caps/two_hundred.txt", lines);
    const json r = grep({{"query", "hit"}, {"path", "caps"}});
    EXPECT_EQ(r["matches"].size(), 200u);
    EXPECT_EQ(r["truncated"], true);
    put_file(root() / "caps/two_hundred.txt", lines.substr(4));
    EXPECT_FALSE(grep({{"query", "hit"}, {"path", "caps"}}).contains("truncated"));

    // The file cap counts files the filter turned away.
    for (int i = 0; i < 3; ++i) put_file(root() / "files" / std::to_string(i), "q\n");
    const std::string folder = (root() / "files").string();
    EXPECT_TRUE(grep_files(folder, "q", "nothing", {2, 1'000'000, 200, 240}).truncated);
    EXPECT_FALSE(grep_files(folder, "q", "nothing", {3, 1'000'000, 200, 240}).truncated);
}

TEST_F(GrepTool, QueryMayNotRunIntoTheLineEnd) {
    put_file(root() / "crlf/f.txt", "ab\r\nab\rx\n");
    EXPECT_EQ(hits(grep({{"query", "ab\r"}, {"path", "crlf"}})), (Set{"f.txt:2"}));
    EXPECT_EQ(hits(grep({{"query", "b\nab"}, {"path", "crlf"}})), Set{});
}

// Line numbers far into a file, counted in blocks of bytes; a root reached through a link;
// a file not UTF-8 past its match, or with no match at all, is skipped either way.
TEST(GrepWorkspace, LineNumbersThroughALinkedRootAndInvalidTails) {
    brind::testing::TempDir dir("brind-grep-lines");
    std::string text;
    std::set<std::string> expected;
    for (int i = 1; i <= 3000; ++i) {
        const bool hit = i == 1 || i == 17 || i % 997 == 0;
        text += (hit ? "x Needle " : "hay ") + std::string(static_cast<std::size_t>(i % 23), '.') + (i % 2 ? "\r\n" : "\n");
        if (hit) expected.insert("tree/long.txt:" + std::to_string(i));
    }
    put_file(dir.path() / "real/tree/long.txt", text);
    put_file(dir.path() / "real/tree/bad_tail.txt", "needle\n" + std::string(5000, 'a') + "\xFF\n");
    put_file(dir.path() / "real/tree/bad_no_match.txt", "nothing \xFF\n");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "ws");
    const GrepOutcome found = grep_files((dir.path() / "ws").string(), "needle", std::nullopt, {SIZE_MAX, 1'000'000, SIZE_MAX, 240});
    std::set<std::string> got;
    for (const auto& m : found.matches) got.insert(m.file + ":" + std::to_string(m.line));
    EXPECT_EQ(got, expected);
    ASSERT_FALSE(found.matches.empty());
    EXPECT_EQ(found.matches.front().text, "x Needle .");
    const GrepOutcome every = grep_files((dir.path() / "ws").string(), "", std::nullopt, {SIZE_MAX, 1'000'000, SIZE_MAX, 240});
    EXPECT_EQ(every.matches.size(), 3000u);
    for (const auto& m : every.matches) EXPECT_EQ(m.file, "tree/long.txt");
}

TEST(GrepWorkspace, NamedLikeASkippedFolderIsSearched) {
    brind::testing::TempDir dir("brind-grep-root");
    put_file(dir.path() / "vendor/lib.c", "needle\n");
    put_file(dir.path() / "vendor/vendor/inner.c", "needle\n");
    ToolContext ctx;
    ctx.workspace_root = (dir.path() / "vendor").string();
    auto r = tool_grep_files(ctx, {{"query", "needle"}});
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)["matches"].size(), 1u);
    EXPECT_EQ((*r)["matches"][0]["file"], "lib.c");
}

// --- the folder walk: folders longer than one listing read, deeper than the walk keeps open,
// one that goes away before it is entered, link loops, names that are not UTF-8, stops ---

struct Seen {
    std::string path;
    std::size_t depth;
    EntryType type;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> walk_all(const std::string& base) {
    std::vector<Seen> seen;
    walk_tree(base, [&](const WalkEntry& e) {
        seen.push_back({std::string(e.path), e.depth, e.type});
        return WalkStep::next;
    });
    return seen;
}

// The folder's names in the order readdir gives them.
std::vector<std::string> listed_names(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir) ::closedir(dir);
    return names;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class SearchWalk : public ::testing::Test {
protected:
    const fs::path& root() const { return dir_.path(); }
    brind::testing::TempDir dir_{"brind-walk"};
};

TEST_F(SearchWalk, ALargeFolderComesWholeInListingOrder) {
    // Long names, so the folder takes several listing reads.
    const fs::path big = root() / "big";
    fs::create_directories(big / "sub");
    put_file(big / "sub/inner.txt", "x");
    const int dfd = ::open(big.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    for (int i = 0; i < 5000; ++i) {
        const std::string name = "entry-" + std::to_string(i) + "-" + std::string(150, 'n');
        ::close(::openat(dfd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    ::close(dfd);
    const auto seen = walk_all(big.string());
    std::vector<Seen> expected{{big.string(), 0, EntryType::dir}};
    for (const auto& name : listed_names(big)) {
        const bool is_sub = name == "sub";
        expected.push_back({(big / name).string(), 1, is_sub ? EntryType::dir : EntryType::file});
        if (is_sub) expected.push_back({(big / "sub/inner.txt").string(), 2, EntryType::file});
    }
    ASSERT_EQ(seen.size(), 5003u);
    EXPECT_EQ(seen, expected);
}

TEST_F(SearchWalk, DeepTreesAreWalkedWholeAndStopsLeaveNoDescriptorOpen) {
    fs::path deep = root();
    for (int i = 0; i < 50; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    put_file(deep / "bottom.txt", "x");
    put_file(root() / "d0/d1/side.txt", "x");
    const std::size_t before = open_descriptors();

    const auto seen = walk_all(root().string());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.size(), 1 + 50 + 2u);
    bool found_bottom = false;
    for (const auto& s : seen)
        if (s.path == (deep / "bottom.txt").string()) found_bottom = s.depth == 51;
    EXPECT_TRUE(found_bottom);
    EXPECT_EQ(open_descriptors(), before);

    for (std::size_t stop_at : {3u, 40u, 51u}) {
        std::size_t visited = 0;
        walk_tree(root().string(), [&](const WalkEntry&) { return ++visited == stop_at ? WalkStep::stop : WalkStep::next; });
        EXPECT_EQ(visited, stop_at);
        EXPECT_EQ(open_descriptors(), before) << stop_at;
    }
}

TEST_F(SearchWalk, AFolderThatCannotBeOpenedIsReportedInItsPlace) {
    put_file(root() / "a/gone/x.txt", "x");
    put_file(root() / "a/kept/y.txt", "x");
    // Wherever "gone" comes in the listing, the report follows it at once and the walk goes on.
    std::vector<std::string> expected{"a"};
    for (const auto& name : listed_names(root() / "a")) {
        expected.push_back(name);
        expected.push_back(name == "kept" ? "y.txt" : "<unreadable>");
    }
    std::vector<std::string> events;
    walk_tree(
        (root() / "a").string(),
        [&](const WalkEntry& e) {
            events.push_back(std::string(e.name()));
            // Gone between its listing and its opening.
            if (e.name() == "gone") fs::remove_all(e.path);
            return WalkStep::next;
        },
        [&] {
            events.push_back("<unreadable>");
            return WalkStep::next;
        });
    EXPECT_EQ(events, expected);

    // A stop from the report ends the walk there.
    put_file(root() / "b/gone/x.txt", "x");
    put_file(root() / "b/later.txt", "x");
    std::size_t after_report = 0;
    bool reported = false;
    walk_tree(
        (root() / "b").string(),
        [&](const WalkEntry& e) {
            if (reported) ++after_report;
            if (e.name() == "gone") fs::remove_all(e.path);
            return WalkStep::next;
        },
        [&] {
            reported = true;
            return WalkStep::stop;
        });
    EXPECT_TRUE(reported);
    EXPECT_EQ(after_report, 0u);
}

TEST_F(SearchWalk, LinksAreEnteredOnlyAsTheBase) {
    put_file(root() / "tree/f.txt", "x");
    fs::create_directory_symlink(root() / "tree", root() / "tree/loop");  // a loop through its parent
    fs::create_symlink(root() / "tree/self", root() / "tree/self");       // a link to itself
    fs::create_directory_symlink(root() / "tree", root() / "via");
    fs::create_symlink(root() / "tree/f.txt", root() / "to_file");

    const auto inside = walk_all((root() / "tree").string());
    ASSERT_EQ(inside.size(), 4u);
    for (std::size_t i = 1; i < inside.size(); ++i) {
        const std::string name = fs::path(inside[i].path).filename();
        EXPECT_EQ(inside[i].type, name == "f.txt" ? EntryType::file : EntryType::symlink) << name;
    }
    // Through a link to a folder the base is walked, and its own links are not followed.
    const auto via = walk_all((root() / "via").string());
    ASSERT_EQ(via.size(), 4u);
    EXPECT_EQ(via[0].type, EntryType::symlink);
    EXPECT_EQ(walk_all((root() / "to_file").string()).size(), 1u);
    EXPECT_EQ(walk_all((root() / "tree/self").string()).size(), 1u);
    EXPECT_TRUE(walk_all((root() / "missing").string()).empty());

    // A link to a file or to itself is no folder to report.
    for (const char* base : {"to_file", "tree/self"}) {
        bool reported = false;
        walk_tree((root() / base).string(), [](const WalkEntry&) { return WalkStep::next; }, [&] {
            reported = true;
            return WalkStep::next;
        });
        EXPECT_FALSE(reported) << base;
    }
}

TEST_F(SearchWalk, NamesThatAreNotUtf8) {
    const std::string odd = std::string("bad\xff\xfe name\n.c");
    put_file(root() / "src" / odd, "x");
    put_file(root() / "src/good.c", "x");
    put_file(root() / ("dir\x80") / "in.c", "x");
    const auto seen = walk_all(root().string());
    bool raw = false;
    for (const auto& s : seen) raw = raw || s.path == (root() / "src" / odd).string();
    EXPECT_TRUE(raw) << "the walk hands over names as the folder holds them";

    auto found = glob_files(root().string(), "**/*.c", false, runtime::make_cancel_token(), {SIZE_MAX, SIZE_MAX});
    ASSERT_TRUE(found) << found.error().message();
    std::set<std::string> got(found->matches.begin(), found->matches.end());
    EXPECT_EQ(got, (std::set<std::string>{"src/bad\xEF\xBF\xBD\xEF\xBF\xBD name\n.c", "src/good.c",
                                          "dir\xEF\xBF\xBD/in.c"}));
}

TEST_F(SearchWalk, ListingAheadKeepsTheOrderAndLeavesRefusedFoldersShut) {
    // Enough folders for the helpers to start, some of them refused.
    for (int a = 0; a < 12; ++a)
        for (int b = 0; b < 12; ++b) {
            const fs::path folder = root() / ("a" + std::to_string(a)) / (b % 5 == 0 ? "skip" + std::to_string(b) : "b" + std::to_string(b));
            put_file(folder / "f.txt", "x");
            put_file(folder / "deeper/g.txt", "x");
        }
    auto refused = [](std::string_view name) { return name.starts_with("skip"); };
    const std::size_t before = open_descriptors();
    auto walk = [&](bool ahead, std::size_t stop_at) {
        std::vector<Seen> seen;
        std::mutex asked_mutex;
        std::set<std::string> asked;
        walk_tree(
            root().string(),
            [&](const WalkEntry& e) {
                seen.push_back({std::string(e.path), e.depth, e.type});
                if (seen.size() == stop_at) return WalkStep::stop;
                return e.type == EntryType::dir && refused(e.name()) ? WalkStep::skip_dir : WalkStep::next;
            },
            {},
            ahead ? EnterTest([&](const WalkEntry& e) {
                std::lock_guard lock(asked_mutex);
                EXPECT_EQ(e.type, EntryType::dir);
                asked.insert(std::string(e.path));
                return !refused(e.name());
            })
                  : EnterTest());
        // Nothing inside a refused folder was ever listed.
        for (const auto& path : asked) EXPECT_EQ(path.find("/skip"), path.rfind("/skip")) << path;
        for (const auto& path : asked)
            if (path.find("/skip") != std::string::npos) EXPECT_TRUE(refused(fs::path(path).filename().string())) << path;
        EXPECT_EQ(open_descriptors(), before);
        return seen;
    };
    const auto serial = walk(false, SIZE_MAX);
    EXPECT_EQ(serial.size(), 1 + 12 + 144 + 3 * (144 - 36) + 0u);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(walk(true, SIZE_MAX), serial);
    for (std::size_t stop_at : {20u, 200u, 400u}) {
        const auto part = walk(true, stop_at);
        ASSERT_EQ(part.size(), stop_at);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), serial.begin())) << stop_at;
    }
}

}  // namespace
}  // namespace brind::tools
