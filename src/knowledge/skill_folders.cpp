#include "knowledge/skill_folders.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "knowledge/builtin_catalogue.hpp"
#include "knowledge/stores.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_listed_files = 40;
constexpr std::size_t k_description_chars = 1024;
constexpr std::size_t k_skill_instruction_chars = 60000;
constexpr std::string_view k_bom = "\xEF\xBB\xBF";

std::vector<std::string_view> lines_without_cr(std::string_view s) {
    std::vector<std::string_view> out = text::split(s, "\n");
    for (auto& line : out)
        if (line.ends_with('\r')) line.remove_suffix(1);
    return out;
}

std::string_view strip_char(std::string_view s, char c) {
    while (s.starts_with(c)) s.remove_prefix(1);
    while (s.ends_with(c)) s.remove_suffix(1);
    return s;
}

std::string front_matter_value(std::string_view raw) {
    std::string_view v = text::trim(raw);
    v = strip_char(v, '"');
    v = strip_char(v, '\'');
    return std::string(text::trim(v));
}

std::string relative_text(const fs::path& p) {
    std::string s = text::lossy_utf8(p.generic_string());
    std::ranges::replace(s, '\\', '/');
    return s;
}

std::vector<std::string> skill_files(const fs::path& folder) {
    std::vector<std::string> out;
    std::vector<std::pair<fs::path, int>> stack{{folder, 0}};
    while (!stack.empty()) {
        auto [dir, depth] = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path& entry = it->path();
            const std::string name = entry.filename().string();
            if (name == ".off" || (depth == 0 && name == "SKILL.md")) continue;
            std::error_code type_ec;
            const bool is_dir = fs::is_directory(fs::status(entry, type_ec));
            if (is_dir && !type_ec) {
                if (depth < 2) stack.push_back({entry, depth + 1});
                continue;
            }
            out.push_back(relative_text(entry.lexically_relative(folder)));
        }
    }
    std::ranges::sort(out);
    if (out.size() > k_listed_files) out.resize(k_listed_files);
    return out;
}

std::optional<std::set<std::string>> read_off_list(std::string_view text) {
    auto parsed = brind::json::parse_strict(text);
    if (!parsed) return std::nullopt;
    auto names = brind::json::read_string_list(*parsed);
    if (!names) return std::nullopt;
    return std::set<std::string>(names->begin(), names->end());
}

}  // namespace

nlohmann::ordered_json skill_info_json(const SkillInfo& skill, bool with_instructions) {
    nlohmann::ordered_json out;
    out["name"] = skill.name;
    out["description"] = skill.description;
    out["scope"] = skill.scope;
    out["enabled"] = skill.enabled;
    out["path"] = skill.path ? nlohmann::ordered_json(*skill.path) : nlohmann::ordered_json(nullptr);
    out["files"] = skill.files;
    if (with_instructions) out["instructions"] = skill.instructions;
    return out;
}

FrontMatter parse_skill_front_matter(std::string_view raw) {
    std::string_view s = raw;
    while (s.starts_with(k_bom)) s.remove_prefix(k_bom.size());
    FrontMatter out;
    const auto lines = lines_without_cr(s);
    if (lines.empty() || text::trim(lines[0]) != "---") {
        out.instructions = std::string(text::trim(s));
        return out;
    }
    std::optional<std::size_t> close;
    FrontMatter found;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (text::trim(lines[i]) == "---") {
            close = i;
            break;
        }
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = text::trim(lines[i].substr(0, colon));
        if (key == "name") found.name = front_matter_value(lines[i].substr(colon + 1));
        else if (key == "description") found.description = front_matter_value(lines[i].substr(colon + 1));
    }
    if (!close) {
        out.instructions = std::string(text::trim(s));
        return out;
    }
    std::vector<std::string> body;
    for (std::size_t i = *close + 1; i < lines.size(); ++i) body.emplace_back(lines[i]);
    found.instructions = std::string(text::trim(text::join(body, "\n")));
    return found;
}

std::string format_skill_md(std::string_view name, std::string_view description, std::string_view instructions) {
    std::string one_line(description);
    std::ranges::replace(one_line, '\n', ' ');
    std::ranges::replace(one_line, '\r', ' ');
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(text::trim(one_line)) + "\n---\n\n" +
           std::string(text::trim(instructions)) + "\n";
}

std::mutex& skills_write_lock() {
    static auto* lock = new std::mutex;  // never destroyed: detached imports may outlive main
    return *lock;
}

Result<fs::path> skill_scope_dir(std::string_view scope, const DataFolder& data, const ProjectFolder& project) {
    if (scope == k_scope_project) {
        if (!project || project->empty()) return fail("open a project to keep a skill with it");
        return *project / ".brindlemarsh" / "skills";
    }
    if (scope == k_scope_personal) {
        if (!data || data->empty()) return fail("the skills folder is not ready yet");
        return *data / "skills";
    }
    return fail("skills cannot be written to \"" + std::string(scope) + "\"");
}

std::optional<SkillInfo> load_skill_folder(const fs::path& folder, std::string_view scope) {
    auto bytes = files::read_file(folder / "SKILL.md");
    if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
    FrontMatter parsed = parse_skill_front_matter(*bytes);
    SkillInfo info;
    info.name = parsed.name && text::is_valid_slug_name(*parsed.name) ? *parsed.name
                                                                     : text::lossy_utf8(folder.filename().string());
    info.description = parsed.description.value_or("");
    info.scope = std::string(scope);
    std::error_code ec;
    const auto off = fs::status(folder / ".off", ec);
    info.enabled = static_cast<bool>(ec) || off.type() == fs::file_type::not_found;
    info.path = files::path_text(folder);
    info.files = skill_files(folder);
    info.instructions = std::move(parsed.instructions);
    return info;
}

