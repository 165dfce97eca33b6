#include "tools/commands/skill_save.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tools/files/file_access.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string trimmed_str(const json& args, std::string_view key) {
    auto value = json_arg_opt_str(args, key);
    return value ? std::string(text::trim(*value)) : std::string();
}

bool ends_with_separator(std::string_view s) { return s.ends_with('/') || s.ends_with('\\'); }

std::string last_component(std::string_view path) {
    std::size_t at = path.find_last_of("/\\");
    std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
    return name.empty() ? std::string("file") : std::string(name);
}

constexpr std::string_view k_save_needs_file =
    "save needs file: name one of the skill's files to save, e.g. "
    R"({"name": "motion-video", "file": "assets/motion.js", "save": "video/"})";

Result<SavedSkillFile> already_saved(const json& opened) {
    if (opened.is_object() && !opened.contains("text")) {
        auto it = opened.find("saved");
        if (it != opened.end() && it->is_string()) {
            const std::string& at = it->get_ref<const std::string&>();
            return SavedSkillFile{json{{"saved", at}, {"note", "Already saved at this path."}}, fs::path(at)};
        }
    }
    return fail(std::string(k_save_needs_file));
}

Result<json> save_folder(const SkillLibrary& skills, const ToolContext& ctx, const std::string& name,
                         const std::string& folder, std::string save, const std::vector<std::string>& paths) {
    if (!ends_with_separator(save)) save += '/';
    json saved = json::array();
    for (const std::string& path : paths) {
        json opened = TRY(skills.open(json{{"name", name}, {"file", path}}, ctx.workspace_root, ctx.stop));
        SavedSkillFile one = TRY(save_skill_file(ctx, opened, save));
        checkpoint_written(ctx, one.written);
        auto it = one.reply.find("saved");
        saved.push_back(it == one.reply.end() ? json(nullptr) : *it);
    }
    return json{{"name", name},
                {"folder", folder},
                {"saved", std::move(saved)},
                {"note",
                 "Every file of that folder is saved into the project under its own name. Run them from there; "
                 "do not open or read them - the skill's text already says how each is used."}};
}

}  // namespace

std::vector<std::string> builtin_skill_folder_files(const BuiltinSkillFiles& files, std::string_view skill,
                                                    std::string_view folder) {
    std::string prefix(folder);
    for (char& c : prefix) {
        if (c == '\\') c = '/';
    }
    std::string_view p = prefix;
    while (p.starts_with("./")) p.remove_prefix(2);
    while (p.ends_with('/')) p.remove_suffix(1);
    std::vector<std::string> out;
    if (p.empty() || !files) return out;
    const std::string under = std::string(p) + "/";
    for (const BuiltinSkillFile& f : *files) {
        if (f.skill == skill && f.path.starts_with(under)) out.push_back(f.path);
    }
    return out;
}

Result<SavedSkillFile> save_skill_file(const ToolContext& ctx, const json& opened, std::string_view save) {
    if (!opened.is_object() || !opened.contains("text") || !opened["text"].is_string()) {
        if (opened.is_object() && opened.contains("text")) return fail(std::string(k_save_needs_file));
        return already_saved(opened);
    }
    const std::string& text = opened["text"].get_ref<const std::string&>();
    auto file_it = opened.find("file");
    const std::string file_name =
        file_it != opened.end() && file_it->is_string() ? file_it->get<std::string>() : std::string("file");
    fs::path resolved = TRY(resolve_tool_path(ctx, save));
    std::error_code ec;
    const bool into_folder = fs::is_directory(resolved, ec) || ends_with_separator(save);
    fs::path target = into_folder ? resolved / last_component(file_name) : resolved;
    TRY(checkpoint_before(ctx, target));
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(os_error("create " + path_text(target.parent_path()), ec.value()));
    }
    TRY_CTX(files::write_file_atomically(target, text), "write " + path_text(target));
    auto name_it = opened.find("name");
    json reply{{"name", name_it == opened.end() ? json(nullptr) : *name_it},
               {"file", file_name},
               {"saved", path_text(target)},
               {"bytes", text.size()},
               {"note", "Saved into the project. Run or load it from this path; its text is not repeated here."}};
    return SavedSkillFile{std::move(reply), std::move(target)};
}

Result<json> tool_use_skill(const SkillLibrary& skills, const ToolContext& ctx, const json& args) {
    if (!skills.open) return fail(not_in_this_build("use_skill"));
    const std::string save = trimmed_str(args, "save");
    if (save.empty()) return skills.open(args, ctx.workspace_root, ctx.stop);
    const std::string name = trimmed_str(args, "name");
    const std::string file = trimmed_str(args, "file");
    std::vector<std::string> paths = builtin_skill_folder_files(skills.files, name, file);
    if (!paths.empty()) return save_folder(skills, ctx, name, file, save, paths);
    json opened = TRY(skills.open(args, ctx.workspace_root, ctx.stop));
    SavedSkillFile one = TRY(save_skill_file(ctx, opened, save));
    checkpoint_written(ctx, one.written);
    return std::move(one.reply);
}

}  // namespace brind::tools
