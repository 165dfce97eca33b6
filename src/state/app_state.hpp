#pragma once
// AppState: the one value that command handlers, agent turns and background threads share
// while the process runs. Every field has its own mutex; every read returns a copy. Only
// stop flags are shared by reference. Nothing here touches the disk except update_settings,
// which writes settings.json.
//
// Turns and their stop flags. Each turn owns a fresh flag, so a turn that was stopped stays
// stopped even when the user starts the next turn of the same session before the old one
// has wound down, and the old turn's clean-up never removes the new turn's entry:
//
//   // the command that starts a turn
//   runtime::CancelToken stop = state.begin_run(session);   // fresh, lowered flag
//   spawn([=] { run_job_turn(..., stop); });                 // hand the job that flag
//
//   // the job, when the turn has ended, whatever the outcome
//   for (auto& m : state.finish_run(session, stop)) report_steered(m);
//
// begin_run replaces the session's entry; a previous turn of the session that is still
// winding down has its flag raised (a session runs one turn at a time) and keeps it. The
// job should use the flag it was handed; register_run, which returns the flag of the
// session's current entry (creating one when there is none), is for code that must reach
// the current turn's flag by session id. finish_run removes the entry and the session's
// steering list only while the entry still holds the caller's own flag.

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "state/settings.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {

// A message the user adds to a running turn.
struct SteerMessage {
    std::string id;
    std::string prompt;
    std::vector<nlohmann::json> attachments;  // Attachment records; empty when none came
};

// The route a run switches to when its model is at its limit.
struct BackupRoute {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> key;
    bool primary_full = false;  // primaryFull

    bool operator==(const BackupRoute&) const = default;
};

// The provider, model and key chosen for one model alias, exactly as received.
struct AliasRoute {
    std::string alias_id;  // aliasId
    std::string provider;
    std::string model;
    std::string key;

    bool operator==(const AliasRoute&) const = default;
};

// A session's steering list holds at most this many messages not yet taken.
inline constexpr std::size_t k_steer_limit = 20;

// Whether update_settings runs normalize_settings on the changed copy.
enum class NormaliseSettings { yes, no };

class AppState {
public:
    // The state as the setup sequence builds it. `usage_entries` are the loaded usage records.
    static std::shared_ptr<AppState> create(Settings loaded,
                                            std::optional<std::filesystem::path> open_project,
                                            std::vector<nlohmann::json> usage_entries = {});
    // The open project at start: the settings' lastProject when it names an existing
    // directory (symbolic links followed); otherwise none (empty text included).
    static std::optional<std::filesystem::path> initial_open_project(const Settings& settings);

    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;
    ~AppState();

    // Open project.
    std::optional<std::filesystem::path> current_project_path() const;
    void set_open_project(std::optional<std::filesystem::path> folder);

    // Settings. A snapshot is a deep copy made under the lock.
    Settings settings_snapshot() const;
    // Replaces the live record. Callers write settings.json first and call this only when the
    // write succeeded; prefer update_settings, which also orders concurrent changes.
    void replace_settings(Settings settings);
    // Copy, change, normalise (unless told not to), write with save_settings_file, then
    // replace, all under one update lock so that overlapping updates never lose each other's
    // change. When the write fails the live record is unchanged and the write error is
    // returned. Returns the record now live. `change` must not call back into this state's
    // settings writers (replace_settings, update_settings); snapshots are fine.
    Result<Settings> update_settings(const std::filesystem::path& data_dir,
                                     const std::function<void(Settings&)>& change,
                                     NormaliseSettings normalise = NormaliseSettings::yes);

    // The session id of the latest turn started.
    std::optional<std::string> last_session() const;
    void set_last_session(std::optional<std::string> session);

    // Usage records, kept here for usage accounting.
    std::vector<nlohmann::json> usage_entries() const;
    // Runs `edit` on the live list under its lock (no file or network work inside).
    void with_usage_entries(const std::function<void(std::vector<nlohmann::json>&)>& edit);
    std::optional<std::string> usage_account() const;
    void set_usage_account(std::optional<std::string> account);

