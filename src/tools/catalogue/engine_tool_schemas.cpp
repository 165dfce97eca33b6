// The delegation agent: positions 24 to 26.

#include "tools/catalogue/schema_builders.hpp"

namespace brind::tools::detail {

void add_engine_tools(json& out) {
    out.push_back(tool(
        "pi_run",
        "Delegate a task to a separate coding agent running on this machine. It has its own tool set plus any "
        "installed packages (subagents, web access, MCP, linters); use it for work that benefits from those "
        "tools. The agent runs interactively on the user's screen: when the task turns on a decision only the "
        "user can make, write the prompt so that the agent asks a structured question instead of guessing; the "
        "question shows as a dialog in the app and waits for the answer. Never write instructions saying it "
        "cannot ask. Returns the agent's final text output.",
        object_schema({{"prompt", prop("string", "The task for the agent, written as a complete instruction")},
                       {"model", prop("string", "Optional model pattern, e.g. provider/model")}},
                      required({"prompt"}))));

    // The model installs what this text names, so it names no package: a name nobody owns today
    // can be registered by anyone tomorrow. The example forms use placeholders that no registry
    // accepts as a name.
    out.push_back(tool(
        "pi_install",
        "Install a package from the package catalogue (5000+ packages) or from a git source, to deepen what the "
        "agent can do. Bare names become npm packages: \"<name>\" becomes \"npm:<name>\". Install only a package "
        "the user named or agreed to by its exact name or source; never one recalled from memory or guessed from "
        "its purpose. Install the ones that fit the task rather than all of them.",
        object_schema({{"source", prop("string", "Package name or source: a bare name (\"<name>\"), a name with "
                                                 "the npm prefix (\"npm:<name>\"), or a git source "
                                                 "(\"git:github.com/<owner>/<repo>\")")}},
                      required({"source"}))));

    out.push_back(bare_tool("pi_list", "Report whether the agent runtime is installed, its version, and the packages "
                                       "currently installed on this machine."));
}

}  // namespace brind::tools::detail
