#include "state/settings.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/model_tables.hpp"
#include "state/paths.hpp"
#include "state/providers.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t k_current_settings_version = 4;

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string_view t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::string clean_folder(std::string_view s) {
    return std::string(text::trim(without_verbatim_prefix(s)));
}

// Cleaned, non-empty, first occurrence kept.
std::vector<std::string> clean_folder_list(const std::vector<std::string>& in) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& e : in) {
        std::string c = clean_folder(e);
        if (c.empty() || !seen.insert(c).second) continue;
        out.push_back(std::move(c));
    }
    return out;
}

bool is_kept_agent_mode(std::string_view m) {
    static constexpr std::string_view kept[] = {"ask",   "plan",   "fast",   "build",
                                                "ultra", "motion", "agentic"};
    for (auto k : kept)
        if (m == k) return true;
    return false;
}

Result<std::map<std::string, std::string>> read_string_map(const nlohmann::json& v) {
    const nlohmann::json* obj = TRY(json::read_map(v));
    std::map<std::string, std::string> out;
    for (auto it = obj->begin(); it != obj->end(); ++it)
        out.emplace(it.key(), TRY(json::read_string(it.value())));
    return out;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json settings_json(const Settings& s) {
    nlohmann::ordered_json names = nlohmann::ordered_json::object();
    for (const auto& [k, v] : s.project_names) names[k] = v;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["provider"] = s.provider;
    o["model"] = s.model;
    o["baseUrl"] = optional_text(s.base_url);
    o["maxIterations"] = s.max_iterations;
    o["swarmWorkers"] = s.swarm_workers;
    o["swarmAuto"] = s.swarm_auto;
    o["theme"] = s.theme;
    o["recentProjects"] = s.recent_projects;
    o["permission"] = s.permission;
    o["approval"] = s.approval;
    o["projectNames"] = std::move(names);
    o["pinnedProjects"] = s.pinned_projects;
    o["projectsDir"] = optional_text(s.projects_dir);
    o["workspaceDir"] = optional_text(s.workspace_dir);
    o["lastProject"] = optional_text(s.last_project);
    o["settingsVersion"] = s.settings_version;
    o["agentMode"] = s.agent_mode;
    o["reasoningEffort"] = s.reasoning_effort;
    o["fastMode"] = s.fast_mode;
    o["fusion"] = s.fusion;
    o["keepRunningInTray"] = s.keep_running_in_tray;
    o["fullControl"] = s.full_control;
    o["controlPrompted"] = s.control_prompted;
    o["askWaitMinutes"] = s.ask_wait_minutes;
    o["promptSuggestions"] = s.prompt_suggestions;
    o["diagrams"] = s.diagrams;
    o["replyLength"] = s.reply_length;
    return o;
}

// The settings of an earlier version brought to this one.
void migrate_settings(Settings& s) {
    // 1. Migration.
    if (s.settings_version < k_current_settings_version) {
        if (s.max_iterations == 25 || s.max_iterations == 100) s.max_iterations = 500;
        if (s.settings_version != 3) s.permission = "full";
        s.settings_version = k_current_settings_version;
    }
}

// The approval level and the limits of steps and helper agents within their bounds.
void normalize_limits(Settings& s) {
    // 2. Approval, derived from the permission when missing.
    if (text::trim(s.approval).empty())
        s.approval = normalize_permission(s.permission) == "full" ? "full" : "ask";
    s.approval = normalize_approval_level(s.approval);
    // 3. Step limit.
    if (s.max_iterations == 0) s.max_iterations = 1;
    if (s.max_iterations > 1000) s.max_iterations = 1000;
    // 4. Helper agents.
    if (s.swarm_auto)
        s.swarm_workers = 8;
    else if (s.swarm_workers == 1)
        s.swarm_workers = 2;
    else if (s.swarm_workers > 8)
        s.swarm_workers = 8;
}

// A known provider takes no base address; another one (not the gateway) loses it once the key
// store answers, and gives way to the gateway when the store holds no key for it.
void normalize_provider(Settings& s, const ProviderKeyLookup& lookup_key) {
    // 5. Provider and base address. A store that cannot be asked says nothing about the key,
    // so the user's choice stays as it is.
    if (is_known_provider(s.provider)) {
        s.base_url.reset();
    } else if (s.provider != k_gateway_provider) {
        auto key = lookup_key(s.provider);
        if (key) {
            if (!key->has_value()) {
                s.provider = std::string(k_gateway_provider);
                s.model = std::string(k_gateway_default_model);
            }
            s.base_url.reset();
        }
    }
}

// The permission, agent mode and effort as their known names, and fast mode where the model
// offers it.
void normalize_names(Settings& s) {
    // 6.-8. Names.
    s.permission = normalize_permission(s.permission);
    std::string mode = text::ascii_lower(text::trim(s.agent_mode));
    s.agent_mode = is_kept_agent_mode(mode) ? mode : "none";
    s.reasoning_effort = parse_effort_level(s.reasoning_effort);
    // 9. Fast mode, once the gateway has said which house models offer it.
    if (s.fast_mode && house_settings_loaded() && !supports_fast_mode(s.model) &&
        find_house_model(s.model))
        s.fast_mode = false;
}

// The folder texts trimmed and cleaned; the project names keyed by their clean folders.
void clean_folder_texts(Settings& s) {
    // 10.-15. Folder texts.
    s.workspace_dir = trimmed_or_none(s.workspace_dir);
    if (s.last_project) {
        std::string c = clean_folder(*s.last_project);
        s.last_project = c.empty() ? std::nullopt : std::optional<std::string>(std::move(c));
    }
    s.recent_projects = clean_folder_list(s.recent_projects);
    s.pinned_projects = clean_folder_list(s.pinned_projects);
    std::map<std::string, std::string> names;
    for (const auto& [k, v] : s.project_names) {  // byte order, so a later key wins
        std::string key = clean_folder(k);
        std::string_view value = text::trim(v);
        if (key.empty() || value.empty()) continue;
        names.insert_or_assign(std::move(key), std::string(value));
    }
    s.project_names = std::move(names);
    s.projects_dir = trimmed_or_none(s.projects_dir);
}

}  // namespace

