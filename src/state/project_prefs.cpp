#include "state/project_prefs.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "state/path_key.hpp"
#include "state/test_command.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

struct PrefsTable {
    std::mutex mutex;
    std::map<std::string, ProjectPrefs> entries;  // by project key, byte order
    std::optional<fs::path> file;
    // Set when a bad file could not be kept aside: it must not be written over.
    std::optional<std::string> blocked;
};

PrefsTable& table() {
    static PrefsTable* t = new PrefsTable;  // immortal: detached threads may outlive main
    return *t;
}

std::string table_file_text(const std::map<std::string, ProjectPrefs>& entries) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, prefs] : entries) doc[key] = project_prefs_json(prefs);
    return json::to_pretty(doc);
}

Result<std::map<std::string, ProjectPrefs>> parse_table(std::string_view text) {
    auto doc = TRY(json::parse_strict(text));
    if (!doc.is_object()) return fail(json::invalid_type(doc, "a map"));
    std::map<std::string, ProjectPrefs> out;
    for (const auto& [key, value] : doc.items())
        out[key] = TRY_CTX(read_project_prefs(value), "entry " + key);
    return out;
}

std::string trimmed_string(std::string_view s) { return std::string(text::trim(s)); }

// The protected entries made absolute, canonical where they exist and unique by project key.
std::vector<std::string> normalize_protected(const fs::path& root, const std::vector<std::string>& given) {
    std::vector<std::string> out;
    std::vector<std::string> keys;
    for (const auto& raw : given) {
        std::string entry = trimmed_string(raw);
        if (entry.empty()) continue;
        fs::path joined = entry.starts_with('/') ? fs::path(entry) : root / entry;
        std::error_code ec;
        fs::path canonical = fs::canonical(joined, ec);
        std::string text_form = text::lossy_utf8((ec ? joined : canonical).native());
        if (text_form.starts_with("\\\\?\\")) text_form.erase(0, 4);
        std::string key = normalize_path_key(text_form);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        out.push_back(std::move(text_form));
    }
    return out;
}

bool is_real_directory(const fs::directory_entry& e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::directory && !ec;
}

bool is_suggested_name(const std::string& lower) {
    static const char* const k_names[] = {"db",      "data",    "prod",    "live",     "backup",
                                          "backups", "storage", "uploads", "database", "production"};
    return std::any_of(std::begin(k_names), std::end(k_names), [&](const char* n) { return lower == n; });
}

void scan_for_protected(const fs::path& folder, const std::string& relative, int depth,
                        std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        if (!is_real_directory(*it)) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        std::string lower = text::unicode_lower(name);
        if (lower == "bin" || lower == "obj") continue;
        std::string rel = relative.empty() ? name : relative + "/" + name;
        if (is_suggested_name(lower))
            out.push_back(std::move(rel));
        else if (depth == 0)
            scan_for_protected(it->path(), rel, 1, out);
    }
}

}  // namespace

nlohmann::ordered_json project_prefs_json(const ProjectPrefs& prefs) {
    nlohmann::ordered_json out;
    out["verify"] = prefs.verify;
    out["testCommand"] = prefs.test_command ? nlohmann::ordered_json(*prefs.test_command) : nullptr;
    out["protected"] = prefs.protected_paths;
    return out;
}

Result<ProjectPrefs> read_project_prefs(const nlohmann::json& value) {
    auto rec = TRY(json::RecordReader::open(value, "ProjectPrefs"));
    ProjectPrefs out;
    out.verify = TRY(rec.or_default("verify", json::read_bool, false));
    out.test_command = TRY(rec.optional("testCommand", json::read_string));
    out.protected_paths =
        TRY(rec.or_default("protected", json::read_string_list, std::vector<std::string>{}));
    return out;
}

Result<void> load_project_prefs(const std::optional<fs::path>& data_dir) {
    PrefsTable& t = table();
    std::lock_guard lock(t.mutex);
    t.entries.clear();
    t.blocked.reset();
    t.file.reset();
    if (!data_dir) return {};
    fs::path file = *data_dir / k_project_prefs_file;
    t.file = file;

    std::error_code ec;
    if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return {};

    auto parsed = [&]() -> Result<std::map<std::string, ProjectPrefs>> {
        auto text = TRY(files::read_file(file));
        return parse_table(text);
    }();
    if (parsed) {
        t.entries = std::move(*parsed);
        return {};
    }

    // Never replace the user's file with an empty table: keep it aside first.
    fs::path aside = file;
    aside += ".damaged-" + std::to_string(runtime::clock().wall_ms());
    fs::rename(file, aside, ec);
    if (ec) {
        Error cause = parsed.error().context("project_prefs.json could not be kept aside (" +
                                             os_error_text(ec.value()) + ")");
        t.blocked = cause.message();
        return fail(std::move(cause));
    }
    return fail(parsed.error().context("project_prefs.json could not be read; kept aside as " +
                                       text::lossy_utf8(aside.filename().native())));
}

ProjectPrefs project_prefs_for(std::string_view project_path) {
    PrefsTable& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.entries.find(normalize_path_key(project_path));
    return it == t.entries.end() ? ProjectPrefs{} : it->second;
}

Result<void> store_project_prefs(std::string_view project_path, ProjectPrefs prefs) {
    std::string root = trimmed_string(project_path);
    if (prefs.test_command) {
        std::string cmd = trimmed_string(*prefs.test_command);
        prefs.test_command = cmd.empty() ? std::nullopt : std::optional<std::string>(std::move(cmd));
    }
    prefs.protected_paths = normalize_protected(fs::path(root), prefs.protected_paths);

    PrefsTable& t = table();
    std::lock_guard lock(t.mutex);
    std::string key = normalize_path_key(root);
    if (prefs == ProjectPrefs{})
        t.entries.erase(key);
    else
        t.entries[key] = std::move(prefs);

    if (!t.file) return {};
    if (t.blocked)
        return fail(Error("Project preferences were not saved: the existing project_prefs.json "
                          "could not be read and is left untouched.",
                          Error(*t.blocked)));
    std::error_code ec;
    fs::create_directories(t.file->parent_path(), ec);
    return files::write_file_atomically(*t.file, table_file_text(t.entries));
}

SafetyHints project_safety_hints(std::string_view path) {
    std::string root = trimmed_string(path);
    SafetyHints out;
    out.test_command = detect_test_command(fs::path(root));
    scan_for_protected(fs::path(root), "", 0, out.suggested_protected);
    std::sort(out.suggested_protected.begin(), out.suggested_protected.end());
    if (out.suggested_protected.size() > 12) out.suggested_protected.resize(12);
    return out;
}

nlohmann::ordered_json safety_hints_json(const SafetyHints& hints) {
    nlohmann::ordered_json out;
    out["testCommand"] = hints.test_command ? nlohmann::ordered_json(*hints.test_command) : nullptr;
    out["suggestedProtected"] = hints.suggested_protected;
    return out;
}

void reset_project_prefs_for_tests() {
    PrefsTable& t = table();
    std::lock_guard lock(t.mutex);
    t.entries.clear();
    t.file.reset();
    t.blocked.reset();
}

}  // namespace brind::state
