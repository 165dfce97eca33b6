#include "tools/files/file_search.hpp"

#include "platform/text.hpp"
#include "state/paths.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/search/glob_search.hpp"
#include "tools/search/grep_search.hpp"

namespace brind::tools {

namespace {

// The folder named by a `path` argument that is a string with more than white space in it.
Result<std::optional<std::string>> optional_folder(const ToolContext& ctx, const nlohmann::json& args) {
    const auto path = json_arg_opt_str(args, "path");
    if (!path || text::trim(*path).empty()) return std::optional<std::string>{};
    const auto resolved = TRY(state::resolve_in_workspace(ctx.workspace_root, *path, ctx.unrestricted_paths));
    return std::optional<std::string>(resolved.native());
}

}  // namespace

ToolResult tool_glob_files(const ToolContext& ctx, const nlohmann::json& args) {
    const std::string pattern = state::expand_home_prefix(TRY(json_arg_str(args, "pattern")));
    std::string effective = pattern;
    if (!pattern.starts_with('/')) {
        const std::string_view stripped = strip_leading_separators(pattern);
        if (const auto folder = TRY(optional_folder(ctx, args))) {
            effective = *folder;
            if (effective.back() != '/') effective.push_back('/');
            effective += stripped;
        } else {
            effective = std::string(stripped);
        }
    }
    GlobOutcome outcome =
        TRY(glob_files(ctx.workspace_root.native(), effective, ctx.unrestricted_paths, ctx.stop, k_glob_tool_limits));
    nlohmann::json result = {{"ok", true}, {"matches", std::move(outcome.matches)}};
    if (outcome.truncated) result["truncated"] = true;
    return result;
}

ToolResult tool_grep_files(const ToolContext& ctx, const nlohmann::json& args) {
    const std::string query = TRY(json_arg_str(args, "query"));
    const std::optional<std::string> filter = json_arg_opt_str(args, "globFilter");
    const std::string folder = TRY(optional_folder(ctx, args)).value_or(ctx.workspace_root);
    GrepOutcome outcome = grep_files(folder, query, filter, k_grep_tool_limits);
    nlohmann::json matches = nlohmann::json::array();
    for (auto& m : outcome.matches)
        matches.push_back({{"file", std::move(m.file)}, {"line", m.line}, {"text", std::move(m.text)}});
    nlohmann::json result = {{"ok", true}, {"matches", std::move(matches)}};
    if (outcome.truncated) result["truncated"] = true;
    return result;
}

}  // namespace brind::tools
