#pragma once
// RunRegistry: the turns running now, their stop flags, the steering messages the user adds
// to them and the session of the latest turn started. Every read returns a copy; only stop
// flags are shared by reference.
//
// Turns and their stop flags. Each turn owns a fresh flag, so a turn that was stopped stays
// stopped even when the user starts the next turn of the same session before the old one
// has wound down, and the old turn's clean-up never removes the new turn's entry:
//
//   // the command that starts a turn
//   runtime::CancelToken stop = runs.begin_run(session);     // fresh, lowered flag
//   spawn([=] { run_job_turn(..., stop); });                 // hand the job that flag
//
//   // the job, when the turn has ended, whatever the outcome
//   for (auto& m : runs.finish_run(session, stop)) report_steered(m);
//
// begin_run replaces the session's entry; a previous turn of the session that is still
// winding down has its flag raised (a session runs one turn at a time) and keeps it. The
// job should use the flag it was handed; register_run, which returns the flag of the
// session's current entry (creating one when there is none), is for code that must reach
// the current turn's flag by session id. finish_run removes the entry and the session's
// steering list only while the entry still holds the caller's own flag.

#include "platform/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brind::agent {

// A message the user adds to a running turn.
struct SteerMessage {
    std::string id;
    std::string prompt;
    std::vector<nlohmann::json> attachments;  // Attachment records; empty when none came
};

// A session's steering list holds at most this many messages not yet taken.
inline constexpr std::size_t k_steer_limit = 20;

class RunRegistry {
public:
    RunRegistry();
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;
    ~RunRegistry();

    // The session id of the latest turn started.
    std::optional<std::string> last_session() const;
    void set_last_session(std::optional<std::string> session);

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

private:
    mutable std::mutex last_session_mutex_;
    std::optional<std::string> last_session_;

    // Lock order: runs_mutex_ before steering_mutex_. queue_steer_message and finish_run
    // hold both; nothing else here holds two locks, and no flag is raised while one is held
    // (raising runs the flag's callbacks, which may call back into the registry).
    mutable std::mutex runs_mutex_;
    std::map<std::string, runtime::CancelToken> runs_;
    mutable std::mutex steering_mutex_;
    std::map<std::string, std::vector<SteerMessage>> steering_;
};

}  // namespace brind::agent