std::vector<SkillInfo> scan_skills_folder(const fs::path& folder, std::string_view scope) {
    std::vector<SkillInfo> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!fs::is_directory(fs::status(it->path(), type_ec)) || type_ec) continue;
        if (auto skill = load_skill_folder(it->path(), scope)) out.push_back(std::move(*skill));
    }
    std::ranges::sort(out, {}, &SkillInfo::name);
    return out;
}

std::optional<fs::path> builtin_skill_switches_path(const DataFolder& data) {
    if (!data || data->empty()) return std::nullopt;
    return *data / "skills-builtin-off.json";
}

std::set<std::string> load_builtin_skill_switches(const DataFolder& data) {
    const auto path = builtin_skill_switches_path(data);
    if (!path) return {};
    auto bytes = files::read_file(*path);
    if (!bytes) return {};
    return read_off_list(*bytes).value_or(std::set<std::string>{});
}

std::vector<SkillInfo> collect_skill_entries(const DataFolder& data, const ProjectFolder& project) {
    std::vector<SkillInfo> out;
    std::set<std::string> taken;
    auto take = [&](std::vector<SkillInfo> group) {
        for (auto& skill : group)
            if (taken.insert(skill.name).second) out.push_back(std::move(skill));
    };
    if (project && !project->empty()) take(scan_skills_folder(*project / ".brindlemarsh" / "skills", k_scope_project));
    if (data && !data->empty()) take(scan_skills_folder(*data / "skills", k_scope_personal));
    take(builtin_skills(data));
    return out;
}

std::optional<SkillInfo> find_skill_entry(const DataFolder& data, const ProjectFolder& project, std::string_view name) {
    for (auto& skill : collect_skill_entries(data, project))
        if (skill.name == name) return std::move(skill);
    return std::nullopt;
}

std::vector<SkillInfo> list_skill_entries(const DataFolder& data, const ProjectFolder& project) {
    std::vector<SkillInfo> out = collect_skill_entries(data, project);
    for (auto& skill : out) skill.instructions.clear();
    return out;
}

Result<SkillInfo> write_user_skill(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                   std::string_view raw_name, std::string_view raw_description,
                                   std::string_view instructions) {
    const std::string_view name = text::trim(raw_name);
    if (!text::is_valid_slug_name(name))
        return fail("a skill name uses lowercase letters, digits and hyphens (e.g. \"landing-page\"), up to 64 characters");
    const std::string_view description = text::trim(raw_description);
    if (description.empty()) return fail("a skill needs a one-line description of when to use it");
    if (text::char_count(description) > k_description_chars) return fail("keep the description under 1024 characters");
    if (text::trim(instructions).empty()) return fail("a skill needs instructions");
    if (text::char_count(instructions) > k_skill_instruction_chars)
        return fail("the instructions are too long (limit 60000 characters)");
    std::lock_guard lock(skills_write_lock());
    const fs::path scope_dir = TRY(skill_scope_dir(scope, data, project));
    const fs::path folder = scope_dir / std::string(name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(Error("create " + files::path_text(folder), Error(os_error_text(ec.value()))));
    TRY(files::write_file_atomically(folder / "SKILL.md", format_skill_md(name, description, instructions)));
    auto loaded = load_skill_folder(folder, scope);
    if (!loaded) return fail("the skill was written but could not be read back");
    loaded->instructions.clear();
    return std::move(*loaded);
}

Result<void> skills_delete(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                           std::string_view name) {
    if (!text::is_valid_slug_name(name)) return fail("invalid skill name");
    std::lock_guard lock(skills_write_lock());
    const fs::path folder = TRY(skill_scope_dir(scope, data, project)) / std::string(name);
    std::error_code ec;
    if (!fs::exists(fs::status(folder / "SKILL.md", ec))) return {};
    fs::remove_all(folder, ec);
    if (ec) return fail("remove " + files::path_text(folder));
    return {};
}

Result<void> skills_set_enabled(const DataFolder& data, const ProjectFolder& project, std::string_view scope,
                                std::string_view name, bool on) {
    if (!text::is_valid_slug_name(name)) return fail("invalid skill name");
    std::lock_guard lock(skills_write_lock());
    if (scope == k_scope_builtin) {
        const auto path = builtin_skill_switches_path(data);
        if (!path) return fail("the skills folder is not ready yet");
        const StoreText stored = read_store_text(*path);
        std::set<std::string> off = load_builtin_skill_switches(data);
        if (on) off.erase(std::string(name));
        else off.insert(std::string(name));
        if (stored.damaged || (stored.text && !read_off_list(*stored.text))) keep_damaged_aside(*path);
        std::string listed = "[";
        for (const auto& n : off) {
            if (listed.size() > 1) listed += ',';
            listed += nlohmann::json(n).dump();
        }
        listed += "]";
        if (auto written = files::write_file_atomically(*path, listed); !written) return fail(written.error().long_form());
        return {};
    }
    const fs::path folder = TRY(skill_scope_dir(scope, data, project)) / std::string(name);
    std::error_code ec;
    if (!fs::exists(fs::status(folder / "SKILL.md", ec))) return fail("no such skill");
    if (on) {
        fs::remove(folder / ".off", ec);
        return {};
    }
    if (auto written = files::write_file_plain(folder / ".off", ""); !written) return fail(written.error().long_form());
    return {};
}

}  // namespace brind::knowledge
