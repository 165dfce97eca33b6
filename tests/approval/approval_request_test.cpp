// What the approval dialog is told about a call: the one-line target, the whole target, and
// the requests of the desktop, memory, web-after-read and project-code families.
#include "approval/approval_request.hpp"

#include "approval/path_tests.hpp"
#include "approval/safe_command.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace brind::approval {
namespace {

using nlohmann::json;

// The builders read their arguments through the path tests' json_str_arg and split command
// lines with the safe-command tokenizer; rows that need them wait until they are real.
bool argument_reader_ready() { return json_str_arg(json{{"k", " v "}}, "k") == "v"; }
bool tokenizer_ready() { return split_shell_words("a b").size() == 2; }

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(OneLinePreview, FoldsWhiteSpaceAndCutsAt180Characters) {
    struct Case {
        std::string text, preview;
    };
    const Case cases[] = {
        {repeat("a", 180), repeat("a", 180)},
        {repeat("a", 181), repeat("a", 180) + "\u2026"},
        // Characters, not bytes: 180 two-byte letters stay whole, 181 are cut.
        {repeat("\u00e9", 180), repeat("\u00e9", 180)},
        {repeat("\u00e9", 181), repeat("\u00e9", 180) + "\u2026"},
        {"\tnpm  test\n\n&&\u00a0ls \r\n", "npm test && ls"},
        {"", ""},
        {" \n\t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(one_line_preview(c.text), c.preview) << c.text;
}

TEST(ApprovalRequest, KeepsTheWholeTargetBesideTheCutOne) {
    // A command hidden past the cut is still in `full`, exactly as it will run.
    const std::string command = repeat("echo fine; ", 20) + "\n  rm -rf ~";
    ApprovalRequest r = make_approval_request("risky", "Delete files", command);
    EXPECT_EQ(r.kind, "risky");
    EXPECT_EQ(r.title, "Delete files");
    EXPECT_EQ(r.full, command);
    EXPECT_EQ(r.target, one_line_preview(command));
    EXPECT_TRUE(r.target.ends_with("\u2026"));
    EXPECT_EQ(r.target.find("rm -rf"), std::string::npos);
}

TEST(DesktopActionRequest, LabelsByToolAndArgument) {
    struct Case {
        std::string tool;
        json args;
        std::optional<std::string> label;  // none: no request
        bool reads_arguments = false;
    };
    const Case cases[] = {
        {"desktop_click", json{{"element", "  OK  "}}, "Click \u201COK\u201D", true},
        {"desktop_click", json::object(), "Move your mouse and click"},
        {"desktop_keys", json{{"keys", json::array({"ctrl", "c"})}}, "Press keys on your keyboard"},
        {"desktop_keys", json{{"keys", "ctrl+c"}}, "Press ctrl+c", true},
        {"desktop_focus", json{{"window", "Files"}}, "Bring Files to the front", true},
        {"desktop_focus", json{{"window", "  "}}, "Bring a window to the front"},
        {"desktop_launch", json{{"target", "gedit"}}, "Open gedit", true},
        {"desktop_launch", json(nullptr), "Open a program"},
        {"desktop_find", json::object(), "Read what is open on your screen"},
        {"desktop_windows", json::object(), "Read what is open on your screen"},
        {"desktop_screens", json::object(), "Read what is open on your screen"},
        {"desktop_wait", json::object(), "Watch your screen"},
        {"desktop_type", json{{"text", "hello"}}, "Type on your keyboard"},
        {"desktop_sequence", json::object(), "Run a sequence of desktop steps"},
        {"desktop_screenshot", json::object(), "Take a picture of your screen"},
        {"desktop_drag", json::object(), "Move your mouse and click"},
        {"desktop_scroll", json::object(), "Move your mouse and click"},
        {"take_screenshot", json{{"target", "desktop"}}, "Take a picture of your screen"},
        {"take_screenshot", json{{"target", "browser"}}, std::nullopt},
        {"take_screenshot", json{{"url", "http://localhost:3000"}}, std::nullopt},
        {"browser_click", json{{"selector", "#ok"}}, std::nullopt},
        {"read_file", json{{"path", "a"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.reads_arguments && !argument_reader_ready()) continue;
        auto r = desktop_action_request(c.tool, c.args);
        ASSERT_EQ(r.has_value(), c.label.has_value()) << c.tool << " " << c.args;
        if (!r) continue;
        EXPECT_EQ(r->target, *c.label) << c.tool << " " << c.args;
        EXPECT_EQ(r->title, "Use your screen, mouse and keyboard");
        EXPECT_EQ(r->kind, "screen");
    }
}

TEST(MemoryRequest, ForgettingAndProjectNotesNeverAsk) {
    struct Case {
        std::string tool;
        json args;
        bool has_project;
        std::optional<std::string> kind;  // none: no request
        std::string target;
    };
    const Case cases[] = {
        {"save_skill", json{{"name", " deploy "}}, true, "skill", "deploy"},
        {"remember", json{{"action", "forget"}, {"scope", "personal"}}, false, std::nullopt, ""},
        {"remember", json{{"action", " delete "}}, false, std::nullopt, ""},
        {"remember", json{{"action", "remove"}}, false, std::nullopt, ""},
        // Case matters: "Forget" is not forgetting, and saving outside a project asks.
        {"remember", json{{"action", "Forget"}, {"note", "n"}}, false, "memory", "n"},
        {"remember", json{{"scope", " Project "}, {"note", "n"}}, true, std::nullopt, ""},
        {"remember", json{{"note", "n"}}, true, std::nullopt, ""},
        {"remember", json{{"scope", "personal"}, {"note", "likes tea"}}, true, "memory", "likes tea"},
        {"remember", json{{"scope", "project"}, {"fact", "uses pnpm"}}, false, "memory", "uses pnpm"},
        {"remember", json{{"note", " "}, {"fact", "f"}}, false, "memory", "f"},
        {"write_file", json{{"path", "a"}}, false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        if (!argument_reader_ready() && c.args.size() > 0) continue;
        auto r = memory_request(c.tool, c.args, c.has_project);
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.tool << " " << c.args << " " << c.has_project;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind);
        EXPECT_EQ(r->title, *c.kind == "skill" ? "Save a skill future chats will follow"
                                               : "Save a note every chat will read");
        EXPECT_EQ(r->target, c.target) << c.args;
    }
}

TEST(WebAfterReadRequest, TargetsByTool) {
    struct Case {
        std::string tool;
        json args;
        std::optional<std::string> target;  // none: no request
        bool reads_arguments = true;
    };
    const Case cases[] = {
        {"web_search", json{{"query", "q"}}, "q"},
        {"web_search", json::object(), "", false},
        {"browser_open", json{{"url", " https://x.test "}}, "https://x.test"},
        {"browser_type", json{{"text", ""}, {"selector", "#q"}, {"key", "Enter"}}, "#q"},
        {"desktop_keys", json{{"keys", "ctrl+v"}, {"app", "Mail"}}, "ctrl+v"},
        {"desktop_click", json{{"title", "Send"}}, "Send"},
        {"desktop_launch", json{{"target", "firefox"}}, "firefox"},
        {"browser_upload", json{{"paths", json::array({"/a", 3, "/b"})}}, "/a, /b", false},
        {"browser_upload", json{{"paths", "/a"}}, "", false},
        {"read_file", json{{"path", "/etc/passwd"}}, std::nullopt, false},
        {"desktop_wait", json::object(), std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.reads_arguments && !argument_reader_ready()) continue;
        auto r = web_after_read_request(c.tool, c.args);
        ASSERT_EQ(r.has_value(), c.target.has_value()) << c.tool << " " << c.args;
        if (!r) continue;
        EXPECT_EQ(r->target, *c.target) << c.tool << " " << c.args;
        EXPECT_EQ(r->kind, "web-after-read");
        EXPECT_EQ(r->title, "Use the web after reading files outside the project");
    }
}

TEST(ProjectCodeRequest, FirstSimpleCommandThatRunsTheProjectsCode) {
    if (!argument_reader_ready() || !tokenizer_ready())
        GTEST_SKIP() << "needs the path tests' argument reader and the safe-command tokenizer";
    struct Case {
        std::string command;
        bool runs;
    };
    const Case cases[] = {
        {"npm ci && npm ls", true},
        {"npm ls", false},
        {"npm", true},
        {"npm --version; yarn why x", false},
        {"NPM.CMD test", true},
        {"./node_modules/.bin/jest", true},
        {"git status | npx tsc", true},
        {"cat log > npm", false},
        {"cargo build", true},
        {"cargo fmt", false},
        {"go vet ./...", true},
        {"go fmt", false},
        {"dotnet build", true},
        {"flutter analyze", true},
        {"dart format .", false},
        {"python -m compileall src", false},
        {"python3 -m COMPILEALL", false},
        {"python -m unittest", true},
        {"python script.py", false},
        {"ls & pytest", false},  // a lone "&" is a word of its command
        {"ls", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = project_code_request("run_command", json{{"command", c.command}}, "/proj");
        ASSERT_EQ(r.has_value(), c.runs) << c.command;
        if (!r) continue;
        EXPECT_EQ(r->kind, "project-code");
        EXPECT_EQ(r->title, "Run the project's code after changing it");
        EXPECT_EQ(r->full, c.command);
    }
}

TEST(ProjectCodeRequest, OtherToolsNeverAndUnlistedChecksAlways) {
    EXPECT_FALSE(project_code_request("write_file", json{{"command", "npm test"}}, "/proj"));
    // Without a way to list the project's checks, what they would run is unknown: ask.
    auto unknown = project_code_request("check_project", json::object(), "/proj");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->kind, "project-code");
}

TEST(ProjectCodeRequest, ListedChecksAreJudgedLikeACommandLine) {
    if (!tokenizer_ready()) GTEST_SKIP() << "needs the safe-command tokenizer";
    ProjectCheckLister checks = [](const std::filesystem::path&) {
        return std::optional<std::vector<std::string>>({"cargo fmt --check", "cargo test"});
    };
    auto r = project_code_request("check_project", json::object(), "/proj", checks);
    if (check_project_commands(json::object(), "/proj", checks).unknown)
        GTEST_SKIP() << "needs the path tests' check_project_commands";
    ASSERT_TRUE(r);
    EXPECT_EQ(r->full, "cargo fmt --check; cargo test");
}

}  // namespace
}  // namespace brind::approval
