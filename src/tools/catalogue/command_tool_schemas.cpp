// Shell commands, background commands, the project check and git: positions 11 to 18.

#include "tools/catalogue/platform_wording.hpp"
#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

std::string run_command_description() {
    const PlatformWording& w = platform_wording();
    return "Run a shell command with " + std::string(w.shell) +
           " in the workspace directory, with the user's PATH (Homebrew, nvm, pyenv). Streams output to Console. "
           "Never use it to run expo start or npx expo start for an Expo (React Native) app: the app's own \"Run on "
           "phone\" button in the top bar starts it and shows the QR code for Expo Go; when the user wants to see the "
           "app on their phone, tell them to click Run on phone. Use " +
           std::string(w.commands) +
           "; paths use forward slashes. Native tools such as git write progress to stderr, which can look like a "
           "failure: check the real result before retrying. Commands are stopped after five minutes unless "
           "timeoutSecs asks for longer, up to 3600 seconds: give a long render or suite the minutes it needs "
           "instead of pushing it to the background. A dev server or a watcher never ends, so it goes in the "
           "background: background true, optionally with waitFor, a text that means it is ready (e.g. \"Local:\"). "
           "That returns an id at once and the command keeps running; read it with command_output and end it with "
           "command_stop.";
}

void add_command_tools(json& out) {
    out.push_back(tool(
        "run_command", run_command_description(),
        object_schema(
            {{"command", prop("string")},
             {"description",
              prop("string", "What the command does, in a few plain words for someone who does not code, e.g. "
                             "\"Look at the project's folders\", \"Run the tests\", \"Start the website\". Shown "
                             "to the user instead of the command; never put a password or key in it.")},
             {"timeoutSecs",
              prop("number", "How long the command may run before it is stopped (default 300, max 3600)")},
             {"background", prop("boolean", "Start it and return at once with an id; it keeps running across "
                                            "steps and runs until stopped or the app closes")},
             {"waitFor", prop("string", "With background: wait until this text shows up in its output "
                                        "(case-insensitive) before returning")},
             {"waitSeconds", prop("number", "With background: the longest to wait before returning (default 3, "
                                            "or 60 with waitFor; max 240)")}},
            required({"command"}))));

    out.push_back(tool(
        "command_output",
        "Return what a background command printed since the last read and whether it is still running, with its "
        "exit code once it has ended. The call waits while the command runs, 60 seconds unless waitSeconds says "
        "otherwise and at most 240, and returns the moment the command ends or the waitFor text shows up. To wait "
        "out a build, call it once with a long waitSeconds instead of checking again and again: every check is a "
        "full step. Pass waitSeconds 0 only to glance at the output right now.",
        object_schema({{"id", prop("string")},
                       {"waitFor", prop("string")},
                       {"waitSeconds", prop("number", "The longest to wait (max 240)")}},
                      required({"id"}))));

    out.push_back(tool("command_stop", "Stop a background command and everything it started (a dev server, a build).",
                       object_schema({{"id", prop("string")}}, required({"id"}))));

    out.push_back(tool(
        "check_project",
        "Run the project's fastest compile or type check, for whichever of these fit the project: TypeScript, "
        "Rust, Android Gradle, Flutter, Go, .NET, Python syntax. Returns only the errors, each as \"file:line: "
        "message\". Far quicker than a full build to confirm that code you just wrote compiles, and the way to "
        "find exactly which lines are broken. For a project in a subfolder, pass path.",
        object_schema({{"path", prop("string", "Optional folder to check instead of the workspace root")}},
                      std::nullopt)));

    out.push_back(bare_tool("git_init", "Initialize a git repository in the workspace root."));
    out.push_back(bare_tool("git_add_all", "Stage all changes in the workspace."));
    out.push_back(tool("git_commit", "Commit staged changes with a message.",
                       object_schema({{"message", prop("string")}}, required({"message"}))));
    out.push_back(bare_tool("git_status", "Show short git status."));
}

}  // namespace brind::tools::detail