Settings fresh_settings() { return Settings{}; }

Settings normalize_settings(Settings s) { return normalize_settings(std::move(s), lookup_provider_key); }

Settings normalize_settings(Settings s, const ProviderKeyLookup& lookup_key) {
    migrate_settings(s);
    normalize_limits(s);
    normalize_provider(s, lookup_key);
    normalize_names(s);
    clean_folder_texts(s);
    return s;
}

std::string settings_file_text(const Settings& s) { return json::to_pretty(settings_json(s)); }

std::string serialize_settings(const Settings& s) { return json::to_compact(settings_json(s)); }

Result<Settings> parse_settings_text(std::string_view text) {
    nlohmann::json doc = TRY(json::parse_strict(text));
    auto rec = TRY(json::RecordReader::open(doc, "Settings"));
    const Settings d;
    Settings s;
    s.provider = TRY(rec.or_default("provider", json::read_string, d.provider));
    s.model = TRY(rec.or_default("model", json::read_string, d.model));
    s.base_url = TRY(rec.optional("baseUrl", json::read_string));
    s.max_iterations = TRY(rec.or_default("maxIterations", json::read_u32, d.max_iterations));
    s.swarm_workers = TRY(rec.or_default("swarmWorkers", json::read_u32, d.swarm_workers));
    s.swarm_auto = TRY(rec.or_default("swarmAuto", json::read_bool, d.swarm_auto));
    s.theme = TRY(rec.or_default("theme", json::read_string, d.theme));
    s.recent_projects = TRY(rec.or_default("recentProjects", json::read_string_list, d.recent_projects));
    s.permission = TRY(rec.or_default("permission", json::read_string, d.permission));
    s.approval = TRY(rec.or_default("approval", json::read_string, std::string()));
    s.project_names = TRY(rec.or_default("projectNames", read_string_map, d.project_names));
    s.pinned_projects = TRY(rec.or_default("pinnedProjects", json::read_string_list, d.pinned_projects));
    s.projects_dir = TRY(rec.optional("projectsDir", json::read_string));
    s.workspace_dir = TRY(rec.optional("workspaceDir", json::read_string));
    s.last_project = TRY(rec.optional("lastProject", json::read_string));
    s.settings_version = TRY(rec.or_default("settingsVersion", json::read_u32, d.settings_version));
    s.agent_mode = TRY(rec.or_default("agentMode", json::read_string, d.agent_mode));
    s.reasoning_effort = TRY(rec.or_default("reasoningEffort", json::read_string, d.reasoning_effort));
    s.fast_mode = TRY(rec.or_default("fastMode", json::read_bool, d.fast_mode));
    s.fusion = TRY(rec.or_default("fusion", json::read_bool, d.fusion));
    s.keep_running_in_tray =
        TRY(rec.or_default("keepRunningInTray", json::read_bool, d.keep_running_in_tray));
    s.full_control = TRY(rec.or_default("fullControl", json::read_bool, d.full_control));
    s.control_prompted = TRY(rec.or_default("controlPrompted", json::read_bool, d.control_prompted));
    s.ask_wait_minutes = TRY(rec.or_default("askWaitMinutes", json::read_u32, d.ask_wait_minutes));
    s.prompt_suggestions =
        TRY(rec.or_default("promptSuggestions", json::read_bool, d.prompt_suggestions));
    s.diagrams = TRY(rec.or_default("diagrams", json::read_bool, d.diagrams));
    s.reply_length = TRY(rec.or_default("replyLength", json::read_string, d.reply_length));
    return s;
}

