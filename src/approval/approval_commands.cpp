#include "approval/approval_commands.hpp"

#include "approval/clickable_paths.hpp"
#include "commands/dispatcher.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_module = "approval";
constexpr std::string_view k_no_window_text = "local files cannot be shown without a window";

struct ClickedPathArgs {
    std::string path;
    std::optional<std::string> project;
    static constexpr auto fields =
        std::tuple{field("path", &ClickedPathArgs::path), field("project", &ClickedPathArgs::project)};
};
struct RevealPathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &RevealPathArgs::path)};
};

fs::path workspace_folder(const state::AppState& state) {
    return state::workspace_dir(state.settings->snapshot().workspace_dir);
}

Result<std::optional<fs::path>> resolve_clicked(const CommandContext& ctx, const ClickedPathArgs& a) {
    auto state = TRY(commands::app_state(ctx));
    return resolve_against_any(a.path, link_base_folders(a.project, state->project->path(), workspace_folder(*state)));
}

bool is_folder(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<Value> show_image(const CommandContext& ctx, const ClickedPathArgs& a) {
    auto state = TRY(commands::app_state(ctx));
    // Pictures are looked for in the given project or the workspace, never the open project.
    std::string_view project = a.project ? text::trim(*a.project) : std::string_view();
    fs::path base = project.empty() ? workspace_folder(*state) : fs::path(project);
    if (!ctx.services().file_scope) return fail(std::string(k_no_window_text));
    fs::path allowed = TRY(allow_shown_image(*ctx.services().file_scope, a.path, base));
    return Value(state::path_display_text(allowed));
}

Result<Value> show_path_in_folder(const CommandContext& ctx, const ClickedPathArgs& a) {
    auto hit = TRY(resolve_clicked(ctx, a));
    if (!hit) return fail(std::string(k_not_found_text));
    TRY(open_containing_folder(*hit));
    return Value(nullptr);
}

Result<Value> path_target(const CommandContext& ctx, const ClickedPathArgs& a) {
    auto hit = TRY(resolve_clicked(ctx, a));
    if (!hit) return Value(nullptr);
    Value out;
    out["path"] = state::path_display_text(*hit);
    out["isDir"] = is_folder(*hit);
    return out;
}

Result<Value> reveal_path(const CommandContext&, const RevealPathArgs& a) {
    fs::path path(std::string(text::trim(a.path)));
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return fail(std::string(k_folder_gone_text));
    TRY(open_containing_folder(path));
    return Value(nullptr);
}

}  // namespace

void register_approval_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    r.add<ClickedPathArgs>("show_image", show_image);
    r.add<ClickedPathArgs>("show_path_in_folder", show_path_in_folder);
    r.add<ClickedPathArgs>("path_target", path_target);
    r.add<RevealPathArgs>("reveal_path", reveal_path);
}

}  // namespace brind::approval
