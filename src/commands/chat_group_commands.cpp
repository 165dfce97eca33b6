#include "commands/chat_group_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/thread_commands.hpp"
#include "docs/attachments.hpp"
#include "threads/chat_groups.hpp"
#include "threads/file_preview.hpp"
#include "threads/flags.hpp"
#include "threads/group_files.hpp"
#include "threads/thread_keys.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {
namespace fs = std::filesystem;

namespace {

using Value = nlohmann::ordered_json;

struct SetThreadFlagsArgs {
    std::optional<std::string> project;
    std::string id;
    std::optional<bool> pinned;
    std::optional<bool> archived;
    std::optional<std::string> group;
    std::optional<std::string> side;
    static constexpr auto fields = std::tuple{
        field("project", &SetThreadFlagsArgs::project), field("id", &SetThreadFlagsArgs::id),
        field("pinned", &SetThreadFlagsArgs::pinned),   field("archived", &SetThreadFlagsArgs::archived),
        field("group", &SetThreadFlagsArgs::group),     field("side", &SetThreadFlagsArgs::side)};
};
struct PreviewArgs {
    std::string path;
    std::optional<std::string> folder;
    static constexpr auto fields = std::tuple{field("path", &PreviewArgs::path), field("folder", &PreviewArgs::folder)};
};
struct SetGroupsArgs {
    std::vector<nlohmann::json> groups;
    static constexpr auto fields = std::tuple{field("groups", &SetGroupsArgs::groups)};
};
struct GroupArgs {
    std::string group;
    static constexpr auto fields = std::tuple{field("group", &GroupArgs::group)};
};
struct AddFilesArgs {
    std::string group;
    std::vector<std::string> paths;
    static constexpr auto fields = std::tuple{field("group", &AddFilesArgs::group), field("paths", &AddFilesArgs::paths)};
};
struct RemoveFileArgs {
    std::string group;
    std::string name;
    static constexpr auto fields = std::tuple{field("group", &RemoveFileArgs::group),
                                              field("name", &RemoveFileArgs::name)};
};

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

Result<Value> set_thread_flags(const CommandContext& ctx, const SetThreadFlagsArgs& a) {
    // The id is checked before the folder is resolved or created.
    if (!threads::is_valid_thread_id(a.id)) return fail("invalid thread id");
    const fs::path dir = TRY(threads_folder(ctx));
    const auto flags = TRY(threads::update_thread_flags(dir, view_of(a.project), a.id, a.pinned, a.archived,
                                                        view_of(a.group), view_of(a.side)));
    return threads::thread_flags_json(flags);
}

Result<Value> set_chat_groups(const CommandContext& ctx, const SetGroupsArgs& a) {
    std::vector<threads::ChatGroup> submitted;
    for (const auto& element : a.groups) {
        auto group = threads::read_chat_group(element);
        if (!group) return fail(invalid_args_error(*ctx.command, "groups", group.error()));
        submitted.push_back(std::move(*group));
    }
    const fs::path dir = TRY(threads_folder(ctx));
    return threads::chat_groups_value(TRY(threads::save_chat_groups(dir, std::move(submitted))));
}

Result<Value> add_chat_group_files(const CommandContext& ctx, const AddFilesArgs& a) {
    const auto& make_classifier = ctx.services().chat_path_classifier;
    if (!make_classifier) return fail(std::string(k_not_set_up_text));
    threads::GroupFileRules rules;
    rules.classify = make_classifier();  // one guard for the whole command
    rules.display_name = [](std::string_view path) { return docs::attachment_display_name(path); };
    rules.free_path = [](const fs::path& folder, std::string_view name) {
        return docs::unique_path_in_folder(folder, name);
    };
    const fs::path dir = TRY(threads_folder(ctx));
    const auto added = TRY(threads::add_chat_group_files(dir, a.group, a.paths, rules));
    Value out = Value::object();
    out["files"] = threads::chat_group_files_value(added.files);
    out["refused"] = added.refused;
    return out;
}

}  // namespace

void register_chat_group_handlers(Dispatcher& d) {
    auto r = d.registrar(k_threads_module);
    r.add<SetThreadFlagsArgs>("set_thread_flags", set_thread_flags);
    r.add<PreviewArgs>("read_file_preview", [](const CommandContext& ctx, const PreviewArgs& a) -> Result<Value> {
        return Value(TRY(threads::read_file_preview(*TRY(app_state(ctx)), a.path, view_of(a.folder))));
    });
    r.add<NoArgs>("chat_groups", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return threads::chat_groups_value(threads::load_chat_groups(TRY(threads_folder(ctx))));
    });
    r.add<SetGroupsArgs>("set_chat_groups", set_chat_groups);
    r.add<GroupArgs>("chat_group_files", [](const CommandContext& ctx, const GroupArgs& a) -> Result<Value> {
        const fs::path folder = TRY(threads::chat_group_files_dir(TRY(threads_folder(ctx)), a.group));
        return threads::chat_group_files_value(threads::list_chat_group_files(folder));
    });
    r.add<AddFilesArgs>("add_chat_group_files", add_chat_group_files);
    r.add<RemoveFileArgs>("remove_chat_group_file", [](const CommandContext& ctx, const RemoveFileArgs& a) -> Result<Value> {
        return threads::chat_group_files_value(
            TRY(threads::remove_chat_group_file(TRY(threads_folder(ctx)), a.group, a.name)));
    });
}

}  // namespace brind::commands
