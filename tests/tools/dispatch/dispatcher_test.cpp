#include <gtest/gtest.h>

#include <string>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "tools/dispatch/dispatcher.hpp"
#include "tools/dispatch/recording_handlers.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::Recorder;
using testing::recording_handlers;

struct DispatchFixture : ::testing::Test {
    Recorder recorder;
    LeaseTable leases;
    ToolDispatcher dispatcher{recording_handlers(recorder), leases};
    ToolContext ctx{.workspace_root = "/work/project", .session_id = "chat-a", .stop = runtime::make_cancel_token()};

    // The result as compact JSON, or "ERROR: " and the message.
    std::string run(std::string_view name, const json& args) {
        auto got = dispatcher.dispatch_tool(ctx, name, args);
        return got ? brind::json::to_compact(*got) : "ERROR: " + got.error().message();
    }
};

const std::string k_not_json_text =
    "ERROR: the arguments for {} were not valid JSON (expected value at line 1 column 3; the arguments were 9 "
    "characters), so nothing ran. Send the call again with valid JSON; if it was long, split it into smaller calls.";

std::string not_json(std::string_view name) {
    std::string t = k_not_json_text;
    return t.replace(t.find("{}"), 2, name);
}

TEST_F(DispatchFixture, RoutesEachNameToItsArmOrText) {
    const json bad_args = {{"__arguments_not_json", "expected value at line 1 column 3; the arguments were 9 characters"}};
    const json numeric_bad = {{"__arguments_not_json", 7}, {"path", "a"}};
    const json chrome = {{"target", " CHROME "}};
    struct Case {
        std::string name;
        json args;
        std::string want;
    };
    const Case cases[] = {
        // Names are trimmed of white space, never case-folded.
        {" read_file\n", {{"path", "a"}}, R"({"arm":"files:read_file"})"},
        {"Read_File", json::object(), "ERROR: unknown tool: Read_File"},
        {"\u00A0web_search\t", json::object(), R"({"arm":"search.web_search"})"},
        // Connector tools, before every table; one underscore is not a connector name.
        {"mcp__x", json::object(), R"({"arm":"connectors.call:mcp__x"})"},
        {" mcp__srv__read ", json::object(), R"({"arm":"connectors.call:mcp__srv__read"})"},
        {"mcp_x", json::object(), "ERROR: unknown tool: mcp_x"},
        // Unparsable arguments stop every route, and only a string counts.
        {" read_file ", bad_args, not_json("read_file")},
        {"made_up", bad_args, not_json("made_up")},
        {"mcp__srv__read", bad_args, not_json("mcp__srv__read")},
        {"browser_click", json{{"__arguments_not_json", "x"}, {"target", "chrome"}},
         "ERROR: the arguments for browser_click were not valid JSON (x), so nothing ran. Send the call again with "
         "valid JSON; if it was long, split it into smaller calls."},
        {"done", bad_args, not_json("done")},
        {"read_file", numeric_bad, R"({"arm":"files:read_file"})"},
        {"mcp__x", numeric_bad, R"({"arm":"connectors.call:mcp__x"})"},
        // The user's Chrome, for any browser_ name aimed at it; the pane for any other target.
        {"browser_click", chrome, R"({"arm":"chrome:browser_click"})"},
        {"browser_click", {{"target", "pane"}}, R"({"afterAction":true,"arm":"pane.run_action:click"})"},
        {"browser_drag", json::object(), R"({"afterAction":true,"arm":"pane.run_action:drag"})"},
        {"browser_fly", chrome, R"({"arm":"chrome:browser_fly"})"},
        {"browser_fly", json::object(), "ERROR: unknown tool: browser_fly"},
        {"browser_screenshot", chrome, R"({"arm":"chrome:browser_screenshot"})"},
        {"browser_screenshot", json::object(), R"({"arm":"pane.screenshot"})"},
        {"browser_read", {{"screenshot", true}}, R"({"arm":"pane.run_action:read"})"},
        {"browser_sequence", json::object(), R"({"afterAction":true,"arm":"pane.sequence"})"},
        {"browser_upload", json::object(), R"({"arm":"pane.upload"})"},
        // browser_open in the pane refuses the options of the user's Chrome.
        {"browser_open", {{"check", true}}, "ERROR: " + std::string(k_chrome_only_open_text)},
        {"browser_open", {{"check", "yes"}}, "ERROR: " + std::string(k_chrome_only_open_text)},
        {"browser_open", {{"device", " iphone "}}, "ERROR: " + std::string(k_chrome_only_open_text)},
        {"browser_open", {{"check", true}, {"target", "chrome"}}, R"({"arm":"chrome:browser_open"})"},
        {"browser_open", {{"device", "DESKTOP"}}, R"({"afterAction":true,"afterOpen":true,"arm":"pane.run_action:open"})"},
        {"browser_open", {{"device", " "}, {"check", false}},
         R"({"afterAction":true,"afterOpen":true,"arm":"pane.run_action:open"})"},
        // Names the executor runs itself.
        {"task", json::object(), "ERROR: task must be executed by the agent loop"},
        {"ask_user", json::object(), "ERROR: unknown tool: ask_user"},
        {"crew", json::object(), "ERROR: unknown tool: crew"},
        // done takes only a string summary, unchanged.
        {"done", json::object(), R"({"ok":true,"summary":"done"})"},
        {"done", json("no object"), R"({"ok":true,"summary":"done"})"},
        {"done", {{"summary", 3}}, R"({"ok":true,"summary":"done"})"},
        {"done", {{"summary", " all set "}}, R"({"ok":true,"summary":" all set "})"},
        // The other arms.
        {"desktop_click", chrome, R"({"arm":"desktop.tool:desktop_click"})"},
        {"desktop_screenshot", json::object(), R"({"arm":"take_screenshot"})"},
        {"take_screenshot", json::object(), R"({"arm":"take_screenshot"})"},
        {"git_commit", json::object(), R"({"arm":"git:git_commit"})"},
        {"command_output", json::object(), R"({"arm":"commands:command_output"})"},
        {"check_project", json::object(), R"({"arm":"project_check:check_project"})"},
        {"use_skill", json::object(), R"({"arm":"use_skill:use_skill"})"},
        {"save_skill", json::object(), R"({"arm":"knowledge.skill_tools:save_skill"})"},
        {"remember", json::object(), R"({"arm":"knowledge.remember"})"},
        {"pi_install", json::object(), R"({"arm":"delegation:pi_install"})"},
        {"generate_video", json::object(), R"({"arm":"media:generate_video"})"},
        {"read_page", json::object(), R"({"arm":"search.read_page"})"},
        {"watch_video", json::object(), R"({"arm":"viewing:watch_video"})"},
        {"list_folder", json::object(), R"({"arm":"chat_files:list_folder"})"},
        {"knowledge_graph", json::object(), R"({"arm":"knowledge_graph"})"},
        {"update_plan", json::object(), R"({"arm":"update_plan"})"},
        {"request_full_power", json::object(), R"({"arm":"request_full_power"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.name, c.args), c.want) << c.name << " " << c.args.dump();
}

TEST_F(DispatchFixture, HandlersGetTheProjectAndTheRewrittenScreenshotArguments) {
    run("desktop_screenshot", {{"target", "pane"}, {"window", "Files"}});
    run("desktop_screenshot", json::array({1}));
    run("remember", {{"note", "n"}});
    run("generate_image", json::object());
    auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].args, (json{{"target", "screen"}, {"window", "Files"}}));
    EXPECT_EQ(calls[1].args, (json{{"target", "screen"}}));
    EXPECT_EQ(calls[2].project, "/work/project");
    EXPECT_EQ(calls[3].project, "/work/project");
}

