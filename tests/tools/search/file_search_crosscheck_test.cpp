// glob and grep against fdfind and rg on a generated tree of a few thousand awkwardly named
// files (spaces, unicode, leading dashes, dots, backslashes, deep nesting, skipped folders,
// hidden files, links), with options that ask the peers for the same rules. Skipped when the
// peers are not installed (Debian packages fd-find and ripgrep).

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/search/glob_search.hpp"
#include "tools/search/grep_search.hpp"
#include "tools/search/search_walk.hpp"

namespace brind::tools {
namespace {

namespace fs = std::filesystem;

constexpr GlobLimits k_unlimited_glob{SIZE_MAX, SIZE_MAX};
constexpr GrepLimits k_unlimited_grep{SIZE_MAX, 1'000'000, SIZE_MAX, 240};

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    for (auto dir : text::split(path, ":"))
        if (!dir.empty() && ::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

// A small deterministic generator, so a failure can be reproduced.
class Lcg {
public:
    std::uint64_t next() { return state_ = state_ * 6364136223846793005ull + 1442695040888963407ull, state_ >> 33; }
    std::size_t below(std::size_t n) { return next() % n; }
    template <typename T, std::size_t N>
    const T& pick(const T (&items)[N]) { return items[below(N)]; }

private:
    std::uint64_t state_ = 20261216;
};

const char* const k_names[] = {
    "plain", "with space", " lead space", "-dash", "--double-dash", ".hidden", "..dots", "dots.in.name",
    "trailing.", "\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "emoji\xF0\x9F\x98\x80",
    "semi;colon", "quote'mark", "back\\slash", "a[b]c", "hash#tag", "colon:name", "comma,name", "UPPER", "Build",
    "x", "e", "percent%41",
};
const char* const k_exts[] = {".txt", ".md", ".rs", ".c", "", ".TXT", ".tar.gz"};
const char* const k_skipped_here[] = {"node_modules", "build", ".git", "target", "__pycache__", ".cache", "vendor"};
const char* const k_words[] = {
    "needle", "NeEdLe", "xneedlex", "hay", "stack", "\xC3\xBC", "\xC3\x9Cn\xC3\xAF", "a b", "-dash", "tab\there", "",
    "    indented", "trailing   ", "e", "E", "nothing", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
};

using brind::testing::put_file;

std::string random_content(Lcg& rng) {
    std::string out;
    const std::size_t lines = rng.below(12);
    for (std::size_t i = 0; i < lines; ++i) {
        const std::size_t words = rng.below(5);
        for (std::size_t w = 0; w < words; ++w) {
            if (w) out += ' ';
            out += rng.pick(k_words);
        }
        if (rng.below(20) == 0) out += std::string(250, 'z') + "needle tail";  // cut at 240 characters
        if (i + 1 < lines || rng.below(3)) out += rng.below(4) == 0 ? "\r\n" : "\n";
    }
    return out;
}

// The tree, made once for every test here.
class SearchCrossCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<brind::testing::TempDir>("brind-crosscheck");
        Lcg rng;
        std::vector<fs::path> dirs{root()};
        fs::path chain = root();
        for (int i = 0; i < 24; ++i) dirs.push_back(chain /= "deep" + std::to_string(i));
        fs::create_directories(chain);
        for (int i = 0; i < 260; ++i) {
            const fs::path& parent = dirs[rng.below(dirs.size())];
            std::string name = rng.below(6) == 0 ? std::string(rng.pick(k_skipped_here))
                                                 : std::string(rng.pick(k_names)) + std::to_string(i);
            fs::path d = parent / name;
            std::error_code ec;
            fs::create_directories(d, ec);
            if (!ec) dirs.push_back(d);
        }
        std::vector<fs::path> files;
        for (int i = 0; i < 3000; ++i) {
            const fs::path& parent = dirs[rng.below(dirs.size())];
            fs::path f = parent / (std::string(rng.pick(k_names)) + std::to_string(i) + rng.pick(k_exts));
            put_file(f, random_content(rng));
            files.push_back(f);
        }
        // Files named like skipped folders are searched; only folders are left out.
        put_file(root() / "build", "needle in a file named build\n");
        put_file(root() / "nul.txt", std::string("needle\0after\nneedle again\n", 26));
        put_file(root() / "at-cap.txt", "needle\n" + std::string(1'000'000 - 7, 'n'));
        put_file(root() / "over-cap.txt", "needle\n" + std::string(1'000'001 - 7, 'n'));
        for (int i = 0; i < 20; ++i) {
            const fs::path& target = i % 2 ? files[rng.below(files.size())] : dirs[rng.below(dirs.size())];
            std::error_code ec;
            fs::create_symlink(target, dirs[rng.below(dirs.size())] / ("link" + std::to_string(i)), ec);
        }
    }
    static void TearDownTestSuite() { dir_.reset(); }
    static const fs::path& root() { return dir_->path(); }

