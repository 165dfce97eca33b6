#include "commands/projects.hpp"

#include "commands/dispatcher.hpp"
#include "commands/project_names.hpp"
#include "commands/project_rename.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_verbatim_prefix = "\\\\?\\";

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

void remove_all(std::vector<std::string>& list, const std::string& item) {
    std::erase(list, item);
}

}  // namespace

nlohmann::ordered_json project_entry_json(const ProjectEntry& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = e.path;
    out["name"] = e.name;
    out["folder"] = e.folder;
    out["exists"] = e.exists;
    out["pinned"] = e.pinned;
    out["renamed"] = e.renamed;
    out["prefs"] = state::project_prefs_json(e.prefs);
    return out;
}

nlohmann::ordered_json project_list_json(const std::vector<ProjectEntry>& entries) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(project_entry_json(e));
    return out;
}

std::optional<std::string> folder_name_of(std::string_view folder) {
    // Components as the path walker sees them: empty pieces (repeated or trailing "/") and
    // "." are not components; the last one counts only when it is an ordinary name.
    std::string_view last;
    bool any = false;
    for (std::string_view piece : text::split(folder, "/")) {
        if (piece.empty() || piece == ".") continue;
        last = piece;
        any = true;
    }
    if (!any || last == "..") return std::nullopt;
    return text::lossy_utf8(last);
}

std::string resolve_project_name(const std::map<std::string, std::string>& project_names, std::string_view folder) {
    std::string_view key = folder;
    if (key.starts_with(k_verbatim_prefix)) key.remove_prefix(k_verbatim_prefix.size());
    key = text::trim(key);
    if (auto it = project_names.find(std::string(key)); it != project_names.end()) return it->second;
    if (auto name = folder_name_of(folder)) return *name;
    return text::lossy_utf8(folder);
}

fs::path projects_home_dir(const state::Settings& settings) {
    if (settings.projects_dir) return fs::path(*settings.projects_dir);
    return state::home_folder() / "Documents" / "Brindlemarsh";
}

void trim_recent_projects(std::vector<std::string>& recent, const std::vector<std::string>& pinned) {
    std::size_t unpinned = 0;
    std::erase_if(recent, [&](const std::string& entry) {
        if (contains(pinned, entry)) return false;
        return ++unpinned > k_recent_projects_limit;
    });
}

Result<void> set_current_project(state::AppState& state, const fs::path& data_dir, const std::string& folder) {
    TRY(state.settings->update(
        data_dir,
        [&](state::Settings& s) {
            remove_all(s.recent_projects, folder);
            s.recent_projects.insert(s.recent_projects.begin(), folder);
            trim_recent_projects(s.recent_projects, s.pinned_projects);
            s.last_project = folder;
        },
        state::NormaliseSettings::no));
    return {};
}

