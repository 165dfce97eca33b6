#pragma once
// The delegation engine's program and the pieces every child of this module uses: turning the
// found file into a command line, the working-folder rule, one engine command run to its end
// under a time limit and a cancel flag, the readers of a child's two streams, the reader that
// turns standard output into JSON values, and the short bounded wait for a child that should
// be ending. Everything here blocks; it runs on the blocking pool or a thread of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/channel.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::engine {

inline constexpr std::string_view k_engine_not_found =
    "Brindlemarsh engine not found on PATH. Install it with: npm install -g --ignore-scripts "
    "@earendil-works/pi-coding-agent";
inline constexpr std::string_view k_cancelled = "cancelled";
inline constexpr std::string_view k_engine_package = "@earendil-works/pi-coding-agent";
// What a command's output and a run's answer keep: characters, and the buffer's bytes.
inline constexpr std::size_t k_output_chars = 120'000;
inline constexpr std::size_t k_output_buffer_bytes = 120'000;
inline constexpr std::size_t k_read_chunk = 4096;
inline constexpr std::chrono::milliseconds k_poll{50};
inline constexpr std::chrono::milliseconds k_reader_grace{750};
inline constexpr std::chrono::seconds k_exit_wait{3};

struct TokenUsage {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache = 0;
    bool free = false;
    bool operator==(const TokenUsage&) const = default;
};

// The result of one engine command, and of either delegated run.
struct EngineOutput {
    std::string output;
    TokenUsage usage;
    std::int32_t code = 0;  // the exit code, -1 after a signal
    bool success = false;   // exited normally with 0
};

struct EngineLaunch {
    std::string program;
    std::vector<std::string> args;  // before the caller's own
    bool operator==(const EngineLaunch&) const = default;
};

// A delegated program's progress.
struct DelegateEvent {
    struct ToolStart {
        std::string id, name;
        nlohmann::json input;
    };
    struct ToolEnd {
        std::string id, name;
        nlohmann::json input;
        bool ok = false;
    };
    struct Text {
        std::string text;
    };
    std::variant<ToolStart, ToolEnd, Text> body;
};
using EventObserver = std::function<void(const DelegateEvent&)>;

// Receives (stream label, line); called from the reader threads too, so it must accept calls
// from any thread.
using LineObserver = std::shared_ptr<const std::function<void(std::string_view stream, std::string_view line)>>;

// Tool calls reported as started and not yet ended: id -> (name, input).
using StartedTools = std::map<std::string, std::pair<std::string, nlohmann::json>, std::less<>>;
std::optional<std::pair<std::string, nlohmann::json>> take_started_tool(StartedTools& started, std::string_view id);

// Both streams of a child, interleaved in arrival order; a chunk is appended whole while fewer
// than k_output_buffer_bytes are held. Shared by a runner and its readers.
struct SharedOutput {
    std::mutex mutex;
    std::string bytes;
};

struct Done {};

// The found file as a command line: a .cmd/.bat launcher with the package's cli.js beside it
// runs under node; a .js/.mjs/.cjs file runs under node; anything else runs itself.
EngineLaunch find_engine_cli_script(const std::filesystem::path& found);

// `folder` when it is (or can be made) a folder, else the temporary folder.
std::filesystem::path existing_directory(const std::filesystem::path& folder);

// Runs the engine with `args` in `folder`; the limit and `cancel` kill its whole group.
struct EngineCommandOptions {
    std::chrono::milliseconds reader_grace = k_reader_grace;
};
Result<EngineOutput> run_engine_command(const std::vector<std::string>& args, const std::filesystem::path& folder,
                                        std::uint64_t limit_secs, const runtime::CancelToken& cancel,
                                        const EngineCommandOptions& options = {});

// "failed to start the engine ({path}): {error}".
Error format_engine_start_error(std::string_view program, const Error& cause);
Error engine_settings_home_error();

// Thread body: drains one stream into `output` (capped), gives the observer each line under
// `label`, then closes the stream and sends on `done`.
void pump_engine_stream(process::UniqueFd stream, std::string_view label, LineObserver observer,
                        std::shared_ptr<SharedOutput> output, runtime::Sender<Done> done);

// Thread body: one JSON value per line of the stream (blank lines and lines that do not parse
// skipped; a line that is not UTF-8 ends the reading); then `done`, and both senders dropped.
void pump_stdout_json_lines(process::UniqueFd stream, runtime::Sender<nlohmann::json> values,
                            runtime::Sender<Done> done);

// Starts a reader on a detached thread of its own; false when no thread could be made.
bool start_stream_reader(std::string name, process::UniqueFd stream, std::string_view label, LineObserver observer,
                         std::shared_ptr<SharedOutput> output, runtime::Sender<Done> done);
bool start_json_reader(std::string name, process::UniqueFd stream, runtime::Sender<nlohmann::json> values,
                       runtime::Sender<Done> done);

// How a launch runs with the caller's arguments in `folder` (made when missing), in a process
// group of its own so that a stop ends what it started too; standard input from /dev/null,
// the two outputs piped.
process::SpawnOptions launch_options(const EngineLaunch& launch, const std::vector<std::string>& args,
                                     const std::filesystem::path& folder);

// The readers of a delegated run's child: JSON values from its standard output, lines of its
// standard error to an observer, each on a thread of its own.
struct JsonChildStreams {
    runtime::Receiver<nlohmann::json> values;
    runtime::Receiver<Done> out_done, err_done;
};
JsonChildStreams start_json_child_readers(const std::string& name, process::UniqueFd out, process::UniqueFd err,
                                          LineObserver err_observer);

// The end of a run whose output has ended: the child is killed when `stop` is raised, else
// given `exit_wait` to exit; then each reader gets `grace` to finish. The child's status (an
// empty one when none could be read).
process::ExitStatus finish_json_child(process::Child& child, const runtime::CancelToken& stop, JsonChildStreams& streams,
                                      std::chrono::milliseconds exit_wait, std::chrono::milliseconds grace);

// The child's status once it has ended; after `limit` its group is killed and it is reaped.
Result<process::ExitStatus> wait_child_with_deadline(process::Child& child,
                                                     std::chrono::milliseconds limit = k_exit_wait);

// Watches a child whose output is still open after it has ended: what it left behind (a
// background grandchild) holds the pipe, and the reader would wait for that forever. Once
// the child has been gone for `grace`, its group is killed so the output closes.
class LingeringOutput {
public:
    explicit LingeringOutput(std::chrono::milliseconds grace) : grace_(grace) {}
    // True when the group was killed now.
    bool end_if_lingering(process::Child& child);

private:
    std::chrono::milliseconds grace_;
    std::optional<std::chrono::steady_clock::time_point> exited_at_;
    bool killed_ = false;
};

// The exit code of a status, -1 after a signal.
std::int32_t exit_code_of(const process::ExitStatus& status);

// Lossy UTF-8 of the bytes, cut to `chars` characters.
std::string output_text(std::string_view bytes, std::size_t chars = k_output_chars);

}  // namespace brind::engine
