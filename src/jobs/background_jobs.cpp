#include "jobs/background_jobs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "jobs/process_group.hpp"
#include "platform/child_env.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::jobs {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct JobTable {
    std::mutex mutex;  // guards jobs; taken before any job's own locks
    // Byte-wise order of the ids: job10 comes before job2, in every list of ids.
    std::map<std::string, JobHandle> jobs;
    std::atomic<std::uint32_t> next_number{1};
};

JobTable& table() {
    static auto* t = new JobTable;  // immortal: detached readers and the exit steps use it
    return *t;
}

std::string quoted_id_list(const std::map<std::string, JobHandle>& jobs) {
    std::vector<std::string> ids;
    for (const auto& [id, job] : jobs) ids.push_back("\"" + id + "\"");
    return "[" + text::join(ids, ", ") + "]";
}

std::int64_t whole_seconds_since(Clock::time_point since) {
    const auto elapsed = runtime::clock().mono() - since;
    if (elapsed < Clock::duration::zero()) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

constexpr std::string_view k_job_mark_variable = "BRIND_JOB_MARK";

// Ends a job taken out of the table: its whole group, what it started outside the group, and
// the leader is reaped. A marked process can start another between the scan and its kill, so
// the scan runs again until it finds none (a few rounds at most: a killed process starts none).
void end_job(BackgroundJob& job) {
    std::lock_guard lock(job.child_mutex);
    if (job.child) process::kill_process_group(*job.child);
    if (job.cgroup) job.cgroup->kill_all();
    if (job.reaped) job.reaped->end_all();
    if (job.mark.empty()) return;
    for (int round = 0; round < 4; ++round) {
        const std::vector<pid_t> marked = live_processes_with_env_entry(job.mark);
        if (marked.empty()) return;
        for (pid_t pid : marked) ::kill(pid, SIGKILL);
    }
}

std::optional<std::string> lowered_text(const std::optional<std::string>& wait_for) {
    if (!wait_for) return std::nullopt;
    std::string lowered = text::unicode_lower(*wait_for);
    if (lowered.empty()) return std::nullopt;
    return lowered;
}

bool text_showed(BackgroundJob& job, std::uint64_t since, const std::string& lowered) {
    std::string seen;
    {
        std::lock_guard lock(job.output->mutex);
        seen = new_output_since(*job.output, since).text;
    }
    return text::unicode_lower(seen).find(lowered) != std::string::npos;
}

bool start_reader(const std::shared_ptr<JobOutput>& output, process::UniqueFd pipe, std::string name) {
    if (!pipe) return true;
    auto fd = std::make_shared<process::UniqueFd>(std::move(pipe));
    return runtime::spawn_thread(std::move(name), [output, fd] { pump_job_output_pipe(output, std::move(*fd)); });
}

// Takes out the jobs that ended and were started k_prune_after ago or earlier, and refuses
// a start when k_max_running_jobs still run. Under the table lock.
Result<void> prune_and_count(JobTable& t, std::vector<JobHandle>& pruned) {
    const auto now = runtime::clock().mono();
    for (auto it = t.jobs.begin(); it != t.jobs.end();) {
        if (poll_job_exit(*it->second).ended && now - it->second->started >= k_prune_after) {
            pruned.push_back(std::move(it->second));
            it = t.jobs.erase(it);
        } else {
            ++it;
        }
    }
    std::size_t running = 0;
    for (const auto& [id, job] : t.jobs)
        if (!poll_job_exit(*job).ended) ++running;
    if (running >= k_max_running_jobs)
        return fail(std::to_string(running) + " background commands are already running (" + quoted_id_list(t.jobs) +
                    "); stop one with command_stop before starting another");
    return {};
}

std::chrono::seconds capped(std::uint64_t seconds) {
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, k_longest_wait.count()));
}

}  // namespace

JobExit poll_job_exit(BackgroundJob& job) {
    std::lock_guard exit_lock(job.exit_mutex);
    if (job.exit.ended) return job.exit;
    std::lock_guard child_lock(job.child_mutex);
    if (!job.child && !job.reaped) return job.exit;
    // Seen without reaping: the leader stays a zombie, holding its group id, until the job
    // leaves the table and its group is ended.
    const std::optional<process::ExitStatus> status =
        job.child ? process::peek_exit(*job.child) : job.reaped->peek_exit();
    if (!status) return job.exit;
    job.exit.ended = true;
    job.exit.code = status->code ? static_cast<std::int32_t>(*status->code) : -1;
    return job.exit;
}

