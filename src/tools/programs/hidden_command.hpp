#pragma once
// Running one shell line to its end without a terminal: the user's login shell in a process
// group of its own, both output streams captured (and passed on line by line), a deadline and
// the run's stop flag, and the child always reaped. `run_hidden_command` is the engine the
// project checks call; `run_foreground_command` is the form of `run_command` (and the git
// tools) that turns the outcome into the model's reply.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::tools {

// After the child ends (or is killed), each stream's reader gets this long to finish: a
// grandchild that keeps a pipe open cannot hold the call longer than twice this.
inline constexpr std::chrono::milliseconds k_reader_grace{750};
// Foreground limits: the default, and the range a requested limit is held to.
inline constexpr std::uint64_t k_foreground_default_secs = 300;
inline constexpr std::uint64_t k_foreground_min_secs = 1;
inline constexpr std::uint64_t k_foreground_max_secs = 3600;
// How much of standard error the ok reply keeps, and the longest failure summary (characters).
inline constexpr std::size_t k_reply_stderr_chars = 4000;
inline constexpr std::size_t k_summary_chars = 4000;

struct HiddenCommandOutput {
    std::string stdout_text;  // as kept by the capture cap, lossy UTF-8
    std::string stderr_text;
    // The exit status when the command ended by itself, -1 when a signal ended it; absent
    // after a time-out.
    std::optional<int> exit_code;
    bool timed_out = false;
};

// The environment variables that may hold a provider's key. A command's child never gets
// them: project code run unasked must not be able to read the user's keys.
std::vector<std::string> provider_key_variables();

// Runs `line` with the login shell ("-l", "-c", line) in `cwd`, standard input from /dev/null,
// in the program's environment without the provider key variables.
// Blocks until the command ends, the limit passes on runtime::clock(), counted from the call
// (the whole group is killed: timed_out) or `stop` is raised (the group is killed and the call
// fails with "cancelled"). Other errors: "spawn hidden process" over the system's reason,
// "wait failed: {}". `sink` (may be null) gets every line of both streams from the reader
// threads, the two streams concurrently. `each_slice` (may be empty) runs on the calling
// thread about every 100 ms while the child runs. No reader thread is left running when it
// returns.
Result<HiddenCommandOutput> run_hidden_command(const std::filesystem::path& cwd,
                                               std::shared_ptr<const OutputSink> sink,
                                               const runtime::CancelToken& stop, std::string_view line,
                                               std::chrono::seconds limit,
                                               const std::function<void()>& each_slice = {});

// The limit of a foreground command: `requested` or 300 s, held to 1..3600 s.
std::chrono::seconds foreground_limit(std::optional<std::uint64_t> requested);

// What a failed command's error names after "exit {code}: ": standard error when it says
// anything, else the first line that reads like a failure followed by the whole output, else
// the last 20 non-blank lines; at most 4000 characters.
std::string command_failure_summary(std::string_view stdout_text, std::string_view stderr_text);

// Runs `line` in the context's workspace root with its stop flag, its output going to the
// context's sink in batches (OutputBatcher) while it runs, all of it before the reply. Exit 0 gives
// {ok, exitCode, stdout, stderr (its last 4000 characters)}; another exit code fails with
// "exit {code}: {summary}", a time-out with the time-out advice; runner errors pass unchanged.
Result<nlohmann::json> run_foreground_command(const ToolContext& ctx, std::string_view line,
                                              std::optional<std::uint64_t> timeout_secs);

}  // namespace brind::tools
