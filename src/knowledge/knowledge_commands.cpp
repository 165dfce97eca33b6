#include "knowledge/knowledge_commands.hpp"

#include <nlohmann/json.hpp>

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "commands/projects.hpp"
#include "state/app_state.hpp"
#include "knowledge/memory_prompt.hpp"
#include "knowledge/mods_store.hpp"
#include "knowledge/skill_folders.hpp"
#include "knowledge/stores.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

struct GetMemoryArgs {
    std::string scope;
    std::optional<std::string> path;
    static constexpr auto fields = std::tuple{field("scope", &GetMemoryArgs::scope), field("path", &GetMemoryArgs::path)};
};
struct SetMemoryArgs {
    std::string scope;
    std::optional<std::string> path;
    std::string text;
    std::optional<std::string> base;
    static constexpr auto fields = std::tuple{field("scope", &SetMemoryArgs::scope), field("path", &SetMemoryArgs::path),
                                              field("text", &SetMemoryArgs::text), field("base", &SetMemoryArgs::base)};
};
struct ProjectArgs {
    std::optional<std::string> project;
    static constexpr auto fields = std::tuple{field("project", &ProjectArgs::project)};
};
struct SkillGetArgs {
    std::optional<std::string> project;
    std::string name;
    static constexpr auto fields = std::tuple{field("project", &SkillGetArgs::project), field("name", &SkillGetArgs::name)};
};
struct SkillSaveArgs {
    std::optional<std::string> project;
    std::string scope, name, description, instructions;
    static constexpr auto fields =
        std::tuple{field("project", &SkillSaveArgs::project), field("scope", &SkillSaveArgs::scope),
                   field("name", &SkillSaveArgs::name), field("description", &SkillSaveArgs::description),
                   field("instructions", &SkillSaveArgs::instructions)};
};
struct SkillDeleteArgs {
    std::optional<std::string> project;
    std::string scope, name;
    static constexpr auto fields = std::tuple{field("project", &SkillDeleteArgs::project),
                                              field("scope", &SkillDeleteArgs::scope), field("name", &SkillDeleteArgs::name)};
};
struct SkillSwitchArgs {
    std::optional<std::string> project;
    std::string scope, name;
    bool on = false;
    static constexpr auto fields =
        std::tuple{field("project", &SkillSwitchArgs::project), field("scope", &SkillSwitchArgs::scope),
                   field("name", &SkillSwitchArgs::name), field("on", &SkillSwitchArgs::on)};
};
struct SkillImportArgs {
    std::optional<std::string> project;
    std::string scope, source;
    static constexpr auto fields = std::tuple{field("project", &SkillImportArgs::project),
                                              field("scope", &SkillImportArgs::scope),
                                              field("source", &SkillImportArgs::source)};
};
struct SaveModeArgs {
    CustomMode mode;
    static constexpr auto fields = std::tuple{field("mode", &SaveModeArgs::mode)};
};
struct DeleteModeArgs {
    std::string id;
    static constexpr auto fields = std::tuple{field("id", &DeleteModeArgs::id)};
};
struct SaveCommandArgs {
    std::optional<std::string> previous;
    CustomCommand command;
    static constexpr auto fields =
        std::tuple{field("previous", &SaveCommandArgs::previous), field("command", &SaveCommandArgs::command)};
};
struct DeleteCommandArgs {
    std::string name;
    static constexpr auto fields = std::tuple{field("name", &DeleteCommandArgs::name)};
};

const DataFolder& data_of(const CommandContext& ctx) { return ctx.services().data_dir; }

// The page names the project; a skill command works only in one the user has opened, so a
// fault in the page cannot read or write skills in any other folder.
Result<ProjectFolder> skill_project(const CommandContext& ctx, const std::optional<std::string>& project) {
    ProjectFolder folder = project_folder_of(project);
    if (!folder) return folder;
    const auto state = TRY(commands::app_state(ctx));
    if (!commands::is_known_project(*state, *folder))
        return fail("that folder is not a project opened here - open it as a project first");
    return folder;
}

// A project's memory is read and written only in a project opened here, as its skills are.
Result<void> check_memory_project(const CommandContext& ctx, std::string_view scope,
                                  const std::optional<std::string>& path) {
    const std::string s = text::ascii_lower(text::trim(scope));
    if (s == "project" || s.empty()) TRY(skill_project(ctx, path));
    return {};
}

Result<Value> done(Result<void> r) {
    if (!r) return std::unexpected(r.error());
    return Value(nullptr);
}