TEST_F(DispatchFixture, HandlerErrorsComeBackUnchanged) {
    ToolHandlers h = recording_handlers(recorder);
    h.files = [](const ToolContext&, std::string_view, const json&) -> ToolResult {
        return std::unexpected(Error("No such file or directory").context("read /work/project/a"));
    };
    h.pane.run_action = [](const ToolContext&, std::string_view, const json&) -> ToolResult {
        return fail("cancelled");
    };
    ToolDispatcher d(std::move(h), leases);
    auto got = d.dispatch_tool(ctx, "read_file", json{{"path", "a"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read /work/project/a");
    ASSERT_TRUE(got.error().cause());
    EXPECT_EQ(got.error().cause()->message(), "No such file or directory");
    // A failed pane action skips the steps after it.
    got = d.dispatch_tool(ctx, "browser_open", json{{"screenshot", true}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "cancelled");
}

TEST_F(DispatchFixture, MissingHandlersSayTheToolIsNotInThisBuild) {
    ToolDispatcher bare(ToolHandlers{}, leases);
    for (std::string_view name : {" read_file ", "mcp__srv__t", "browser_click", "desktop_click", "update_plan",
                                  "request_full_power", "web_search"}) {
        auto got = bare.dispatch_tool(ctx, name, json::object());
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error().message(), std::string(text::trim(name)) + " is not available in this build yet");
    }
    // What the dispatcher builds itself needs no handler; a pane action without its
    // after-steps returns the action's result as it is.
    EXPECT_TRUE(bare.dispatch_tool(ctx, "done", json::object()));
    ToolHandlers only_action;
    only_action.pane.run_action = [](const ToolContext&, std::string_view, const json&) -> ToolResult {
        return json{{"ok", true}};
    };
    ToolDispatcher pane_only(std::move(only_action), leases);
    EXPECT_EQ(pane_only.dispatch_tool(ctx, "browser_open", json{{"read", true}}).value(), (json{{"ok", true}}));
}

// Every tool the model can be offered (the catalogue and the Chat side's own): a table without
// handlers can run none of them but done, and dispatching one says it is not in this build; a
// table with every handler can run them all. ask_user and task are the run's, not the dispatcher's.
TEST_F(DispatchFixture, CanRunAgreesWithWhatDispatchingDoes) {
    json offered = build_tool_catalogue(MediaModelSource{});
    for (json& tool : build_chat_tool_schemas()) offered.push_back(std::move(tool));
    ToolDispatcher bare(ToolHandlers{}, leases);
    for (const json& tool : offered) {
        const std::string name = tool["function"]["name"];
        SCOPED_TRACE(name);
        if (name == "ask_user" || name == "task") {
            EXPECT_EQ(bare.can_run(name), CanRun::not_dispatched);
            EXPECT_EQ(dispatcher.can_run(name), CanRun::not_dispatched);
            continue;
        }
        EXPECT_EQ(dispatcher.can_run(" " + name + "\n"), CanRun::yes);
        if (name == "done") {
            EXPECT_EQ(bare.can_run(name), CanRun::yes);
            continue;
        }
        EXPECT_EQ(bare.can_run(name), CanRun::no);
        auto got = bare.dispatch_tool(ctx, name, json::object());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), name + " is not available in this build yet");
    }
    EXPECT_EQ(bare.can_run("mcp__srv__read"), CanRun::no);
    EXPECT_EQ(dispatcher.can_run("mcp__srv__read"), CanRun::yes);
    EXPECT_EQ(bare.can_run("made_up"), CanRun::not_dispatched);
    // The page screenshot alone does not make a picture of the screen possible.
    ToolHandlers pages_only;
    pages_only.take_screenshot = [](const ToolContext&, const json&) -> ToolResult { return json::object(); };
    ToolDispatcher pages(std::move(pages_only), leases);
    EXPECT_EQ(pages.can_run("take_screenshot"), CanRun::yes);
    EXPECT_EQ(pages.can_run("desktop_screenshot"), CanRun::no);
    EXPECT_EQ(bare.not_in_build_outcome("web_search"),
              (ToolOutcome{"search failed: web_search is not available in this build yet",
                           "ERROR: web_search is not available in this build yet", std::nullopt, false}));
}

// A browser tool runs in the pane or in the user's Chrome: by name it can run when either can;
// with the call's arguments, by the route they choose.
TEST_F(DispatchFixture, CanRunABrowserToolByItsRoute) {
    const json chrome = {{"target", "chrome"}};
    ToolHandlers chrome_only;
    chrome_only.chrome = [](const ToolContext&, std::string_view, const json&) -> ToolResult { return json::object(); };
    ToolDispatcher c(std::move(chrome_only), leases);
    EXPECT_EQ(c.can_run("browser_click"), CanRun::yes);
    EXPECT_EQ(c.can_run("browser_click", chrome), CanRun::yes);
    EXPECT_EQ(c.can_run("browser_click", json::object()), CanRun::no);
    EXPECT_EQ(c.can_run("browser_fly", chrome), CanRun::yes);
    EXPECT_EQ(c.can_run("browser_fly", json::object()), CanRun::not_dispatched);

    ToolHandlers pane_only;
    pane_only.pane.run_action = [](const ToolContext&, std::string_view, const json&) -> ToolResult {
        return json::object();
    };
    ToolDispatcher p(std::move(pane_only), leases);
    EXPECT_EQ(p.can_run("browser_click"), CanRun::yes);
    EXPECT_EQ(p.can_run("browser_click", chrome), CanRun::no);
    EXPECT_EQ(p.can_run("browser_sequence"), CanRun::no) << "the sequence has a handler of its own";
}

// The command, skill and delegation arms can run a tool only when the service behind it is
// set; run_command runs in the foreground without any.
TEST_F(DispatchFixture, ServiceArmsCanRunWhatTheirServicesCover) {
    const auto runnable = [&](CommandArmServices commands, SkillLibrary skills, DelegationAgent delegation) {
        ToolHandlers h;
        set_service_arms(h, std::move(commands), std::move(skills), std::move(delegation));
        ToolDispatcher d(std::move(h), leases);
        std::string names;
        for (const char* name : {"run_command", "command_output", "command_stop", "use_skill", "pi_run", "pi_list",
                                 "pi_install"})
            if (d.can_run(name) == CanRun::yes) names += std::string(names.empty() ? "" : " ") + name;
        return names;
    };
    EXPECT_EQ(runnable({}, {}, {}), "run_command");

    CommandArmServices commands;
    commands.jobs.read_output = [](std::string_view, std::optional<std::string>, std::optional<std::uint64_t>,
                                   const runtime::CancelToken&) -> Result<json> { return json::object(); };
    SkillLibrary skills;
    skills.open = [](const json&, const std::string&, const runtime::CancelToken&) -> Result<json> { return json::object(); };
    DelegationAgent agent;
    agent.status = [](const std::string&) -> Result<DelegationStatus> { return DelegationStatus{}; };
    EXPECT_EQ(runnable(commands, skills, agent), "run_command command_output use_skill pi_list");

    // What runs is what the services answer.
    ToolHandlers h;
    set_service_arms(h, {}, {}, agent);
    ToolDispatcher d(std::move(h), leases);
    EXPECT_EQ(d.dispatch_tool(ctx, "pi_list", json::object()).value()["installed"], false);
    EXPECT_EQ(d.dispatch_tool(ctx, "pi_run", {{"prompt", "x"}}).error().message(),
              "the delegation agent is not available in this build yet");
}

TEST(ChromeOnlyArgs, DeviceAndCheck) {
    const std::pair<json, bool> cases[] = {
        {json{{"device", "iphone"}}, true},  {json{{"device", " Desktop "}}, false}, {json{{"device", ""}}, false},
        {json{{"device", 3}}, false},        {json{{"check", 1}}, true},            {json{{"check", "off"}}, false},
        {json::array({"device"}), false},    {json::object(), false},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(has_chrome_only_args(args), want) << args.dump();
}

}  // namespace
}  // namespace brind::tools
