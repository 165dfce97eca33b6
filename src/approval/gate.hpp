#pragma once
// The approval gate: every tool call the agent's own loop wants to run passes it first and is
// let through, refused with a finished outcome, or put to the user. On the Chat side only the
// chat guards apply; on the other sides, in a fixed order, the private-chat memory refusal,
// screen control, the Chrome commit check, the project's protected folders and the rules of
// the approval level the user chose ("ask", "auto", "full").
//
// The gate never fails: bad input ends in a refusal, never in Allow.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "approval/approval_request.hpp"
#include "approval/asking.hpp"
#include "approval/chat_side_guard.hpp"
#include "approval/path_tests.hpp"
#include "approval/safe_command.hpp"
#include "platform/runtime.hpp"

namespace brind::state {
struct AppState;
}

namespace brind::approval {

// What one gate call reads of the run.
struct GateInput {
    std::string session_id;
    bool chat_side = false;
    std::optional<std::filesystem::path> project_folder;  // absent or empty: the workspace folder
    // The level and the workspace folder are copied from here on every call; absent: "ask".
    std::shared_ptr<const state::AppState> app_state;
    runtime::CancelToken stop;
    bool from_phone = false;
    bool confirm_screen = false;  // the user's message did not ask for screen control
    bool private_chat = false;
    // The tool context's unrestricted_paths: whether the file tools may resolve paths outside
    // the project. While they may not, the gate does not ask about changing or reading
    // something outside through them: the tool refuses the path, and a "yes" could not work.
    bool tool_paths_unrestricted = false;
    // The reply's screen-control record; absent: each screen call is decided alone.
    std::shared_ptr<ScreenControl> screen;
    ChatSideState chat;  // Chat side only
};

// A connector tool's connector and the connector's own name of the tool.
struct ConnectorToolName {
    std::string connector;
    std::string tool;
};

// Asks the user's Chrome whether a call commits something there (kind "chrome-commit"). It
// runs on the blocking pool; a throw counts as no request.
using ChromeCommitCheck = std::function<std::optional<ApprovalRequest>(
    std::string_view session_id, std::string_view tool, const nlohmann::json& args, const runtime::CancelToken& stop)>;

// What the gate reaches beyond the approval module. Empty members take their safe form.
struct GateServices {
    AskUser ask;                              // absent: nobody can answer, requests are refused
    ProjectCheckLister project_checks;        // absent: check_project always asks
    ReadOnlyToolTest connector_read_only;     // absent: no connector tool only reads
    std::function<std::optional<ConnectorToolName>(std::string_view tool)> connector_name;  // absent: from the name
    ChromeCommitCheck chrome_commit_check;    // absent: no request
    // The text a screen call's tool would refuse it with as things stand (full control off, or
    // a desktop that cannot give it), so that the user is not asked about a step that cannot
    // run; absent or none: the call goes on to the questions.
    std::function<std::optional<std::string>(std::string_view tool, const nlohmann::json& args)> screen_refusal;
    BuiltinFileLookup builtin_files;          // absent: no script counts as built in
    // The shell that runs command lines; absent: the login shell the command runner picks.
    std::optional<std::filesystem::path> shell;
    // The data folder, whose attachments are the program's own pictures wherever the project
    // is; absent: a picture outside the project is outside.
    std::optional<std::filesystem::path> data_dir;
};

GateResult gate_tool_call(std::string_view tool, const nlohmann::json& args, const GateInput& input,
                          const GateServices& services);

// Whether the chat has looked at files outside the project, or has changed files.
bool chat_read_outside(std::string_view session_id);
bool chat_changed_files(std::string_view session_id);

}  // namespace brind::approval
