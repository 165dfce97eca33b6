// The shared page's reset between cases: a case that leaves a chat, a changed setting, an open
// browser pane, a running background command, a custom mode and command, a switched-off
// built-in skill, a chat group, a connector and a personal memory note behind is followed by one that
// finds the fresh window a new program would show.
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
    // The program the first case ran in: a reset that cannot bring the window back starts a
    // new one, which would hide what the reset missed.
    static pid_t& first_program() {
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
    first_program() = pid_in(program_pid_file(program_dir()));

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

    const auto ok = [&](const std::string& command, const json& args) {
        const json reply = wd.invoke(command, args);
        EXPECT_EQ(reply.value("ok", false), true) << command << ": " << reply.dump();
    };
    ok("mods_save_mode", {{"mode", {{"id", "left-mode"}, {"name", "Left mode"}, {"description", ""},
                                    {"instructions", "Left behind."}, {"base", "ask"}}}});
    ok("mods_save_command", {{"command", {{"name", "left-command"}, {"description", ""}, {"prompt", "Left behind."}}}});
    ok("skills_set_enabled", {{"scope", "builtin"}, {"name", "seo-basics"}, {"on", false}});
    ok("set_chat_groups", {{"groups", {{{"id", "left-group"}, {"name", "Left group"}}}}});
    ok("set_memory", {{"scope", "personal"}, {"text", "- a note left behind"}});
    ok("connectors_add", {{"catalog", "custom-command"}, {"values", {{"name", "Left connector"}, {"command", "/bin/true"}}}});
}

TEST_F(PageSharedReset, TheNextCaseFindsAFreshWindow) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    if (first_program() > 0) {
        EXPECT_EQ(pid_in(program_pid_file(program_dir())), first_program()) << "the reset gave up and started a new program";
    }

    EXPECT_EQ(js(wd, "return document.querySelectorAll('#view-chat .msg, #view-code .msg').length;"), 0);
    EXPECT_EQ(wd.invoke("list_threads", {{"side", "chat"}}), (json{{"ok", true}, {"value", json::array()}}));
    EXPECT_EQ(wd.invoke("current_project"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(wd.invoke("get_settings").value("value", json::object()).value("approval", ""), "full");
    EXPECT_FALSE(wd.invoke("pane_browser_state").value("ok", false)) << "the browser pane is still open";
    EXPECT_EQ(wd.invoke("mods_get"), (json{{"ok", true}, {"value", {{"commands", json::array()}, {"modes", json::array()}}}}));
    const json skills = wd.invoke("skills_list");
    ASSERT_TRUE(skills.value("value", json()).is_array()) << skills.dump();
    for (const auto& skill : skills["value"]) {
        EXPECT_EQ(skill.value("scope", ""), "builtin") << skill.dump();
        EXPECT_EQ(skill.value("enabled", false), true) << skill.dump();
    }
    EXPECT_EQ(wd.invoke("chat_groups"), (json{{"ok", true}, {"value", json::array()}}));
    // A new program lists only the gallery's own connectors.
    const json connectors = wd.invoke("connectors_list");
    ASSERT_TRUE(connectors.value("value", json()).is_array()) << connectors.dump();
    for (const auto& connector : connectors["value"])
        EXPECT_NE(connector.value("catalog", ""), "custom-command") << connector.dump();
    EXPECT_EQ(wd.invoke("get_memory", {{"scope", "personal"}}).value("value", json::object()).value("text", "?"), "");
    if (left_job() > 0) {
        EXPECT_FALSE(process_runs(left_job())) << "the background command still runs";
    }
}

}  // namespace
