// The Codex app-server driver against its transcripts (the opening and its failures, a
// resume, the turn's notifications, items and replies), the restart rule, the approval
// requests by mode and the sign-in phrases.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codex/codex_driver.hpp"
#include "bridge/base/driver_rig.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::bridge::codex_driver_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path k_codex_transcripts = fs::path(BRIND_BRIDGE_FIXTURES) / "transcripts";

CodexDriver codex_for_tests() { return CodexDriver("s1", {"app-server"}); }

TEST(CodexDriver, ReplaysItsTranscripts) {
    for (const char* name : {"codex_requests.jsonl", "codex_resume.jsonl", "codex_open_failures.jsonl",
                             "codex_open_signin.jsonl", "codex_open_no_thread.jsonl", "codex_open_port.jsonl",
                             "codex_open_401.jsonl", "codex_turn.jsonl", "codex_items.jsonl",
                             "codex_elicitation.jsonl"}) {
        CodexDriver driver = codex_for_tests();
        EXPECT_TRUE(rig::replay_transcript(driver, k_codex_transcripts / name)) << name;
    }
}

// Opened with `opened`, thread answered with model "gpt-a", then asked about `next`.
TEST(CodexDriver, RestartsOnlyWhenTheNewSettingsCannotReachTheThread) {
    struct Case {
        const char* name;
        TurnSettings opened;
        TurnSettings next;
        bool restart;
    };
    const Case cases[] = {
        {"model dropped", {.model = "m"}, {}, true},
        {"model emptied", {.model = "m"}, {.model = ""}, true},
        {"model kept", {.model = "m"}, {.model = "m"}, false},
        {"model changed", {.model = "m"}, {.model = "n"}, false},
        {"opened bare", {}, {}, false},
        {"opened bare, effort asked", {}, {.effort = "high"}, false},
        {"effort kept", {.effort = "high"}, {.effort = "high"}, false},
        {"effort changed", {.effort = "high"}, {.effort = "low"}, false},
        {"effort dropped, same model", {.effort = "high"}, {}, true},
        // The thread keeps its opening effort whatever model a turn names: only a fresh child
        // drops it.
        {"effort dropped, model changed", {.model = "m", .effort = "high"}, {.model = "n"}, true},
        {"effort dropped, model named", {.effort = "high"}, {.model = "n"}, true},
        {"effort to ultrathink", {.effort = "high"}, {.effort = "ultrathink"}, true},
        {"opened with ultrathink", {.effort = "ultrathink"}, {}, false},
        {"opened with empty effort", {.effort = ""}, {}, false},
    };
    for (const Case& c : cases) {
        CodexDriver driver = codex_for_tests();
        driver.open("/w", std::nullopt, Mode::ask, c.opened);
        EXPECT_EQ(driver.needs_restart(c.opened, c.next), c.restart) << c.name;
    }
}

TEST(CodexDriver, SignInPhrasesMatchWholeWords) {
    const std::pair<const char*, bool> cases[] = {
        {"HTTP 401 Unauthorized", true},
        {"error 401", true},
        {"401", true},
        {"(401)", true},
        {"connection refused on port 4010", false},
        {"request 14012 failed", false},
        {"Please Sign In again", true},
        {"design index", false},
        {"User is not authenticated.", true},
        {"unauthenticated_user", false},
        {"Invalid API key provided", true},
        {"authentication failed: token expired", true},
        {"LOGIN REQUIRED", true},
        {"model overloaded", false},
        {"", false},
    };
    for (const auto& [text, matches] : cases) EXPECT_EQ(codex_sign_in_message(text), matches) << text;
}

// Approvals: method by mode by paths. Each row gives the automatic reply, the question to the
// user, or the refusal; a request the driver could not read is never approved.
class CodexApprovals : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "work" / "sub");
        fs::create_directories(dir_.path() / "elsewhere");
        work_ = (dir_.path() / "work").string();
    }

    // The driver opened in `mode` on the work folder, its thread open, a turn running in
    // which the file-change item "f-out" moved a file out of the folder.
    std::unique_ptr<CodexDriver> opened(Mode mode) {
        auto driver = std::make_unique<CodexDriver>("s1", std::vector<std::string>{"app-server"});
        driver->open(work_, std::nullopt, mode, {});
        driver->on_line(R"({"id":1,"result":{}})");
        driver->on_line(R"({"id":2,"result":{}})");
        driver->on_line(R"({"id":3,"result":{"thread":{"id":"th"}}})");
        driver->prompt("go", {});
        const json started = {
            {"method", "item/started"},
            {"params",
             {{"threadId", "th"},
              {"item",
               {{"type", "fileChange"},
                {"id", "f-out"},
                {"changes", json::array({{{"path", work_ + "/a.txt"}, {"newPath", dir_.path().string() + "/elsewhere/a.txt"}}})}}}}}};
        driver->on_line(started.dump());
        return driver;
    }

    std::string inside(const char* name) const { return work_ + "/" + name; }
    std::string outside() const { return (dir_.path() / "elsewhere" / "x.txt").string(); }

    testing::TempDir dir_;
    std::string work_;
};