Result<fs::path> settings_file_path(const fs::path& data_dir) {
    if (data_dir.empty()) return fail("no app data dir");
    // The data folder holds the user's tokens and keys: it is the user's alone.
    TRY(files::make_private_folder(data_dir));
    return data_dir / "settings.json";
}

namespace {

Result<Settings> read_settings_file(const fs::path& path) {
    std::string text = TRY(files::read_file(path));
    if (!text::is_valid_utf8(text)) return fail("settings.json is not UTF-8");
    return parse_settings_text(text);
}

// Before a save: a settings.json that cannot be read is the user's, not ours to replace. It
// is kept aside first; when that fails too, the save is refused. Anything but a regular file
// is left to the writer, whose error then says why.
Result<void> keep_unreadable_settings_aside(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return {};
    if (read_settings_file(path)) return {};
    auto aside = keep_damaged_file_aside(path);
    if (!aside)
        return fail(std::move(aside).error().context(
            "settings.json cannot be read and could not be kept aside, so it was not written over. Move it out of "
            "the data folder or repair it, then try again"));
    return {};
}

}  // namespace

Settings load_settings_file(const fs::path& data_dir, std::optional<fs::path>* damaged_copy) {
    auto path = settings_file_path(data_dir);
    if (!path) return fresh_settings();

    std::error_code ec;
    bool present = fs::symlink_status(*path, ec).type() != fs::file_type::not_found && !ec;
    if (!present) return normalize_settings(fresh_settings());

    Result<Settings> parsed = read_settings_file(*path);
    if (!parsed) {
        // Never write defaults over the user's file: keep it aside first, or not at all.
        auto aside = keep_damaged_file_aside(*path);
        if (!aside) return normalize_settings(fresh_settings());
        if (damaged_copy) *damaged_copy = std::move(*aside);
        parsed = fresh_settings();
    }
    Settings s = normalize_settings(std::move(*parsed));
    // A failed write-back leaves the file as it was; the record is still good.
    (void)save_settings_file(data_dir, s);
    return s;
}

Result<void> save_settings_file(const fs::path& data_dir, const Settings& s) {
    fs::path path = TRY(settings_file_path(data_dir));
    TRY(keep_unreadable_settings_aside(path));
    return files::write_file_atomically(path, settings_file_text(s));
}

}  // namespace brind::state
