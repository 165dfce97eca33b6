// The shared page's reset between cases: a case that leaves a chat, a changed setting, an open
// browser pane and a running background command behind is followed by one that finds the
// fresh window a new program would show.
#include "app/page_helpers.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace brind::page_testing;

namespace {

class PageSharedReset : public SharedPageTest {
protected:
    // The background command the first case leaves running.
    static pid_t& left_job() {
        static pid_t pid = 0;
        return pid;
    }
};

TEST_F(PageSharedReset, ACaseLeavesAChatASettingAPaneAndAJobBehind) {
    TempDir dir("brind-shared-reset");
    const std::filesystem::path project = dir.path() / "project";
    std::filesystem::create_directories(project);
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        if (last_user_text(req) == "Hello") return streamed({"Hi ", "there."});
        if (tool_messages(req) == 0)
            return tool_call_reply("call_job", "run_command",
                                   {{"command", "echo $$ > job.txt; exec sleep 300"}, {"background", true}, {"waitSeconds", 0}});
        return streamed({"Started."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();

    type_and_send(wd, "Hello");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Hi there")));
    ASSERT_TRUE(open_code_project(wd, project).is_string());
    type_and_send(wd, "Start the server", "code");
    ASSERT_TRUE(WebDriver::wait_until([&] { return pid_in(project / "job.txt") > 0; }))
        << [&] {
               std::string out;
               for (const auto& e : std::filesystem::directory_iterator(project)) out += e.path().string() + " ";
               for (pid_t c : own_group_children(pid_in(program_pid_file(program_dir()))))
                   out += " child " + std::to_string(c) + " cwd " + std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/cwd").string();
               return out;
           }();
    left_job() = pid_in(project / "job.txt");
    ASSERT_TRUE(process_runs(left_job()));
    ASSERT_EQ(wd.invoke("set_approval", {{"level", "ask"}}).value("ok", false), true);
    ASSERT_EQ(wd.invoke("pane_browser_open", {{"url", model.base_url("/pane")}, {"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}})
                  .value("ok", false),
              true);
    ASSERT_TRUE(WebDriver::wait_until([&] { return wd.invoke("pane_browser_state").value("ok", false); }));
}

TEST_F(PageSharedReset, TheNextCaseFindsAFreshWindow) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();

    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .msg, #view-code .msg').length;"), 0);
    EXPECT_EQ(wd.invoke("list_threads", {{"side", "chat"}}), (json{{"ok", true}, {"value", json::array()}}));
    EXPECT_EQ(wd.invoke("current_project"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(wd.invoke("get_settings").value("value", json::object()).value("approval", ""), "full");
    EXPECT_FALSE(wd.invoke("pane_browser_state").value("ok", false)) << "the browser pane is still open";
    if (left_job() > 0) {
        EXPECT_FALSE(process_runs(left_job())) << "the background command still runs";
    }
}

}  // namespace
