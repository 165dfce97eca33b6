#include "engine/engine_runner.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/child_env.hpp"
#include "platform/child_groups.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/process_lines.hpp"

#include <algorithm>
#include "platform/text.hpp"
#include "search/node_search.hpp"
#include "tools/programs/hidden_command.hpp"

namespace brind::engine {

namespace {

namespace fs = std::filesystem;

bool exists_any(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

// The extension in ASCII lower case, without its dot; empty when there is none.
std::string extension_of(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    const std::string ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return {};
    return text::ascii_lower(ext);
}

std::string arg_text(const fs::path& p) { return text::lossy_utf8(p.string()); }

// A reader's pending text: hands every complete line to the observer.
void give_lines(std::string& pending, std::string_view label, const LineObserver& observer) {
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
        std::string_view line(pending.data(), nl);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (observer && *observer) (*observer)(label, line);
        pending.erase(0, nl + 1);
    }
}

template <typename Body>
bool start_detached(std::string name, Body body) {
    return runtime::spawn_thread(std::move(name), [body = std::move(body)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "engine reader ended: %s\n", e.what());
        } catch (...) {
        }
    });
}

}  // namespace

std::optional<std::pair<std::string, nlohmann::json>> take_started_tool(StartedTools& started, std::string_view id) {
    auto it = started.find(id);
    if (it == started.end()) return std::nullopt;
    auto entry = std::move(it->second);
    started.erase(it);
    return entry;
}

EngineLaunch find_engine_cli_script(const fs::path& found) {
    const std::string ext = extension_of(found);
    if (ext == "cmd" || ext == "bat") {
        const fs::path folder = found.parent_path();
        if (!folder.empty()) {
            const fs::path package = folder / "node_modules" / "@earendil-works" / "pi-coding-agent" / "dist";
            for (const fs::path& script : {package / "bundle" / "cli.js", package / "cli.js"}) {
                if (!exists_any(script)) continue;
                const fs::path node_exe = folder / "node.exe";
                return EngineLaunch{exists_any(node_exe) ? arg_text(node_exe) : std::string("node"), {arg_text(script)}};
            }
        }
        return EngineLaunch{arg_text(found), {}};
    }
    if (ext == "js" || ext == "mjs" || ext == "cjs") return EngineLaunch{"node", {arg_text(found)}};
    return EngineLaunch{arg_text(found), {}};
}

fs::path existing_directory(const fs::path& folder) {
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec)) return folder;
    if (!folder.empty()) {
        fs::create_directories(folder, ec);
        if (fs::is_directory(folder, ec)) return folder;
    }
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp");
}

Error format_engine_start_error(std::string_view program, const Error& cause) {
    // The OS text is the innermost cause of a failed spawn.
    const Error* inner = &cause;
    while (inner->cause()) inner = inner->cause();
    return Error("failed to start the engine (" + std::string(program) + "): " + inner->message());
}

Error engine_settings_home_error() { return Error("cannot find the home directory that holds the engine settings"); }

std::string output_text(std::string_view bytes, std::size_t chars) {
    const std::string decoded = text::lossy_utf8(bytes);
    return std::string(text::take_chars(decoded, chars));
}

bool LingeringOutput::end_if_lingering(process::Child& child) {
    if (killed_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!exited_at_) {
        if (!child.peek_exit()) return false;
        exited_at_ = now;
    }
    if (now - *exited_at_ < grace_) return false;
    // Not reaped yet, so the group id is still the child's own.
    child.kill_group();
    killed_ = true;
    return true;
}

std::int32_t exit_code_of(const process::ExitStatus& status) { return status.code ? *status.code : -1; }

void pump_engine_stream(process::UniqueFd stream, std::string_view label, LineObserver observer,
                        std::shared_ptr<SharedOutput> output, runtime::Sender<Done> done) {
    std::string pending;
    char chunk[k_read_chunk];
    for (;;) {
        const ssize_t n = ::read(stream.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string_view bytes(chunk, static_cast<std::size_t>(n));
        if (output) {
            std::lock_guard lock(output->mutex);
            if (output->bytes.size() < k_output_buffer_bytes) output->bytes.append(bytes);
        }
        // Each chunk is decoded alone: a character split across two reads becomes U+FFFD.
        pending += text::lossy_utf8(bytes);
        give_lines(pending, label, observer);
    }
    if (observer && *observer && !text::trim(pending).empty()) (*observer)(label, text::trim_end(pending));
    stream.reset();
    done.send(Done{});
}

void pump_stdout_json_lines(process::UniqueFd stream, runtime::Sender<nlohmann::json> values,
                            runtime::Sender<Done> done) {
    // The raw bytes of each line: a line that is not UTF-8 ends the reading, so it must not be
    // decoded with replacement first. An over-long line keeps its first k_json_line_cap bytes.
    std::string line, buffer(process::k_line_buffer_bytes, '\0');
    bool over = false, ended = false;
    auto take_line = [&]() -> bool {  // false: stop reading
        std::string_view l(line);
        if (l.ends_with('\r')) l.remove_suffix(1);
        if (!text::is_valid_utf8(l)) return false;
        while (l.ends_with('\r')) l.remove_suffix(1);
        bool go_on = true;
        if (!text::trim(l).empty())
            if (auto value = brind::json::parse_strict(l)) go_on = values.send(std::move(*value));
        line.clear();
        over = false;
        return go_on;
    };
    while (!ended) {
        const ssize_t n = ::read(stream.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const auto nl = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, nl);
            if (!over) {
                line.append(piece.substr(0, std::min(piece.size(), process::k_json_line_cap - line.size())));
                over = line.size() >= process::k_json_line_cap;
            }
            if (nl == std::string_view::npos) break;
            chunk.remove_prefix(nl + 1);
            if (!take_line()) {
                ended = true;
                break;
            }
        }
    }
    if (!ended && !line.empty()) (void)take_line();
    stream.reset();
    done.send(Done{});
    done.reset();
    values.reset();
}

