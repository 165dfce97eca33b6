#pragma once
// Per-project preferences (verify with tests, the test command, protected paths) in one
// process-wide table keyed by normalize_path_key, kept in project_prefs.json in the data
// folder; and the safety hints the page shows for a project.
//
// The table is an immortal singleton behind one lock. Stores hold that lock from the lookup
// through the file write, so the file always holds a complete table and concurrent stores
// are written one after the other.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {

inline constexpr std::string_view k_project_prefs_file = "project_prefs.json";

// JSON keys in order: verify, testCommand (null when none), protected.
struct ProjectPrefs {
    bool verify = false;
    std::optional<std::string> test_command;   // testCommand
    std::vector<std::string> protected_paths;  // protected

    bool operator==(const ProjectPrefs&) const = default;
};

// The record form, keys in declared order.
nlohmann::ordered_json project_prefs_json(const ProjectPrefs& prefs);
// Reads a record: every key optional (defaults when missing), other keys ignored, a wrong
// type refused with the JSON reader's message; `testCommand` may be null.
Result<ProjectPrefs> read_project_prefs(const nlohmann::json& value);

// Loads the table at start from `data_dir`/project_prefs.json (no data folder: no file,
// empty table, nothing is ever written). The table always ends up usable: a missing file
// gives an empty table; a file that cannot be read or is not an object of such records is
// renamed to "project_prefs.json.damaged-{unix ms}" and the table starts empty. When that
// rename fails the file is left in place and later stores keep their change in memory only
// and fail, so the user's file is never written over. The error describes what happened to
// a bad file, for the start-up log.
Result<void> load_project_prefs(const std::optional<std::filesystem::path>& data_dir);

// A copy of the project's stored preferences, or the defaults. Never fails.
ProjectPrefs project_prefs_for(std::string_view project_path);

// Normalises the record (path and test command trimmed, protected entries trimmed, made
// absolute against the project, canonical where they exist, de-duplicated by project key),
// stores it (or removes the entry when it equals the defaults) and writes the whole table.
// A failed write is the error; the table keeps the new value either way.
Result<void> store_project_prefs(std::string_view project_path, ProjectPrefs prefs);

// Suggestions for a project: its detected test command and the folders (relative, "/"
// separators, byte order, at most 12) whose names suggest live data. Never fails.
struct SafetyHints {
    std::optional<std::string> test_command;  // testCommand
    std::vector<std::string> suggested_protected;  // suggestedProtected
};
SafetyHints project_safety_hints(std::string_view path);
// {"testCommand": text or null, "suggestedProtected": [...]}
nlohmann::ordered_json safety_hints_json(const SafetyHints& hints);

// Empties the table and forgets its file, for tests.
void reset_project_prefs_for_tests();

}  // namespace brind::state