namespace {

// Ends the jobs that ended long ago; refuses a start while too many run.
Result<void> make_room(JobTable& t) {
    std::vector<JobHandle> pruned;
    Result<void> room = [&] {
        std::lock_guard lock(t.mutex);
        return prune_and_count(t, pruned);
    }();
    for (const JobHandle& job : pruned) end_job(*job);
    return room;
}

// The value that marks every process of one job: this process's id and a count.
std::string next_job_mark() {
    static std::atomic<std::uint64_t> marks{0};
    return std::to_string(::getpid()) + "-" + std::to_string(marks.fetch_add(1) + 1);
}

// The command through the login shell in its folder, without the providers' keys, with its mark.
process::SpawnOptions job_spawn_options(const std::filesystem::path& folder, std::string_view command,
                                        const std::string& mark_value) {
    const process::LoginShellCommand shell = process::build_login_shell_command(command);
    process::SpawnOptions options;
    options.argv.push_back(shell.program);
    options.argv.insert(options.argv.end(), shell.args.begin(), shell.args.end());
    options.cwd = folder.string();
    options.end_at_exit = true;
    process::withhold_inherited_env(options, tools::provider_key_variables());
    options.env_set.emplace_back(std::string(k_job_mark_variable), mark_value);
    return options;
}

// The job's process: spawned into its cgroup where one could be made, else under a reaper.
struct JobChild {
    std::unique_ptr<process::Child> child;
    std::unique_ptr<ReapedChild> reaped;
};

Result<JobChild> start_job_child(process::SpawnOptions options, const std::optional<ChildCgroup>& cgroup) {
    JobChild out;
    if (cgroup) {
        const char* path = std::getenv("PATH");
        options.argv = cgroup->joining(std::move(options.argv), path ? path : "/bin:/usr/bin");
        auto spawned = process::spawn(std::move(options));
        if (!spawned) return fail(std::move(spawned).error().context("spawn background command"));
        out.child = std::move(*spawned);
    } else {
        auto started = [&]() -> Result<std::unique_ptr<ReapedChild>> {
            const ReaperPlan plan =
                TRY(reaper_plan(std::move(options.argv), options.env_remove, options.env_set, options.cwd));
            return ReapedChild::start(plan);
        }();
        if (!started) return fail(std::move(started).error().context("spawn background command"));
        out.reaped = std::move(*started);
    }
    return out;
}

// The readers of the job's two streams; without them the job is ended.
Result<void> start_job_readers(BackgroundJob& job) {
    const auto take = [&](bool out) {
        if (job.reaped) return out ? job.reaped->take_stdout() : job.reaped->take_stderr();
        return out ? job.child->take_stdout() : job.child->take_stderr();
    };
    if (!start_reader(job.output, take(true), "job-stdout") || !start_reader(job.output, take(false), "job-stderr")) {
        end_job(job);
        return fail(Error("spawn background command", Error("no thread could be started to read its output")));
    }
    return {};
}

}  // namespace

Result<nlohmann::json> spawn_background_command(const std::filesystem::path& folder, std::string_view command,
                                                const std::optional<std::string>& wait_for,
                                                std::optional<std::uint64_t> wait_seconds,
                                                const runtime::CancelToken& stop, std::uint64_t run_number) {
    JobTable& t = table();
    if (Result<void> room = make_room(t); !room) return fail(std::move(room).error());

    const std::string mark_value = next_job_mark();
    std::optional<ChildCgroup> cgroup = ChildCgroup::make("job");
    JobChild started = TRY(start_job_child(job_spawn_options(folder, command, mark_value), cgroup));

    auto job = std::make_shared<BackgroundJob>();
    job->command = std::string(command);
    job->started = runtime::clock().mono();
    job->output = std::make_shared<JobOutput>();
    job->run_number = run_number;
    job->child = std::move(started.child);
    job->reaped = std::move(started.reaped);
    job->mark = std::string(k_job_mark_variable) + "=" + mark_value;
    job->cgroup = std::move(cgroup);
    TRY(start_job_readers(*job));
    const std::string id = "job" + std::to_string(t.next_number.fetch_add(1));
    {
        std::lock_guard lock(t.mutex);
        t.jobs[id] = job;
    }
    const std::chrono::seconds seconds = wait_seconds ? capped(*wait_seconds) : wait_for ? k_text_wait : k_start_wait;
    const std::optional<bool> saw = wait_for_job_output(*job, wait_for, seconds, stop);
    return job_output_reply(id, *job, saw, wait_for);
}

std::optional<bool> wait_for_job_output(BackgroundJob& job, const std::optional<std::string>& wait_for,
                                        std::chrono::seconds seconds, const runtime::CancelToken& stop) {
    const runtime::Clock& clock = runtime::clock();
    const std::optional<std::string> lowered = lowered_text(wait_for);
    std::uint64_t start = 0;
    {
        std::lock_guard lock(job.output->mutex);
        start = job.output->read_position;
    }
    const auto deadline = clock.mono() + seconds;
    for (;;) {
        if (lowered && text_showed(job, start, *lowered)) return true;
        if (poll_job_exit(job).ended) {
            clock.sleep_for(k_after_end_grace, nullptr);
            break;
        }
        if (stop && stop->raised()) break;
        if (clock.mono() >= deadline) break;
        clock.sleep_for(k_wait_poll, stop.get());
    }
    if (!lowered) return std::nullopt;
    return text_showed(job, start, *lowered);
}