    // Runs and stop flags (session ids compared as exact text). See the top of this file.
    runtime::CancelToken begin_run(const std::string& session);
    runtime::CancelToken register_run(const std::string& session);
    // True only when the session has an entry whose flag is not raised.
    bool run_is_active(const std::string& session) const;
    bool any_run_active() const;
    // Raise every entry's flag; entries stay.
    void stop_all_runs();
    // Raise the session's flag; an unknown session is ignored; the entry stays.
    void request_run_stop(const std::string& session);
    // The turn owning `own` has ended: removes the session's steering list and entry and
    // returns the messages it never took, in queue order. When the entry holds another
    // turn's flag (or there is none), nothing changes and the list is empty.
    std::vector<SteerMessage> finish_run(const std::string& session, const runtime::CancelToken& own);

    // Steering. False (message dropped) when the session has no run entry or already holds
    // k_steer_limit messages; whether the flag is raised is not looked at.
    bool queue_steer_message(const std::string& session, std::string id, std::string prompt,
                             std::vector<nlohmann::json> attachments);
    // Removes and returns the session's queued messages (empty when none).
    std::vector<SteerMessage> take_steer_messages(const std::string& session);

    // Keys given for this run only, by exact provider name.
    std::optional<std::string> runtime_key_for(std::string_view provider) const;
    // Name and key trimmed; an absent or blank key removes the provider's entry.
    void store_runtime_key(std::string_view provider, std::optional<std::string_view> key);

    // Backup route and alias routes (in memory only).
    std::optional<BackupRoute> backup_route() const;
    void set_backup_route(std::optional<BackupRoute> route);
    std::map<std::string, AliasRoute> alias_routes() const;
    std::optional<AliasRoute> alias_route(std::string_view alias_id) const;
    void set_alias_routes(std::map<std::string, AliasRoute> routes);

private:
    AppState(Settings settings, std::optional<std::filesystem::path> open_project,
             std::vector<nlohmann::json> usage_entries);

    mutable std::mutex open_project_mutex_;
    std::optional<std::filesystem::path> open_project_folder_;

    // Lock order: settings_update_mutex_ before settings_mutex_. The update lock is held
    // across a whole update_settings (file write included); settings_mutex_ only for copies
    // and replacement, so snapshots never wait for a write.
    std::mutex settings_update_mutex_;
    mutable std::mutex settings_mutex_;
    Settings settings_;

    mutable std::mutex last_session_mutex_;
    std::optional<std::string> last_session_;

    mutable std::mutex usage_entries_mutex_;
    std::vector<nlohmann::json> usage_entries_;

    mutable std::mutex usage_account_mutex_;
    std::optional<std::string> usage_account_;

    // Lock order: runs_mutex_ before steering_mutex_. queue_steer_message and finish_run
    // hold both; nothing else holds two of this state's locks, except the settings pair above.
    mutable std::mutex runs_mutex_;
    std::map<std::string, runtime::CancelToken> runs_;
    mutable std::mutex steering_mutex_;
    std::map<std::string, std::vector<SteerMessage>> steering_;

    mutable std::mutex runtime_keys_mutex_;
    std::map<std::string, std::string, std::less<>> runtime_keys_;

    mutable std::mutex backup_route_mutex_;
    std::optional<BackupRoute> backup_route_;

    mutable std::mutex alias_routes_mutex_;
    std::map<std::string, AliasRoute> alias_routes_;
};

// The process-wide state. install_app_state is called once by the setup sequence, before
// any command is served; installing a second one aborts. app_state() before that is a
// programming error and aborts with a message on standard error.
void install_app_state(std::shared_ptr<AppState> state);
AppState& app_state();
// A shared reference for threads that may outlive their caller.
std::shared_ptr<AppState> shared_app_state();
// Drops the installed state so a test can install another.
void reset_app_state_for_tests();

}  // namespace brind::state