TEST_F(CodexApprovals, ByMethodModeAndPaths) {
    enum class Expect { accept, approved, accept_session, approved_session, ask, refuse };
    struct Case {
        const char* name;
        std::string method;
        json params;  // null: no params member at all
        Mode mode;
        Expect expect;
    };
    const json change_in = {{"fileChanges", {{inside("a.txt"), json::object()}, {inside("sub/b.txt"), json::object()}}}};
    const json change_out = {{"fileChanges", {{inside("a.txt"), json::object()}, {outside(), json::object()}}}};
    const json change_tilde = {{"fileChanges", {{"~/x", json::object()}}}};
    const json change_empty = {{"fileChanges", json::object()}};
    const json change_grant = {{"fileChanges", {{inside("a.txt"), json::object()}}}, {"grantRoot", work_}};
    const json move_out = {{"fileChanges", {{inside("a.txt"), {{"move_path", outside()}}}}}};
    const json move_out_camel = {{"fileChanges", {{inside("a.txt"), {{"movePath", outside()}}}}}};
    const json move_in = {{"fileChanges", {{inside("a.txt"), {{"move_path", inside("sub/a.txt")}}}}}};
    const json by_item_out = {{"itemId", "f-out"}};
    const json command = {{"command", "ls"}, {"cwd", work_}};
    const json permissions = {{"permissions", {{"network", {{"enabled", true}}}}}, {"cwd", work_}};
    const char* file_change = "item/fileChange/requestApproval";
    const Case cases[] = {
        {"auto, edits inside", file_change, change_in, Mode::auto_, Expect::accept},
        {"auto, one edit outside", file_change, change_out, Mode::auto_, Expect::ask},
        {"auto, a home path", file_change, change_tilde, Mode::auto_, Expect::ask},
        {"auto, no paths", file_change, {{"threadId", "th"}}, Mode::auto_, Expect::ask},
        {"auto, empty list", file_change, change_empty, Mode::auto_, Expect::ask},
        {"auto, string grantRoot", file_change, change_grant, Mode::auto_, Expect::ask},
        {"auto, moved out", file_change, move_out, Mode::auto_, Expect::ask},
        {"auto, moved out (camel case)", file_change, move_out_camel, Mode::auto_, Expect::ask},
        {"auto, moved inside", file_change, move_in, Mode::auto_, Expect::accept},
        {"auto, item moved out", file_change, by_item_out, Mode::auto_, Expect::ask},
        {"auto, legacy patch inside", "applyPatchApproval", change_in, Mode::auto_, Expect::approved},
        {"auto, command", "item/commandExecution/requestApproval", command, Mode::auto_, Expect::ask},
        {"auto, permissions", "item/permissions/requestApproval", permissions, Mode::auto_, Expect::ask},
        {"ask, edits inside", file_change, change_in, Mode::ask, Expect::ask},
        {"plan, edits inside", file_change, change_in, Mode::plan, Expect::ask},
        {"ask, command", "item/commandExecution/requestApproval", command, Mode::ask, Expect::ask},
        {"full, edits outside", file_change, change_out, Mode::full, Expect::accept_session},
        {"full, command", "item/commandExecution/requestApproval", command, Mode::full, Expect::accept_session},
        {"full, legacy command", "execCommandApproval", {{"command", {"rm", "-rf", "x"}}}, Mode::full,
         Expect::approved_session},
        {"full, permissions", "item/permissions/requestApproval", permissions, Mode::full, Expect::accept_session},
        {"unknown method", "item/tool/requestUserInput", command, Mode::full, Expect::refuse},
        {"unknown method, ask", "sandbox/widen", json(nullptr), Mode::ask, Expect::refuse},
        // Requests the driver cannot read go to the user whatever the mode.
        {"full, command without params", "item/commandExecution/requestApproval", json(nullptr), Mode::full, Expect::ask},
        {"full, command mistyped", "item/commandExecution/requestApproval", {{"command", 7}}, Mode::full, Expect::ask},
        {"full, legacy command not a list", "execCommandApproval", {{"command", "rm -rf x"}}, Mode::full, Expect::ask},
        {"full, file change mistyped", file_change, {{"fileChanges", json::array({inside("a.txt")})}}, Mode::full,
         Expect::ask},
        {"auto, file change mistyped", file_change, {{"fileChanges", "a.txt"}, {"itemId", "f-out"}}, Mode::auto_,
         Expect::ask},
        {"full, file change without params", file_change, json(nullptr), Mode::full, Expect::ask},
        {"full, permissions mistyped", "item/permissions/requestApproval", {{"permissions", "all"}}, Mode::full,
         Expect::ask},
        {"full, params not an object", "item/commandExecution/requestApproval", json::array({"ls"}), Mode::full,
         Expect::ask},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = opened(c.mode);
        json request = {{"jsonrpc", "2.0"}, {"id", 42}, {"method", c.method}};
        if (!c.params.is_null()) request["params"] = c.params;
        const DriverOutputs out = driver->on_line(request.dump());
        ASSERT_EQ(out.size(), 1u) << rig::outputs_json(out).dump();
        const json got = rig::output_json(out[0]);
        if (c.expect == Expect::ask) {
            EXPECT_EQ(got["kind"], "permission_request") << got.dump();
            EXPECT_EQ(got["request_id"], "s1:42");
            EXPECT_EQ(got["input"]["codex_rpc_id"], 42);
            EXPECT_EQ(got["input"]["codex_method"], c.method);
            continue;
        }
        ASSERT_EQ(got["kind"], "send") << got.dump();
        const json& line = got["message"];
        EXPECT_EQ(line["id"], 42);
        switch (c.expect) {
            case Expect::accept: EXPECT_EQ(line["result"], json({{"decision", "accept"}})); break;
            case Expect::approved: EXPECT_EQ(line["result"], json({{"decision", "approved"}})); break;
            case Expect::accept_session:
                if (c.method == "item/permissions/requestApproval")
                    EXPECT_EQ(line["result"],
                              json({{"permissions", {{"network", {{"enabled", true}}}}}, {"scope", "session"}}));
                else
                    EXPECT_EQ(line["result"], json({{"decision", "acceptForSession"}}));
                break;
            case Expect::approved_session: EXPECT_EQ(line["result"], json({{"decision", "approved_for_session"}})); break;
            case Expect::refuse:
                EXPECT_FALSE(line.contains("result"));
                EXPECT_EQ(line["error"],
                          json({{"code", -32601}, {"message", c.method + " is not offered by this app"}}));
                break;
            case Expect::ask: break;
        }
    }
}

