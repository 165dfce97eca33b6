#include "tools/programs/hidden_command.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/providers.hpp"
#include "tools/programs/output_batch.hpp"
#include "tools/programs/output_capture.hpp"

namespace brind::tools {

namespace {

// Once told to end, a reader only takes what is already in its pipe; this bounds the wait for
// that (a line sink that blocks is the only thing that could make it longer).
constexpr std::chrono::milliseconds k_reader_end_limit{5000};

// The deadline is on the process clock, which a test may move by hand, so the wait for the
// child looks at that clock again at least this often.
constexpr std::chrono::milliseconds k_deadline_slice{100};

// Waits until the child ends, `stop` is raised or the process clock reaches `deadline`:
// nullopt unless the child ended. `each_slice` (may be empty) runs between the slices.
Result<std::optional<process::ExitStatus>> wait_for_child(process::Child& child, const runtime::CancelToken& stop,
                                                          std::chrono::steady_clock::time_point deadline,
                                                          const std::function<void()>& each_slice) {
    for (;;) {
        if (each_slice) each_slice();
        const auto left = deadline - runtime::clock().mono();
        if (left <= std::chrono::steady_clock::duration::zero()) return std::optional<process::ExitStatus>();
        const auto slice = std::min<std::chrono::steady_clock::duration>(left, k_deadline_slice);
        auto ended = child.wait_until(std::chrono::steady_clock::now() + slice, stop.get());
        if (!ended || *ended || (stop && stop->raised())) return ended;
    }
}

// Ends the readers still waiting on a pipe (a grandchild may hold it) and waits for them, so no
// reader thread outlives the call.
void end_readers(const OutputCapture& capture) {
    capture.end();
    capture.wait_finished(k_reader_end_limit);
}

// Lets each stream's grace run out first: the first reader to finish, then the second.
void collect_readers(const OutputCapture& capture) {
    capture.wait_finished(1, k_reader_grace);
    capture.wait_finished(2, k_reader_grace);
    end_readers(capture);
}

// The last `n` characters of valid UTF-8 text.
std::string_view last_chars(std::string_view s, std::size_t n) {
    std::size_t start = s.size();
    for (std::size_t seen = 0; start > 0 && seen < n;) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) ++seen;
    }
    return s.substr(start);
}

std::vector<std::string_view> non_blank_lines(std::string_view text) {
    std::vector<std::string_view> kept;
    for (std::string_view line : text::split(text, "\n")) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!text::trim(line).empty()) kept.push_back(line);
    }
    return kept;
}

