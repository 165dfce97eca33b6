#pragma once
// What the command, skill and delegation-agent arms reach in modules above the tools: the
// built-in skill files and the skill opener (knowledge), background jobs (jobs) and the
// delegation agent. Set-up fills these; an empty member means that module is not in this
// build and its tools answer so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// One file that comes with a built-in skill besides its instructions.
struct BuiltinSkillFile {
    std::string skill;  // "motion-video"
    std::string path;   // relative to the skill folder, "/" separators: "assets/render-video.mjs"
    std::string text;
};
using BuiltinSkillFiles = std::shared_ptr<const std::vector<BuiltinSkillFile>>;

struct SkillLibrary {
    // In their fixed order; null counts as no files.
    BuiltinSkillFiles files;
    // Opens a skill or one of its files: {name, file, text} or {name, file, saved}; the
    // workspace root is the project folder. Raising `stop` ends a download of a kit file.
    std::function<Result<nlohmann::json>(const nlohmann::json& args, const std::string& root,
                                         const runtime::CancelToken& stop)>
        open;
};

struct BackgroundJobs {
    // Starts `command` in the workspace root; the result's `output` is what it printed while
    // the call waited.
    std::function<Result<nlohmann::json>(const ToolContext& ctx, std::string_view command,
                                         std::optional<std::string> wait_for,
                                         std::optional<std::uint64_t> wait_seconds)>
        spawn;
    std::function<Result<nlohmann::json>(std::string_view id, std::optional<std::string> wait_for,
                                         std::optional<std::uint64_t> wait_seconds,
                                         const runtime::CancelToken& stop)>
        read_output;
    std::function<Result<nlohmann::json>(std::string_view id)> stop;
};

struct DelegationRun {
    std::string output;
    int exit_code = 0;
    bool success = false;
};

struct DelegationPackage {
    std::string source;
    std::string name;
    std::optional<std::string> path;
    bool filtered = false;
};

struct DelegationStatus {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> binary;
    std::vector<DelegationPackage> packages;
    std::optional<std::string> error;
};

struct DelegationAgent {
    std::function<Result<DelegationRun>(const ToolContext& ctx, std::string_view prompt,
                                        std::optional<std::string> model)>
        run;
    std::function<Result<DelegationStatus>(const std::string& root)> status;
    // The installer's output text.
    std::function<Result<std::string>(std::string_view source, const std::string& root)> install;
};

}  // namespace brind::tools