std::vector<ProjectEntry> build_project_list(const state::AppState& state) {
    const state::Settings s = state.settings->snapshot();
    std::vector<std::string> candidates = s.pinned_projects;
    for (const auto& r : s.recent_projects)
        if (!contains(candidates, r)) candidates.push_back(r);

    std::vector<ProjectEntry> out;
    out.reserve(candidates.size());
    for (auto& path : candidates) {
        ProjectEntry e;
        e.name = resolve_project_name(s.project_names, path);
        e.folder = folder_name_of(path).value_or(text::lossy_utf8(path));
        std::error_code ec;
        e.exists = !path.empty() && fs::is_directory(fs::path(path), ec);
        e.pinned = contains(s.pinned_projects, path);
        e.renamed = s.project_names.contains(path);
        e.prefs = state::project_prefs_for(path);
        e.path = std::move(path);
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::string> open_project(state::AppState& state, const fs::path& data_dir, std::string_view path) {
    const fs::path folder(std::string(text::trim(path)));
    std::error_code ec;
    if (folder.empty() || !fs::exists(folder, ec)) return fail("folder does not exist");
    fs::path canonical = fs::canonical(folder, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // A file would become a "project" no command can work in.
    if (!fs::is_directory(canonical, ec)) return fail("that is a file, not a folder");
    std::string text = state::path_display_text(canonical);
    state.project->set(canonical);
    TRY(set_current_project(state, data_dir, text));
    return text;
}

std::optional<std::string> current_project(const state::AppState& state) {
    auto folder = state.project->path();
    if (!folder) return std::nullopt;
    return text::lossy_utf8(folder->native());
}

Result<void> close_project(state::AppState& state, const fs::path& data_dir) {
    state.project->set(std::nullopt);
    TRY(state.settings->update(data_dir, [](state::Settings& s) { s.last_project.reset(); }));
    return {};
}

Result<std::string> projects_home(const state::AppState& state) {
    const fs::path home = projects_home_dir(state.settings->snapshot());
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec) return fail(os_error_text(ec.value()));
    return state::path_display_text(home);
}

Result<std::vector<ProjectEntry>> pin_project(state::AppState& state, const fs::path& data_dir,
                                              std::string_view path, bool pinned) {
    const std::string folder(text::trim(path));
    TRY(state.settings->update(data_dir, [&](state::Settings& s) {
        remove_all(s.pinned_projects, folder);
        if (pinned) {
            s.pinned_projects.insert(s.pinned_projects.begin(), folder);
            if (!contains(s.recent_projects, folder)) s.recent_projects.push_back(folder);
        }
        trim_recent_projects(s.recent_projects, s.pinned_projects);
    }));
    return build_project_list(state);
}

Result<std::vector<ProjectEntry>> remove_recent_project(state::AppState& state, const fs::path& data_dir,
                                                        std::string_view path) {
    const std::string folder(text::trim(path));
    TRY(state.settings->update(data_dir, [&](state::Settings& s) {
        remove_all(s.recent_projects, folder);
        remove_all(s.pinned_projects, folder);
        s.project_names.erase(folder);
        if (s.last_project == folder) s.last_project.reset();
    }));
    return build_project_list(state);
}

Result<std::vector<ProjectEntry>> set_project_prefs(const state::AppState& state, std::string_view path,
                                                    state::ProjectPrefs prefs) {
    TRY(state::store_project_prefs(path, std::move(prefs)));
    return build_project_list(state);
}

// --- handlers ---

namespace {

using Value = nlohmann::ordered_json;

std::string str(const Args& a, std::size_t i) { return a[i].get<std::string>(); }
std::optional<std::string> opt_str(const Args& a, std::size_t i) {
    if (a[i].is_null()) return std::nullopt;
    return a[i].get<std::string>();
}
std::optional<bool> opt_bool(const Args& a, std::size_t i) {
    if (a[i].is_null()) return std::nullopt;
    return a[i].get<bool>();
}

Value null_value() { return Value(nullptr); }
Result<Value> null_or(Result<void> r) {
    if (!r) return fail(std::move(r).error());
    return null_value();
}
Result<Value> list_or(Result<std::vector<ProjectEntry>> r) {
    if (!r) return fail(std::move(r).error());
    return project_list_json(*r);
}
Result<Value> text_or(Result<std::string> r) {
    if (!r) return fail(std::move(r).error());
    return Value(*r);
}
Value text_or_null(const std::optional<std::string>& t) { return t ? Value(*t) : null_value(); }

void set(Dispatcher& d, std::string_view name, Handler h) { d.set_handler(name, std::move(h)); }

}  // namespace

void register_project_handlers(Dispatcher& d) {
    using state::app_data_dir;
    using state::app_state;

    // Projects and the recent list.
    set(d, "open_project", [](const CommandContext&, const Args& a) -> Result<Value> {
        return text_or(open_project(app_state(), app_data_dir(), str(a, 0)));
    });
    set(d, "current_project", [](const CommandContext&, const Args&) -> Result<Value> {
        return text_or_null(current_project(app_state()));
    });
    set(d, "close_project", [](const CommandContext&, const Args&) -> Result<Value> {
        return null_or(close_project(app_state(), app_data_dir()));
    });
    set(d, "project_list", [](const CommandContext&, const Args&) -> Result<Value> {
        return project_list_json(build_project_list(app_state()));
    });
    set(d, "projects_home", [](const CommandContext&, const Args&) -> Result<Value> {
        return text_or(projects_home(app_state()));
    });
    set(d, "pin_project", [](const CommandContext&, const Args& a) -> Result<Value> {
        return list_or(pin_project(app_state(), app_data_dir(), str(a, 0), a[1].get<bool>()));
    });
    set(d, "remove_recent_project", [](const CommandContext&, const Args& a) -> Result<Value> {
        return list_or(remove_recent_project(app_state(), app_data_dir(), str(a, 0)));
    });
    set(d, "set_project_prefs", [](const CommandContext& ctx, const Args& a) -> Result<Value> {
        auto prefs = state::read_project_prefs(a[1]);
        if (!prefs) {
            const std::string_view name = ctx.command ? ctx.command->name : "set_project_prefs";
            return fail("invalid args `prefs` for command `" + std::string(name) + "`: " + prefs.error().message());
        }
        return list_or(set_project_prefs(app_state(), str(a, 0), std::move(*prefs)));
    });

    // Display names, folder renames and relocation.
    set(d, "rename_project", [](const CommandContext&, const Args& a) -> Result<Value> {
        return list_or(rename_project(app_state(), app_data_dir(), str(a, 0), str(a, 1)));
    });
    set(d, "rename_project_folder", [](const CommandContext&, const Args& a) -> Result<Value> {
        return text_or(rename_project_folder(app_state(), app_data_dir(), str(a, 0), str(a, 1)));
    });
    set(d, "relocate_project", [](const CommandContext&, const Args& a) -> Result<Value> {
        return text_or(relocate_project(app_state(), app_data_dir(), str(a, 0), str(a, 1)));
    });

    // Names and small preferences.
    set(d, "check_project_name", [](const CommandContext&, const Args& a) -> Result<Value> {
        auto parent = opt_str(a, 0);
        auto problem = check_project_name(parent ? std::optional<std::string_view>(*parent) : std::nullopt,
                                          str(a, 1));
        return text_or_null(problem);
    });
    set(d, "control_prompt_seen", [](const CommandContext&, const Args&) -> Result<Value> {
        return null_or(control_prompt_seen(app_state(), app_data_dir()));
    });
    set(d, "set_ask_wait", [](const CommandContext&, const Args& a) -> Result<Value> {
        return null_or(set_ask_wait(app_state(), app_data_dir(), a[0].get<std::uint32_t>()));
    });
    set(d, "set_swarm_workers", [](const CommandContext&, const Args& a) -> Result<Value> {
        return null_or(set_swarm_workers(app_state(), app_data_dir(), a[0].get<std::uint32_t>(), opt_bool(a, 1)));
    });
    set(d, "set_prompt_suggestions", [](const CommandContext&, const Args& a) -> Result<Value> {
        return null_or(set_prompt_suggestions(app_state(), app_data_dir(), a[0].get<bool>()));
    });
}

}  // namespace brind::commands