    static std::string run_peer(std::vector<std::string> argv) {
        process::SpawnOptions options;
        options.argv = std::move(argv);
        options.cwd = root().string();
        auto out = process::run(std::move(options), std::chrono::minutes(2), nullptr);
        EXPECT_TRUE(out) << out.error().long_form();
        if (!out) return {};
        EXPECT_TRUE(out->err.empty()) << out->err;
        return out->out;
    }

    // The skipped folders as the peers' exclusion globs, less those the pattern names.
    static std::vector<std::string> exclusions(const std::string& flag, const std::string& prefix,
                                               std::string_view pattern) {
        std::set<std::string> named;
        const std::string lowered = text::ascii_lower(pattern);
        for (auto part : text::split(lowered, "/")) named.insert(std::string(part));
        std::vector<std::string> out;
        for (auto name : k_skipped_dir_names) {
            if (named.contains(text::ascii_lower(name))) continue;
            out.push_back(flag);
            out.push_back(prefix + std::string(name) + "/");
        }
        return out;
    }

    // The patterns run in two cases so that neither takes long on a loaded machine: each asks
    // the peer for a walk of the whole tree.
    static void expect_globs_match_fdfind(std::initializer_list<const char*> patterns);

    static inline std::unique_ptr<brind::testing::TempDir> dir_;
};

TEST_F(SearchCrossCheck, GlobMatchesFdfind) {
    if (!on_path("fdfind")) GTEST_SKIP() << "fdfind is not installed (Debian package fd-find)";
    expect_globs_match_fdfind({"**", "**/*.txt", "*", "*/*", "**/-*", "**/.*", "**/*[0-9].md", "**/x?",
                                       "**/e???.rs"});
}

TEST_F(SearchCrossCheck, MoreGlobsMatchFdfind) {
    if (!on_path("fdfind")) GTEST_SKIP() << "fdfind is not installed (Debian package fd-find)";
    expect_globs_match_fdfind({"**/[!a-z]*", "**/* *", "**/\xC3\xBC*", "**/*.tar.gz", "node_modules/**",
                                       "**/build/**", "deep0/**/deep7/*", "**/link*", "**/*[;#,:%]*"});
}

void SearchCrossCheck::expect_globs_match_fdfind(std::initializer_list<const char*> patterns) {
    for (const char* pattern : patterns) {
        const auto ours = glob_files(root().string(), pattern, false, runtime::make_cancel_token(), k_unlimited_glob);
        ASSERT_TRUE(ours) << pattern;
        const std::set<std::string> our_set(ours->matches.begin(), ours->matches.end());
        ASSERT_EQ(our_set.size(), ours->matches.size()) << "a path came twice for " << pattern;

        std::string peer_pattern = std::string(pattern) == "**" ? "**/*" : pattern;
        // fdfind folds case when the whole pattern, the temporary root's random name included,
        // is lower case; the glob tool never folds.
        std::vector<std::string> argv = {"fdfind", "--glob", "--no-ignore", "--hidden", "--full-path",
                                         "--case-sensitive", "--color", "never", "--print0", "--threads", "2"};
        for (auto& a : exclusions("--exclude", "", pattern)) argv.push_back(a);
        argv.push_back("--");
        argv.push_back(root().string() + "/" + peer_pattern);
        std::set<std::string> peer;
        const std::string listing = run_peer(argv);
        for (auto item : text::split(listing, std::string_view("\0", 1))) {
            if (item.empty()) continue;
            if (item.starts_with("./")) item.remove_prefix(2);
            if (item.size() > 1 && item.back() == '/') item.remove_suffix(1);
            peer.insert(std::string(item));
        }
        EXPECT_EQ(our_set, peer) << pattern;
    }
}

using GrepKey = std::tuple<std::string, std::uint64_t, std::string>;

TEST_F(SearchCrossCheck, GrepMatchesRipgrep) {
    if (!on_path("rg")) GTEST_SKIP() << "rg is not installed (Debian package ripgrep)";
    const char* const queries[] = {"needle", "NEEDLE", "e", "", "\xC3\xBC", "a b", "-dash", "  ", "tab\th", "xNEEDLEx"};
    for (const char* query : queries) {
        const GrepOutcome ours = grep_files(root().string(), query, std::nullopt, k_unlimited_grep);
        EXPECT_FALSE(ours.truncated);
        std::set<GrepKey> our_set;
        for (const auto& m : ours.matches) our_set.emplace(m.file, m.line, m.text);
        ASSERT_EQ(our_set.size(), ours.matches.size()) << "a line came twice for " << query;

        std::vector<std::string> argv = {"rg", "--no-config", "--fixed-strings", "--no-ignore", "--hidden", "--text",
                                         "--max-filesize", "1000000", "--line-number", "--with-filename",
                                         "--no-heading", "--null", "--color", "never"};
        // rg folds case by ASCII rules only without Unicode, which then takes ASCII queries
        // only; a query of other letters alone matches in its exact case, as rg does by default.
        const std::string_view q = query;
        if (std::all_of(q.begin(), q.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            argv.insert(argv.end(), {"--ignore-case", "--no-unicode"});
        } else {
            ASSERT_TRUE(std::none_of(q.begin(), q.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }));
        }
        for (auto& a : exclusions("--glob", "!", "")) argv.push_back(a);
        argv.push_back("--regexp");
        argv.push_back(query);
        std::set<GrepKey> peer;
        const std::string listing = run_peer(argv);
        for (auto record : text::split(listing, "\n")) {
            if (record.empty()) continue;
            const std::size_t nul = record.find('\0');
            const std::size_t colon = record.find(':', nul);
            ASSERT_TRUE(nul != std::string_view::npos && colon != std::string_view::npos) << record;
            const std::string_view line_text = record.substr(colon + 1);
            peer.emplace(std::string(record.substr(0, nul)), std::stoull(std::string(record.substr(nul + 1, colon - nul - 1))),
                         std::string(text::take_chars(text::trim(line_text), 240)));
        }
        EXPECT_EQ(our_set.size(), peer.size()) << query;
        EXPECT_EQ(our_set, peer) << query;
        EXPECT_FALSE(our_set.empty()) << "the query '" << query << "' should find something in the tree";
    }
}

// Reading on many threads gives what one thread gives, caps and `truncated` included.
TEST_F(SearchCrossCheck, GrepThreadsKeepWalkOrderAtEveryCap) {
    const GrepOutcome serial = grep_files(root().string(), "needle", std::nullopt, k_unlimited_grep, 1);
    const std::size_t total = serial.matches.size();
    ASSERT_GT(total, 100u);
    for (std::size_t cap : {std::size_t{1}, std::size_t{7}, std::size_t{50}, total - 1, total, total + 1}) {
        GrepLimits limits = k_unlimited_grep;
        limits.max_matches = cap;
        const GrepOutcome parallel = grep_files(root().string(), "needle", std::nullopt, limits, 8);
        const std::size_t expected = std::min(cap, total);
        ASSERT_EQ(parallel.matches.size(), expected) << cap;
        EXPECT_TRUE(std::equal(parallel.matches.begin(), parallel.matches.end(), serial.matches.begin())) << cap;
        EXPECT_EQ(parallel.truncated, cap <= total) << cap;
    }
    for (std::size_t files : {std::size_t{1}, std::size_t{100}, std::size_t{1000}}) {
        GrepLimits limits = k_unlimited_grep;
        limits.max_files = files;
        const GrepOutcome one = grep_files(root().string(), "needle", std::nullopt, limits, 1);
        const GrepOutcome many = grep_files(root().string(), "needle", std::nullopt, limits, 8);
        EXPECT_EQ(one.matches, many.matches) << files;
        EXPECT_TRUE(one.truncated && many.truncated) << files;
        EXPECT_LT(one.matches.size(), total) << files;
    }
}

}  // namespace
}  // namespace brind::tools
