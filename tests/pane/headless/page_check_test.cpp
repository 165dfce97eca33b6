// The page check end to end: fixture projects whose files a run recorded in its real
// checkpoint, opened by the real Chromium as the unprivileged test user, and stand-in browsers
// that hang, leave a grandchild holding their pipes, or meet a stopped run.
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "pane/headless_fixture.hpp"
#include "pane/headless/page_check.hpp"
#include "platform/json.hpp"
#include "threads/run_checkpoint.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace brind::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_session = "run-1";

// A project whose run wrote `files` (name, content), recorded in the run's checkpoint as the
// file tools record them.
void write_project(const fs::path& root, const fs::path& checkpoints,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) {
        put_file(root / name, content);
        threads::checkpoint_record_written(checkpoints, k_session, root / name);
    }
}

json report_json(const std::optional<pane::PageCheckReport>& report) {
    if (!report) return nullptr;
    return json{{"page", report->page}, {"problems", report->problems}};
}

struct RealCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> problems;
};
void PrintTo(const RealCase& c, std::ostream* out) { *out << c.name; }

std::string ten_errors_page() {
    std::string page = "<html><body><p>Errors</p><script>";
    for (int i = 0; i < 10; ++i) page += "setTimeout(function () { throw new Error('number " + std::to_string(i) + "'); }, " + std::to_string(10 * i) + ");";
    return page + "</script></body></html>";
}

std::vector<std::string> ten_errors_problems() {
    std::vector<std::string> out;
    for (int i = 0; i < 8; ++i) out.push_back("The page throws: Uncaught Error: number " + std::to_string(i) + " (index.html (1))");
    return out;
}

class RealPageCheck : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealPageCheck, ReportsWhatTheBrowserSaw) {
    if (const auto missing = chromium_missing(); !missing.empty()) GTEST_SKIP() << missing;
    TempDir scratch;
    give_to_test_user(scratch.path());
    const fs::path root = scratch.path() / "site";
    // Everything the check makes belongs to the test user, as it would to the user of the app.
    auto out = run_as_test_user([&] {
        ::setenv("HOME", scratch.path().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
        const fs::path checkpoints = scratch.path() / "checkpoints";
        write_project(root, checkpoints, GetParam().files);
        const auto report = pane::check_written_page(root, checkpoints, k_session, runtime::make_cancel_token());
        json answer = report_json(report);
        struct stat info {};
        const fs::path profiles = scratch.path() / "brindlemarsh" / "page-check";
        answer["profiles"] = ::lstat(profiles.c_str(), &info) == 0 ? json(info.st_mode & 07777) : json(nullptr);
        std::error_code ec;
        answer["left"] = std::distance(fs::directory_iterator(profiles, ec), fs::directory_iterator());
        return brind::json::to_compact(answer);
    });
    ASSERT_TRUE(out) << "the test user's child failed";
    const json answer = brind::json::parse_strict(*out).value_or(nullptr);
    EXPECT_EQ(answer["page"], "index.html") << *out;
    EXPECT_EQ(answer["problems"], json(GetParam().problems)) << *out;
    EXPECT_EQ(answer["profiles"], 0700);
    EXPECT_EQ(answer["left"], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RealPageCheck,
    ::testing::Values(
        RealCase{"ThrowingScript",
                 {{"index.html",
                   "<html><head><link rel=\"stylesheet\" href=\"gone.css\"></head><body><h1>Shop</h1>"
                   "<script src=\"app.js\"></script></body></html>"},
                  {"app.js", "console.log('ready');\nundefinedFunction();\n"}},
                 {"The page links to gone.css, but that file does not exist.",
                  "The page throws: Uncaught ReferenceError: undefinedFunction is not defined (app.js (2))"}},
        RealCase{"BlankBody",
                 {{"index.html", "<html><body><div id=\"root\"></div><script>var a = 1;</script></body></html>"}},
                 {"The page renders blank: no text, picture or canvas shows once it has loaded."}},
        RealCase{"Canvas",
                 {{"index.html",
                   "<html><body><script>document.body.appendChild(document.createElement('canvas'));"
                   "</script></body></html>"}},
                 {}},
        RealCase{"TenErrors", {{"index.html", ten_errors_page()}}, ten_errors_problems()}),
    [](const auto& info) { return std::string(info.param.name); });

// Stand-in browsers on the same check, as root: each prints the pid of a grandchild that keeps
// the browser's pipes open.
class StandInPageCheck : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", scratch.path().c_str());
        write_project(root, checkpoints, {{"index.html", "<html><body><p>Hi</p><img src=\"gone.png\"></body></html>"}});
    }
    // A browser that starts `sleep` in the background (its pid in a file), prints `document`
    // and then runs `rest`.
    pane::BrowserFinder stand_in(const std::string& document, const std::string& rest) {
        const fs::path script = scratch.path() / "browser";
        make_executable_script(script, "#!/bin/sh\nsleep 600 &\necho $! > '" + pid_file.string() + "'\n"
                                       "printf '%s' '" + document + "'\n" + rest + "\n");
        return [script] { return std::optional<fs::path>(script); };
    }
    int grandchild() const { return std::stoi("0" + file_text(pid_file)); }
    bool profiles_left() const {
        std::error_code ec;
        return fs::directory_iterator(scratch.path() / "brindlemarsh" / "page-check", ec) != fs::directory_iterator();
    }

