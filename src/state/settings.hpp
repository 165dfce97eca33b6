#pragma once
// The user's settings record and its file, settings.json in the data folder.

#include "platform/result.hpp"
#include "state/providers.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {

// Field order is the order of both serialised forms.
struct Settings {
    std::string provider{k_gateway_provider};
    std::string model{k_gateway_default_model};
    std::optional<std::string> base_url;             // baseUrl
    std::uint32_t max_iterations = 500;              // maxIterations
    std::uint32_t swarm_workers = 0;                 // swarmWorkers
    bool swarm_auto = false;                         // swarmAuto
    std::string theme = "light";
    std::vector<std::string> recent_projects;        // recentProjects
    std::string permission = "full";
    std::string approval = "auto";                   // "" when missing from the file
    std::map<std::string, std::string> project_names;  // projectNames, sorted by key
    std::vector<std::string> pinned_projects;        // pinnedProjects
    std::optional<std::string> projects_dir;         // projectsDir
    std::optional<std::string> workspace_dir;        // workspaceDir
    std::optional<std::string> last_project;         // lastProject
    std::uint32_t settings_version = 0;              // settingsVersion
    std::string agent_mode = "none";                 // agentMode
    std::string reasoning_effort = "max";            // reasoningEffort
    bool fast_mode = false;                          // fastMode
    bool fusion = false;
    bool keep_running_in_tray = true;                // keepRunningInTray
    bool full_control = false;                       // fullControl
    bool control_prompted = false;                   // controlPrompted
    std::uint32_t ask_wait_minutes = 0;              // askWaitMinutes
    bool prompt_suggestions = true;                  // promptSuggestions
    bool diagrams = true;
    std::string reply_length = "short";              // replyLength

    bool operator==(const Settings&) const = default;
};

// The record made from nothing (no file, or one that cannot be read).
Settings fresh_settings();

// Brings a record into range; never fails. Looks the provider's key up with
// lookup_provider_key; when the credential store fails, the provider, model and base
// address are kept as they are rather than reset to the gateway.
Settings normalize_settings(Settings s);

// The same with another key look-up (a provider id gives its key, none, or the store's
// error).
using ProviderKeyLookup =
    std::function<Result<std::optional<std::string>>(std::string_view provider)>;
Settings normalize_settings(Settings s, const ProviderKeyLookup& lookup_key);

// The file form (two-space indent) and the page form (no whitespace), same keys and order.
std::string settings_file_text(const Settings& s);
std::string serialize_settings(const Settings& s);

// Reads the file form strictly (duplicate keys, wrong types, out-of-range integers refused;
// missing keys take their "missing" values).
Result<Settings> parse_settings_text(std::string_view text);

// settings.json inside `data_dir`, creating the folder when missing.
Result<std::filesystem::path> settings_file_path(const std::filesystem::path& data_dir);

// Loads once at start; never fails. A file that parses is normalised and written back. One
// that cannot be read or parsed is first kept aside as "settings.json.damaged-{unix ms}"
// beside the original, then normalised defaults are written; when it cannot be moved aside
// it is left alone and the normalised defaults are used in memory only. A failed write-back
// keeps the normalised record in memory. `damaged_copy`, when given, receives the path of
// the copy kept aside (left alone when nothing was moved).
Settings load_settings_file(const std::filesystem::path& data_dir,
                            std::optional<std::filesystem::path>* damaged_copy = nullptr);

// Writes the record unchanged (normalising is the caller's step) through the atomic writer.
// A settings.json there that cannot be read or parsed is the user's: it is kept aside first,
// and when that fails the save is refused ("settings.json cannot be read and could not be
// kept aside, so it was not written over. ...") and the file stays as it is.
Result<void> save_settings_file(const std::filesystem::path& data_dir, const Settings& s);

}  // namespace brind::state
