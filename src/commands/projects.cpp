#include "commands/projects.hpp"

#include "commands/commands_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/project_names.hpp"
#include "commands/project_rename.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/project_prefs.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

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

template <>
struct RecordReader<state::ProjectPrefs> {
    static Result<state::ProjectPrefs> read(const nlohmann::json& value) { return state::read_project_prefs(value); }
};

bool is_known_project(const state::AppState& state, const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return false;
    const auto same = [&](const fs::path& other) {
        std::error_code ignored;
        return !other.empty() && fs::equivalent(folder, other, ignored);
    };
    if (auto open = state.project->path(); open && same(*open)) return true;
    const state::Settings s = state.settings->snapshot();
    for (const auto* list : {&s.recent_projects, &s.pinned_projects})
        if (std::any_of(list->begin(), list->end(), [&](const std::string& known) { return same(fs::path(known)); }))
            return true;
    return false;
}

namespace {

using Value = nlohmann::ordered_json;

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

struct PathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &PathArgs::path)};
};
struct PinProjectArgs {
    std::string path;
    bool pinned = false;
    static constexpr auto fields = std::tuple{field("path", &PinProjectArgs::path),
                                              field("pinned", &PinProjectArgs::pinned)};
};
struct SetProjectPrefsArgs {
    std::string path;
    state::ProjectPrefs prefs;
    static constexpr auto fields = std::tuple{field("path", &SetProjectPrefsArgs::path),
                                              field("prefs", &SetProjectPrefsArgs::prefs)};
};
struct PathNameArgs {
    std::string path;
    std::string name;
    static constexpr auto fields = std::tuple{field("path", &PathNameArgs::path), field("name", &PathNameArgs::name)};
};
struct RelocateProjectArgs {
    std::string from;
    std::string to;
    static constexpr auto fields = std::tuple{field("from", &RelocateProjectArgs::from),
                                              field("to", &RelocateProjectArgs::to)};
};
struct CheckProjectNameArgs {
    std::optional<std::string> parent;
    std::string name;
    static constexpr auto fields = std::tuple{field("parent", &CheckProjectNameArgs::parent),
                                              field("name", &CheckProjectNameArgs::name)};
};
struct SetAskWaitArgs {
    std::uint32_t minutes = 0;
    static constexpr auto fields = std::tuple{field("minutes", &SetAskWaitArgs::minutes)};
};
struct SetSwarmWorkersArgs {
    std::uint32_t workers = 0;
    std::optional<bool> automatic;
    static constexpr auto fields = std::tuple{field("workers", &SetSwarmWorkersArgs::workers),
                                              field("auto", &SetSwarmWorkersArgs::automatic)};
};
struct OnArgs {
    bool on = false;
    static constexpr auto fields = std::tuple{field("on", &OnArgs::on)};
};

// Projects and the recent list.
void add_project_commands(Dispatcher::Registrar& r) {
    r.add<PathArgs>("open_project", [](const CommandContext& ctx, const PathArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return text_or(open_project(*s.state, s.data_dir, a.path));
    });
    r.add<NoArgs>("current_project", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return text_or_null(current_project(*TRY(app_state(ctx))));
    });
    r.add<NoArgs>("close_project", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return null_or(close_project(*s.state, s.data_dir));
    });
    r.add<NoArgs>("project_list", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return project_list_json(build_project_list(*TRY(app_state(ctx))));
    });
    r.add<NoArgs>("projects_home", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return text_or(projects_home(*TRY(app_state(ctx))));
    });
    r.add<PinProjectArgs>("pin_project", [](const CommandContext& ctx, const PinProjectArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return list_or(pin_project(*s.state, s.data_dir, a.path, a.pinned));
    });
    r.add<PathArgs>("remove_recent_project", [](const CommandContext& ctx, const PathArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return list_or(remove_recent_project(*s.state, s.data_dir, a.path));
    });
    r.add<SetProjectPrefsArgs>("set_project_prefs",
                               [](const CommandContext& ctx, const SetProjectPrefsArgs& a) -> Result<Value> {
                                   return list_or(set_project_prefs(*TRY(app_state(ctx)), a.path, a.prefs));
                               });
    r.add<PathArgs>("project_safety_hints", [](const CommandContext&, const PathArgs& a) -> Result<Value> {
        return state::safety_hints_json(state::project_safety_hints(a.path));
    });
}

// Display names, folder renames and relocation.
void add_rename_commands(Dispatcher::Registrar& r) {
    r.add<PathNameArgs>("rename_project", [](const CommandContext& ctx, const PathNameArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return list_or(rename_project(*s.state, s.data_dir, a.path, a.name));
    });
    r.add<PathNameArgs>("rename_project_folder", [](const CommandContext& ctx, const PathNameArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return text_or(rename_project_folder(*s.state, s.data_dir, a.path, a.name));
    });
    r.add<RelocateProjectArgs>("relocate_project",
                               [](const CommandContext& ctx, const RelocateProjectArgs& a) -> Result<Value> {
                                   const auto s = TRY(stored_state(ctx));
                                   return text_or(relocate_project(*s.state, s.data_dir, a.from, a.to));
                               });
}

// Names and small preferences.
void add_name_and_preference_commands(Dispatcher::Registrar& r) {
    r.add<CheckProjectNameArgs>("check_project_name",
                                [](const CommandContext&, const CheckProjectNameArgs& a) -> Result<Value> {
                                    auto problem = check_project_name(
                                        a.parent ? std::optional<std::string_view>(*a.parent) : std::nullopt, a.name);
                                    return text_or_null(problem);
                                });
    r.add<NoArgs>("control_prompt_seen", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return null_or(control_prompt_seen(*s.state, s.data_dir));
    });
    r.add<SetAskWaitArgs>("set_ask_wait", [](const CommandContext& ctx, const SetAskWaitArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return null_or(set_ask_wait(*s.state, s.data_dir, a.minutes));
    });
    r.add<SetSwarmWorkersArgs>("set_swarm_workers",
                               [](const CommandContext& ctx, const SetSwarmWorkersArgs& a) -> Result<Value> {
                                   const auto s = TRY(stored_state(ctx));
                                   return null_or(set_swarm_workers(*s.state, s.data_dir, a.workers, a.automatic));
                               });
    r.add<OnArgs>("set_prompt_suggestions", [](const CommandContext& ctx, const OnArgs& a) -> Result<Value> {
        const auto s = TRY(stored_state(ctx));
        return null_or(set_prompt_suggestions(*s.state, s.data_dir, a.on));
    });
}

}  // namespace

void register_project_handlers(Dispatcher& d) {
    auto r = d.registrar(k_module);
    add_project_commands(r);
    add_rename_commands(r);
    add_name_and_preference_commands(r);
}

}  // namespace brind::commands