nlohmann::json job_output_reply(std::string_view id, BackgroundJob& job, std::optional<bool> saw_text,
                                const std::optional<std::string>& wait_for) {
    NewOutput fresh;
    {
        std::lock_guard lock(job.output->mutex);
        fresh = new_output_since(*job.output, job.output->read_position);
        job.output->read_position = job.output->dropped + text::char_count(job.output->text);
    }
    const JobExit exit = poll_job_exit(job);
    json reply{{"ok", true},
               {"id", std::string(id)},
               {"command", job.command},
               {"running", !exit.ended},
               {"seconds", whole_seconds_since(job.started)},
               {"output", std::move(fresh.text)}};
    if (exit.ended) reply["exitCode"] = exit.code;
    if (fresh.lost) reply["note"] = std::string(k_lost_output_note);
    if (saw_text && wait_for) {
        reply["sawText"] = *saw_text;
        if (!*saw_text && !exit.ended)
            reply["hint"] = "\"" + *wait_for +
                            "\" has not appeared yet; it is still running. Carry on with other work and read it again "
                            "with command_output id \"" +
                            std::string(id) + "\" later.";
    }
    return reply;
}

Result<JobHandle> find_background_job(std::string_view id) {
    JobTable& t = table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.jobs.find(std::string(text::trim(id))); it != t.jobs.end()) return it->second;
    return fail("no background command \"" + std::string(id) + "\"; the ones there are: " + quoted_id_list(t.jobs));
}

Result<nlohmann::json> read_background_output(std::string_view id, const std::optional<std::string>& wait_for,
                                              std::optional<std::uint64_t> wait_seconds,
                                              const runtime::CancelToken& stop) {
    const JobHandle job = TRY(find_background_job(id));
    const bool ended = poll_job_exit(*job).ended;
    const auto now = runtime::clock().mono();
    std::optional<Clock::time_point> previous;
    {
        std::lock_guard lock(job->last_read_mutex);
        previous = std::exchange(job->last_read, now);
    }
    std::chrono::seconds wait = wait_seconds ? capped(*wait_seconds) : k_read_wait;
    std::optional<bool> saw;
    if (!ended) {
        // A read that follows the last one closely is a model polling in a loop: it waits, so
        // the command gets time to make progress.
        if (previous && (now < *previous || now - *previous < k_quick_reread)) {
            wait = std::max(wait, k_reread_wait);
            saw = wait_for_job_output(*job, wait_for, wait, stop);
        } else if (wait > std::chrono::seconds::zero()) {
            saw = wait_for_job_output(*job, wait_for, wait, stop);
        }
    }
    return job_output_reply(id, *job, saw, wait_for);
}

Result<nlohmann::json> stop_background_command(std::string_view id) {
    const JobHandle job = TRY(find_background_job(id));
    const bool stopped = !poll_job_exit(*job).ended;
    // Also when the leader has ended: what it left running in its group goes with it.
    end_job(*job);
    json reply = job_output_reply(id, *job, std::nullopt, std::nullopt);
    {
        JobTable& t = table();
        std::lock_guard lock(t.mutex);
        std::erase_if(t.jobs, [&](const auto& entry) { return entry.second == job; });
    }
    return json{{"ok", true}, {"id", std::string(id)}, {"stopped", stopped}, {"output", std::move(reply["output"])}};
}

std::vector<std::pair<std::string, std::string>> running_jobs_of_run(std::uint64_t run_number) {
    std::vector<std::pair<std::string, std::string>> out;
    JobTable& t = table();
    std::lock_guard lock(t.mutex);
    for (const auto& [id, job] : t.jobs) {
        if (job->run_number != run_number) continue;
        // A shell that ended but left a server behind still holds what the run started.
        const bool leader_runs = !poll_job_exit(*job).ended;
        if (leader_runs || group_has_other_live_member(*job)) out.emplace_back(id, job->command);
    }
    return out;
}

void end_background_job(const std::string& id) {
    JobHandle job;
    {
        JobTable& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.jobs.find(id);
        if (it == t.jobs.end()) return;
        job = std::move(it->second);
        t.jobs.erase(it);
    }
    end_job(*job);
}

void end_all_background_jobs() {
    std::map<std::string, JobHandle> all;
    {
        JobTable& t = table();
        std::lock_guard lock(t.mutex);
        all.swap(t.jobs);
    }
    for (auto& [id, job] : all) end_job(*job);
}

void reset_background_jobs_for_tests() {
    end_all_background_jobs();
    table().next_number = 1;
}

}  // namespace brind::jobs
