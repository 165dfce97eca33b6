// Background commands of a real turn end with the program: the group of a job whose shell
// left a process behind is gone after the program exits and after it gets SIGTERM, and no
// process of it is left as a zombie.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace brind::page_testing;
namespace fs = std::filesystem;

namespace {

pid_t number_in(const fs::path& file) {
    std::ifstream in(file);
    pid_t n = 0;
    in >> n;
    return n;
}

// Dead and reaped: orphans of the program come to this process (its subreaper), which reaps
// them; the group then has no process left at all.
bool group_gone(pid_t pgid, pid_t orphan) {
    return WebDriver::wait_until([&] {
        waitpid(orphan, nullptr, WNOHANG);
        return ::kill(-pgid, 0) != 0 && errno == ESRCH;
    });
}

class PageJobs : public ::testing::TestWithParam<std::string> {};

TEST_P(PageJobs, AJobsGroupEndsWithTheProgram) {
    if (auto why = brind::testing::webdriver_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir("brind-page-jobs");
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (tool_messages(req) == 0)
            return tool_call_reply("call_job", "run_command",
                                   {{"command", "echo $$ > group.txt; sleep 300 & echo $! > left.txt; exit 0"},
                                    {"background", true},
                                    {"waitSeconds", 0}});
        return streamed({"Started."});
    });
    WebDriver wd;
    ASSERT_NO_FATAL_FAILURE(open_page(wd, dir, model));
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    type_and_send(wd, "Start the server", "code");
    ASSERT_TRUE(WebDriver::wait_until([&] {
        return number_in(project / "group.txt") > 0 && number_in(project / "left.txt") > 0;
    }));
    const pid_t group = number_in(project / "group.txt"), left = number_in(project / "left.txt");
    ASSERT_EQ(::kill(left, 0), 0) << "the process the shell left behind is not running";

    if (GetParam() == "sigterm") {
        ASSERT_EQ(::kill(number_in(program_pid_file(dir)), SIGTERM), 0);
    } else {
        wd.execute_sync("window.__brind.invoke('plugin:process|exit', { code: 0 }); return true;");
    }
    EXPECT_TRUE(group_gone(group, left));
}

INSTANTIATE_TEST_SUITE_P(Ends, PageJobs, ::testing::Values("exit", "sigterm"));

}  // namespace