void register_memory_commands(commands::Dispatcher::Registrar& r) {
    r.add<GetMemoryArgs>("get_memory", [](const CommandContext& ctx, const GetMemoryArgs& a) -> Result<Value> {
        TRY(check_memory_project(ctx, a.scope, a.path));
        return get_memory(a.scope, a.path, data_of(ctx));
    });
    r.add<SetMemoryArgs>("set_memory", [](const CommandContext& ctx, const SetMemoryArgs& a) -> Result<Value> {
        TRY(check_memory_project(ctx, a.scope, a.path));
        return commands::settle_from_blocking_job(ctx, [a, data = data_of(ctx)]() -> Result<Value> {
            return Value(TRY(set_memory(a.scope, a.path, a.text, a.base, data)));
        });
    });
}

void register_skill_commands(commands::Dispatcher::Registrar& r, const SkillHosts& hosts) {
    r.add<ProjectArgs>("skills_list", [](const CommandContext& ctx, const ProjectArgs& a) -> Result<Value> {
        Value out = Value::array();
        for (const auto& skill : list_skill_entries(data_of(ctx), TRY(skill_project(ctx, a.project))))
            out.push_back(skill_info_json(skill));
        return out;
    });
    r.add<SkillGetArgs>("skills_get", [](const CommandContext& ctx, const SkillGetArgs& a) -> Result<Value> {
        auto skill = find_skill_entry(data_of(ctx), TRY(skill_project(ctx, a.project)), a.name);
        if (!skill) return fail("no skill named " + a.name);
        return skill_info_json(*skill, true);
    });
    r.add<SkillSaveArgs>("skills_save", [](const CommandContext& ctx, const SkillSaveArgs& a) -> Result<Value> {
        return skill_info_json(
            TRY(write_user_skill(data_of(ctx), TRY(skill_project(ctx, a.project)), a.scope, a.name, a.description, a.instructions)));
    });
    r.add<SkillDeleteArgs>("skills_delete", [](const CommandContext& ctx, const SkillDeleteArgs& a) -> Result<Value> {
        return done(skills_delete(data_of(ctx), TRY(skill_project(ctx, a.project)), a.scope, a.name));
    });
    r.add<SkillSwitchArgs>("skills_set_enabled", [](const CommandContext& ctx, const SkillSwitchArgs& a) -> Result<Value> {
        return done(skills_set_enabled(data_of(ctx), TRY(skill_project(ctx, a.project)), a.scope, a.name, a.on));
    });
    // A link waits for its download: on the blocking pool.
    r.add<SkillImportArgs>("skills_import", [hosts](const CommandContext& ctx, const SkillImportArgs& a) {
        auto project = skill_project(ctx, a.project);
        return commands::settle_from_blocking_job(ctx, [a, hosts, project, data = data_of(ctx)]() -> Result<Value> {
            if (!project) return std::unexpected(project.error());
            return skill_info_json(TRY(skills_import(data, *project, a.scope, a.source, hosts)));
        });
    });
}

void register_mods_commands(commands::Dispatcher::Registrar& r) {
    r.add<commands::NoArgs>("mods_get", [](const CommandContext& ctx, const commands::NoArgs&) -> Result<Value> {
        return mods_json(load_mods(data_of(ctx)));
    });
    r.add<SaveModeArgs>("mods_save_mode", [](const CommandContext& ctx, const SaveModeArgs& a) -> Result<Value> {
        return mode_json(TRY(mods_save_mode(data_of(ctx), a.mode)));
    });
    r.add<DeleteModeArgs>("mods_delete_mode", [](const CommandContext& ctx, const DeleteModeArgs& a) {
        return done(mods_delete_mode(data_of(ctx), a.id));
    });
    r.add<SaveCommandArgs>("mods_save_command", [](const CommandContext& ctx, const SaveCommandArgs& a) -> Result<Value> {
        return command_json(TRY(mods_save_command(data_of(ctx), a.previous, a.command)));
    });
    r.add<DeleteCommandArgs>("mods_delete_command", [](const CommandContext& ctx, const DeleteCommandArgs& a) {
        return done(mods_delete_command(data_of(ctx), a.name));
    });
}

}  // namespace

void register_knowledge_commands(commands::Dispatcher& dispatcher, SkillHosts hosts) {
    auto r = dispatcher.registrar("knowledge");
    register_memory_commands(r);
    register_skill_commands(r, hosts);
    register_mods_commands(r);
    register_brain_commands(r);
}

}  // namespace brind::knowledge