    ScopedEnv env;
    TempDir scratch;
    const fs::path root = scratch.path() / "site";
    const fs::path checkpoints = scratch.path() / "checkpoints";
    const fs::path pid_file = scratch.path() / "grandchild.pid";
};

TEST_F(StandInPageCheck, AHangingBrowserEndsAtTheDeadlineWithNothingLeftRunning) {
    pane::PageCheckEnv check;
    check.find_browser = stand_in("", "exec sleep 600");
    // Long enough for the stand-in to start its grandchild on a loaded machine, whose end is
    // what the test looks for.
    check.deadline = 3s;
    const auto report = pane::check_written_page(root, checkpoints, k_session, runtime::make_cancel_token(), check);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems, (std::vector<std::string>{"The page links to gone.png, but that file does not exist.",
                                                          std::string(pane::k_not_checked_text)}));
    EXPECT_TRUE(eventually([&] { return grandchild() > 0 && !process_alive(grandchild()); }));
    EXPECT_FALSE(profiles_left());
}

TEST_F(StandInPageCheck, ABrowserThatEndsIsReadAlthoughItsGrandchildHoldsThePipes) {
    pane::PageCheckEnv check;
    check.find_browser = stand_in("<html><body></body></html>", "exit 0");
    const auto report = pane::check_written_page(root, checkpoints, k_session, runtime::make_cancel_token(), check);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems,
              (std::vector<std::string>{"The page links to gone.png, but that file does not exist.",
                                        std::string(pane::k_renders_blank_text)}));
    EXPECT_TRUE(eventually([&] { return grandchild() > 0 && !process_alive(grandchild()); }));
    EXPECT_FALSE(profiles_left());
}

TEST_F(StandInPageCheck, AStoppedRunLeavesThePageUnchecked) {
    pane::PageCheckEnv check;
    check.find_browser = stand_in("", "exec sleep 600");
    auto stop = runtime::make_cancel_token();
    stop->raise();
    const auto report = pane::check_written_page(root, checkpoints, k_session, stop, check);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->problems.back(), pane::k_not_checked_text);
    EXPECT_FALSE(profiles_left());
}

TEST_F(StandInPageCheck, WithoutABrowserOnlyTheLinksAndWithoutACheckpointNothing) {
    const auto check = [&](const pane::BrowserFinder& browser) {
        pane::PageCheckEnv env;
        env.find_browser = browser;
        return pane::check_written_page(root, checkpoints, k_session, runtime::make_cancel_token(), env);
    };
    const pane::BrowserFinder none = [] { return std::optional<fs::path>(); };
    // A browser that prints nothing and ends, as Chromium does when it refuses to run.
    const pane::BrowserFinder silent = stand_in("", "exit 1");
    for (const auto& browser : {none, silent})
        EXPECT_EQ(check(browser),
                  (pane::PageCheckReport{"index.html", {"The page links to gone.png, but that file does not exist."}}));
    // With its links fine, an unchecked page has no report at all: an empty one would say
    // that it opens with no errors.
    put_file(root / "gone.png", "png");
    for (const auto& browser : {none, silent}) EXPECT_EQ(check(browser), std::nullopt);
    pane::PageCheckEnv env;
    EXPECT_FALSE(pane::check_written_page(root, checkpoints, "another-run", runtime::make_cancel_token(), env));
}

}  // namespace
}  // namespace brind::testing