// What the user is shown: the tool and the approval input that comes back to the answer.
TEST_F(CodexApprovals, InputsShownToTheUser) {
    struct Case {
        const char* name;
        const char* method;
        json params;
        const char* tool;
        json input;  // besides codex_rpc_id and codex_method
    };
    const Case cases[] = {
        {"command", "item/commandExecution/requestApproval", {{"command", "make"}, {"cwd", "/w"}}, "Bash",
         {{"command", "make"}, {"cwd", "/w"}}},
        {"command by reason", "item/commandExecution/requestApproval", {{"reason", "needs network"}}, "Bash",
         {{"command", "needs network"}, {"cwd", nullptr}}},
        {"command unnamed", "item/commandExecution/requestApproval", {{"itemId", "c"}}, "Bash",
         {{"command", "a command"}, {"cwd", nullptr}}},
        {"legacy command", "execCommandApproval", {{"command", {"git", 3, "status"}}, {"cwd", "/w"}}, "Bash",
         {{"command", "git status"}, {"cwd", "/w"}}},
        {"three paths", "item/fileChange/requestApproval", {{"fileChanges", {{"/w/c", 1}, {"/w/a", 1}, {"/w/b", 1}}}},
         "Edit", {{"path", "/w/a (+2 more)"}}},
        {"paths of the item", "item/fileChange/requestApproval", {{"itemId", "f-out"}}, "Edit", json::object()},
        {"write and network", "item/permissions/requestApproval",
         {{"permissions", {{"fileSystem", {{"write", {"/data"}}}}, {"network", false}}}, {"cwd", "/w"}}, "extra access",
         {{"path", "/data [network]"}, {"permissions", {{"fileSystem", {{"write", {"/data"}}}}, {"network", false}}}}},
        {"network only", "item/permissions/requestApproval", {{"permissions", {{"network", {{"x", 1}}}}}},
         "extra access", {{"path", "network access"}, {"permissions", {{"network", {{"x", 1}}}}}}},
        {"nothing named", "item/permissions/requestApproval", {{"permissions", {{"network", nullptr}}}}, "extra access",
         {{"path", nullptr}, {"permissions", {{"network", nullptr}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto driver = opened(Mode::ask);
        const DriverOutputs out =
            driver->on_line(json({{"id", "r-1"}, {"method", c.method}, {"params", c.params}}).dump());
        ASSERT_EQ(out.size(), 1u);
        const auto* asked = std::get_if<PermissionRequest>(&out[0]);
        ASSERT_NE(asked, nullptr);
        EXPECT_EQ(asked->request_id, "s1:r-1");
        EXPECT_EQ(asked->tool, c.tool);
        json expected = c.input;
        if (std::string(c.name) == "paths of the item")
            expected["path"] = inside("a.txt") + " (+1 more)";
        expected["codex_rpc_id"] = "r-1";
        expected["codex_method"] = c.method;
        EXPECT_EQ(asked->input, expected);
        // The user's no goes back under the program's own id.
        const json no = driver->answer(asked->request_id, false, asked->input);
        EXPECT_EQ(no["id"], "r-1");
        EXPECT_NE(no.dump().find(std::string(c.method) == "execCommandApproval" ? "The user said no." : "\""), std::string::npos);
    }
}

}  // namespace
}  // namespace brind::bridge::codex_driver_tests
