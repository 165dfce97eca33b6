#pragma once
// Background commands of the agent: the process-wide job table, the start of a job with its
// limit of running jobs, the bounded waits, and the replies of run_command with background,
// command_output and command_stop.
//
// Lock order: table, then a job's exit state, then its child. A job's process group is never
// killed under the table lock. A job's leader is seen ended without being reaped, and reaped
// only when the job leaves the table, so its group id cannot be taken by another process
// while the job is listed, and ending the group is safe even after the leader ended.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "jobs/job_output.hpp"
#include "jobs/process_group.hpp"
#include "jobs/subreaper.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::jobs {

using namespace std::chrono_literals;

// The waits of the job tools, on runtime::clock().
inline constexpr std::size_t k_max_running_jobs = 8;
inline constexpr std::chrono::seconds k_prune_after{600};
inline constexpr std::chrono::seconds k_start_wait{3};
inline constexpr std::chrono::seconds k_text_wait{60};
inline constexpr std::chrono::seconds k_read_wait{60};
inline constexpr std::chrono::seconds k_longest_wait{240};
inline constexpr std::chrono::seconds k_quick_reread{20};
inline constexpr std::chrono::seconds k_reread_wait{45};
inline constexpr std::chrono::milliseconds k_wait_poll{100};
inline constexpr std::chrono::milliseconds k_after_end_grace{150};

inline constexpr std::string_view k_lost_output_note = "Only the latest output is shown.";

struct JobExit {
    bool ended = false;
    std::int32_t code = 0;  // 0-255, or -1 when a signal ended the leader
};

struct BackgroundJob {
    std::string command;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<JobOutput> output;
    std::uint64_t run_number = 0;

    std::mutex exit_mutex;  // guards exit
    JobExit exit;
    std::mutex last_read_mutex;  // guards last_read
    std::optional<std::chrono::steady_clock::time_point> last_read;
    std::mutex child_mutex;  // guards child
    std::unique_ptr<process::Child> child;
    // "NAME=value" in the environment of everything the job starts, unique in this program's
    // life: what left the job's group (setsid, a daemon's double fork) is still found by it.
    std::string mark;
    // Where the system gives one, the job's own cgroup: all it starts, whatever it does.
    std::optional<ChildCgroup> cgroup;
    // Elsewhere, in place of `child`: the job's shell under a reaping helper of its own, which
    // holds whatever the shell leaves behind.
    std::unique_ptr<ReapedChild> reaped;
};
using JobHandle = std::shared_ptr<BackgroundJob>;

// Whether the job's leader has ended, and its code; asked of the system until it has.
JobExit poll_job_exit(BackgroundJob& job);

// run_command with background: starts `command` by the user's login shell in `folder`, in a
// process group of its own, waits as told and replies. Fails with "spawn background command"
// over the system's reason, or with the limit text when k_max_running_jobs run.
Result<nlohmann::json> spawn_background_command(const std::filesystem::path& folder, std::string_view command,
                                                const std::optional<std::string>& wait_for,
                                                std::optional<std::uint64_t> wait_seconds,
                                                const runtime::CancelToken& stop, std::uint64_t run_number);

// Waits until the text shows in the output since the last reply, the leader ends, `stop` is
// raised or `seconds` pass. No value without a text; otherwise whether it showed.
std::optional<bool> wait_for_job_output(BackgroundJob& job, const std::optional<std::string>& wait_for,
                                        std::chrono::seconds seconds, const runtime::CancelToken& stop);

// The reply object; advances the job's read position.
nlohmann::json job_output_reply(std::string_view id, BackgroundJob& job, std::optional<bool> saw_text,
                                const std::optional<std::string>& wait_for);

// The job of an id (trimmed), or "no background command \"{id}\"; the ones there are: [...]".
Result<JobHandle> find_background_job(std::string_view id);

// command_output.
Result<nlohmann::json> read_background_output(std::string_view id, const std::optional<std::string>& wait_for,
                                              std::optional<std::uint64_t> wait_seconds,
                                              const runtime::CancelToken& stop);
// command_stop: ends the job's process group, whether or not its leader still runs, and
// takes it out of the table.
Result<nlohmann::json> stop_background_command(std::string_view id);

// The jobs of a run whose leader still runs, as (id, command line), in table order.
std::vector<std::pair<std::string, std::string>> running_jobs_of_run(std::uint64_t run_number);
// Ends one job's group and takes it out of the table; nothing when the id is not there.
void end_background_job(const std::string& id);
// Empties the table and ends every job's group: the exit steps.
void end_all_background_jobs();
// The same, and job numbers start again at 1: a fresh table for each test.
void reset_background_jobs_for_tests();

}  // namespace brind::jobs