bool start_stream_reader(std::string name, process::UniqueFd stream, std::string_view label, LineObserver observer,
                         std::shared_ptr<SharedOutput> output, runtime::Sender<Done> done) {
    auto fd = std::make_shared<process::UniqueFd>(std::move(stream));
    return start_detached(std::move(name), [fd, label = std::string(label), observer = std::move(observer),
                                            output = std::move(output), done = std::move(done)]() mutable {
        pump_engine_stream(std::move(*fd), label, observer, output, std::move(done));
    });
}

bool start_json_reader(std::string name, process::UniqueFd stream, runtime::Sender<nlohmann::json> values,
                       runtime::Sender<Done> done) {
    auto fd = std::make_shared<process::UniqueFd>(std::move(stream));
    return start_detached(std::move(name), [fd, values = std::move(values), done = std::move(done)]() mutable {
        pump_stdout_json_lines(std::move(*fd), std::move(values), std::move(done));
    });
}

process::SpawnOptions launch_options(const EngineLaunch& launch, const std::vector<std::string>& args,
                                     const fs::path& folder) {
    process::SpawnOptions spawn;
    spawn.argv.push_back(launch.program);
    spawn.argv.insert(spawn.argv.end(), launch.args.begin(), launch.args.end());
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = existing_directory(folder).string();
    spawn.in = process::SpawnOptions::Stdio::null;
    spawn.out = process::SpawnOptions::Stdio::pipe;
    spawn.err = process::SpawnOptions::Stdio::pipe;
    spawn.new_process_group = true;
    return spawn;
}

JsonChildStreams start_json_child_readers(const std::string& name, process::UniqueFd out, process::UniqueFd err,
                                          LineObserver err_observer) {
    auto [values, values_rx] = runtime::make_channel<nlohmann::json>();
    auto [out_done, out_done_rx] = runtime::make_channel<Done>();
    auto [err_done, err_done_rx] = runtime::make_channel<Done>();
    start_json_reader(name + "-out", std::move(out), std::move(values), std::move(out_done));
    // Standard error is drained into a buffer nobody reads: only the observer sees it.
    start_stream_reader(name + "-err", std::move(err), "stderr", std::move(err_observer),
                        std::make_shared<SharedOutput>(), std::move(err_done));
    return JsonChildStreams{std::move(values_rx), std::move(out_done_rx), std::move(err_done_rx)};
}

process::ExitStatus finish_json_child(process::Child& child, const runtime::CancelToken& stop, JsonChildStreams& streams,
                                      std::chrono::milliseconds exit_wait, std::chrono::milliseconds grace) {
    process::ExitStatus status;
    if (stop && stop->raised()) {
        process::kill_process_group(child);
        if (auto s = child.wait()) status = *s;
    } else if (auto s = wait_child_with_deadline(child, exit_wait)) {
        status = *s;
    }
    (void)streams.out_done.recv_for(grace);
    (void)streams.err_done.recv_for(grace);
    return status;
}

Result<process::ExitStatus> wait_child_with_deadline(process::Child& child, std::chrono::milliseconds limit) {
    auto ended = child.wait_until(std::chrono::steady_clock::now() + limit, nullptr);
    if (!ended) return fail(std::move(ended.error()));
    if (*ended) return **ended;
    process::kill_process_group(child);
    return child.wait();
}

Result<EngineOutput> run_engine_command(const std::vector<std::string>& args, const fs::path& folder,
                                        std::uint64_t limit_secs, const runtime::CancelToken& cancel,
                                        const EngineCommandOptions& options) {
    const auto found = search::find_engine_binary();
    if (!found) return fail(std::string(k_engine_not_found));
    const EngineLaunch launch = find_engine_cli_script(*found);

    process::SpawnOptions spawn = launch_options(launch, args, folder);
    // Version, list, install and update runs need no provider key, and an installed
    // package's scripts run inside them.
    process::withhold_inherited_env(spawn, tools::provider_key_variables());
    auto started = process::spawn_bounded(std::move(spawn));
    if (!started) return fail(format_engine_start_error(launch.program, started.error()));
    process::Child& child = **started;

    process::UniqueFd out = child.take_stdout();
    if (!out) return fail("engine stdout");
    process::UniqueFd err = child.take_stderr();
    if (!err) return fail("engine stderr");

    auto output = std::make_shared<SharedOutput>();
    auto [out_done, out_done_rx] = runtime::make_channel<Done>();
    auto [err_done, err_done_rx] = runtime::make_channel<Done>();
    start_stream_reader("engine-out", std::move(out), "stdout", nullptr, output, std::move(out_done));
    start_stream_reader("engine-err", std::move(err), "stderr", nullptr, output, std::move(err_done));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_secs);
    auto ended = child.wait_until(deadline, cancel.get());
    if (!ended) return fail(Error("cannot wait for the engine: " + ended.error().message()));
    if (!*ended) {
        process::kill_process_group(child);
        if (cancel && cancel->raised()) return fail(std::string(k_cancelled));
        return fail("the engine timed out after " + std::to_string(limit_secs) + "s");
    }
    const process::ExitStatus status = **ended;
    (void)out_done_rx.recv_for(options.reader_grace);
    (void)err_done_rx.recv_for(options.reader_grace);
    EngineOutput result;
    {
        std::lock_guard lock(output->mutex);
        result.output = output_text(output->bytes);
    }
    result.code = exit_code_of(status);
    result.success = status.success();
    return result;
}

}  // namespace brind::engine