bool reads_like_failure(std::string_view line) {
    static constexpr std::array<std::string_view, 8> k_words = {
        "fail", "error", "exception", "traceback", "assert", "unhandled", "not found", "cannot"};
    const std::string lower = text::ascii_lower(line);
    return std::ranges::any_of(k_words, [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::string join_lines(auto first, auto last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (it != first) out += '\n';
        out += *it;
    }
    return out;
}

std::string timed_out_text(std::chrono::seconds limit) {
    return "command timed out after " + std::to_string(limit.count()) +
           "s and was stopped - do not run the same wait again. A dev server or a watcher belongs in run_command "
           "with background: true; a long build, render or suite reruns with a bigger timeoutSecs";
}

}  // namespace

std::vector<std::string> provider_key_variables() {
    std::vector<std::string> names;
    for (const auto& provider : state::provider_descriptors()) {
        const auto name = state::get_provider_key_env_name(provider.key_spelling());
        if (name && std::ranges::find(names, *name) == names.end()) names.emplace_back(*name);
    }
    return names;
}

Result<HiddenCommandOutput> run_hidden_command(const std::filesystem::path& cwd,
                                               std::shared_ptr<const OutputSink> sink,
                                               const runtime::CancelToken& stop, std::string_view line,
                                               std::chrono::seconds limit, const std::function<void()>& each_slice) {
    if (stop && stop->raised()) return fail("cancelled");
    // Taken before the child starts: whatever the child does happens after it.
    const auto deadline = runtime::clock().mono() + limit;
    const auto shell = process::build_login_shell_command(line);
    process::SpawnOptions options;
    options.argv.push_back(shell.program);
    options.argv.insert(options.argv.end(), shell.args.begin(), shell.args.end());
    options.cwd = cwd.string();
    // Not inherited: a command that asks a question reads end of file at once instead of
    // waiting for the deadline.
    options.in = process::SpawnOptions::Stdio::null;
    process::withhold_inherited_env(options, provider_key_variables());
    options.out = options.err = process::SpawnOptions::Stdio::pipe;
    options.new_process_group = true;
    auto spawned = process::spawn(std::move(options));
    if (!spawned) return fail(Error("spawn hidden process", std::move(spawned).error()));
    process::Child& child = **spawned;

    auto capture = OutputCapture::start(child, std::move(sink));
    if (!capture) {
        process::kill_process_group(child);
        return fail(Error("spawn hidden process", std::move(capture).error()));
    }

    auto ended = wait_for_child(child, stop, deadline, each_slice);
    if (!ended) {
        process::kill_process_group(child);
        end_readers(*capture);
        return fail("wait failed: " + ended.error().long_form());
    }
    HiddenCommandOutput output;
    if (!*ended) {
        // Stop or deadline: the whole group goes, then the child is reaped.
        process::kill_process_group(child);
        if (stop && stop->raised()) {
            end_readers(*capture);  // nothing of the output is returned
            return fail("cancelled");
        }
        output.timed_out = true;
    } else {
        output.exit_code = (*ended)->code ? *(*ended)->code : -1;
    }
    collect_readers(*capture);
    output.stdout_text = text::lossy_utf8(capture->out()->copy());
    output.stderr_text = text::lossy_utf8(capture->err()->copy());
    return output;
}

std::chrono::seconds foreground_limit(std::optional<std::uint64_t> requested) {
    return std::chrono::seconds(
        std::clamp(requested.value_or(k_foreground_default_secs), k_foreground_min_secs, k_foreground_max_secs));
}

std::string command_failure_summary(std::string_view stdout_text, std::string_view stderr_text) {
    if (const auto err = text::trim(stderr_text); !err.empty()) return std::string(text::take_chars(err, k_summary_chars));
    const auto kept = non_blank_lines(stdout_text);
    if (kept.empty()) return {};
    std::string summary;
    const auto hit = std::ranges::find_if(kept, reads_like_failure);
    if (hit == kept.begin()) {
        summary = join_lines(kept.begin(), kept.end());
    } else if (hit != kept.end()) {
        summary = std::string(*hit) + "\n" + join_lines(kept.begin(), kept.end());
    } else {
        const std::size_t from = kept.size() > 20 ? kept.size() - 20 : 0;
        summary = join_lines(kept.begin() + static_cast<std::ptrdiff_t>(from), kept.end());
    }
    return std::string(text::take_chars(summary, k_summary_chars));
}

Result<nlohmann::json> run_foreground_command(const ToolContext& ctx, std::string_view line,
                                              std::optional<std::uint64_t> timeout_secs) {
    const auto limit = foreground_limit(timeout_secs);
    // The page gets the lines while the command runs, a few batches a second at most; the
    // batcher's last lines go on when it is dropped, before the reply.
    OutputBatcher batches(ctx.output_sink);
    auto run = TRY(run_hidden_command(ctx.workspace_root, batches.line_sink(), ctx.stop, line, limit,
                                      [&batches] { batches.flush_if_due(); }));
    batches.flush();
    if (run.timed_out) return fail(timed_out_text(limit));
    if (run.exit_code != 0)
        return fail("exit " + std::to_string(run.exit_code.value_or(-1)) + ": " +
                    command_failure_summary(run.stdout_text, run.stderr_text));
    return nlohmann::json{{"ok", true},
                          {"exitCode", 0},
                          {"stdout", std::move(run.stdout_text)},
                          {"stderr", std::string(last_chars(run.stderr_text, k_reply_stderr_chars))}};
}

}  // namespace brind::tools
