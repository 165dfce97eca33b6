#include "docs/pdf_reader.hpp"

#include "docs/pdf_child.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brind::docs {
namespace {

// What the reader thread hands over, once.
struct OutputSlot {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<std::string> bytes;  // empty when the reader failed
};

void write_all_and_close(process::UniqueFd fd, std::shared_ptr<const std::string> input) {
    std::size_t done = 0;
    while (done < input->size()) {
        const ssize_t n = ::write(fd.get(), input->data() + done, input->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child stopped reading; its answer decides
        done += std::size_t(n);
    }
}

void read_capped(process::UniqueFd fd, std::shared_ptr<OutputSlot> slot) {
    std::optional<std::string> out;
    try {
        std::string bytes;
        char buffer[1 << 16];
        while (bytes.size() < k_pdf_output_cap) {
            const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, k_pdf_output_cap - bytes.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, std::size_t(n));
        }
        out = std::move(bytes);
    } catch (...) {
        out.reset();
    }
    fd.reset();
    std::lock_guard lock(slot->mutex);
    slot->bytes = std::move(out);
    slot->done = true;
    slot->ready.notify_all();
}

// Kill the whole group (a renderer the child started goes with it), close, reap.
void end_pdf_child(process::Child& child) { process::kill_process_group(child); }

std::vector<std::pair<std::string, std::string>> child_environment(const PdfChildRunner& runner) {
    auto env = runner.env;
    env.emplace_back(k_pdf_child_memory_variable, std::to_string(runner.memory_mb));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory needs the address space, so its child is bounded by its
    // resident memory instead.
    const char* base = std::getenv("ASAN_OPTIONS");
    std::string options = base ? base : "";
    if (!options.empty()) options += ':';
    options += "hard_rss_limit_mb=" + std::to_string(runner.memory_mb);
    env.emplace_back("ASAN_OPTIONS", std::move(options));
#endif
    return env;
}

}  // namespace

namespace {

// Whether the child program at `path` (its file as `st` describes it) belongs to this release,
// asked once per file: it prints its version for --bm-pdf-version.
bool child_of_this_release(const std::string& path, const struct stat& st) {
    struct Asked {
        std::string path;
        struct timespec changed;
        off_t size;
        bool same;
    };
    static std::mutex mutex;
    static std::vector<Asked> asked;
    {
        std::lock_guard lock(mutex);
        for (const Asked& a : asked)
            if (a.path == path && a.changed.tv_sec == st.st_mtim.tv_sec && a.changed.tv_nsec == st.st_mtim.tv_nsec &&
                a.size == st.st_size)
                return a.same;
    }
    process::SpawnOptions options;
    options.argv = {path, std::string(k_pdf_version_flag)};
    options.err = process::SpawnOptions::Stdio::null;
    auto ran = process::run(std::move(options), std::chrono::seconds(10), nullptr, 4096);
    const bool same = ran && !ran->timed_out && ran->status.success() && text::trim(ran->out) == pdf_child_version();
    std::lock_guard lock(mutex);
    asked.push_back({path, st.st_mtim, st.st_size, same});
    return same;
}

}  // namespace

std::string pdf_child_beside(const std::filesystem::path& running) {
    const std::filesystem::path beside = running.parent_path() / k_pdf_child_program;
    if (files::is_executable_file(beside)) return beside.string();
    return "/proc/self/exe";
}

std::string pdf_pages_child_for(const std::string& program) {
    const std::filesystem::path path(program);
    if (path.filename() != k_pdf_child_program) return program;
    const std::filesystem::path pages = path.parent_path() / k_pdf_pages_child_program;
    return files::is_executable_file(pages) ? pages.string() : program;
}

std::string pdf_child_to_start(const std::string& program) {
    const std::filesystem::path name = std::filesystem::path(program).filename();
    if (name != k_pdf_child_program && name != k_pdf_pages_child_program) return program;
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && child_of_this_release(program, st)) return program;
    return "/proc/self/exe";
}

std::string default_pdf_child_program() {
    std::error_code ec;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !running.is_absolute()) return "/proc/self/exe";
    return pdf_child_beside(running);
}

Result<std::string> parse_child_status(std::string_view output) {
    if (output.empty()) return fail(std::string(k_pdf_unsafe));
    if (output[0] == 'T') return text::lossy_utf8(output.substr(1));
    if (output[0] == 'E') return fail(text::lossy_utf8(output.substr(1)));
    return fail(std::string(k_pdf_unsafe));
}

Result<std::string> run_pdf_child_with_deadline(const PdfChildRunner& runner, std::vector<std::string> args,
                                                std::string_view input, std::chrono::milliseconds deadline) {
    // The writer must see a child that stops reading as an error, not die of it.
    process::ignore_sigpipe();
    process::SpawnOptions options;
    options.argv.push_back(pdf_child_to_start(runner.program));
    options.argv.insert(options.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    options.env_set = child_environment(runner);
    options.in = options.out = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    options.new_process_group = true;
    auto spawned = process::spawn(std::move(options));
    if (!spawned) return fail(std::string(k_pdf_unsafe));
    process::Child& child = **spawned;
    process::UniqueFd in = child.take_stdin();
    process::UniqueFd out = child.take_stdout();
    if (!in || !out) {
        end_pdf_child(child);
        return fail(std::string(k_pdf_unsafe));
    }

    auto slot = std::make_shared<OutputSlot>();
    try {
        std::thread(write_all_and_close, std::move(in), std::make_shared<const std::string>(input)).detach();
        std::thread(read_capped, std::move(out), slot).detach();
    } catch (...) {
        end_pdf_child(child);
        return fail(std::string(k_pdf_unsafe));
    }

    std::optional<std::string> bytes;
    {
        std::unique_lock lock(slot->mutex);
        if (!slot->ready.wait_for(lock, deadline, [&] { return slot->done; })) {
            lock.unlock();
            end_pdf_child(child);
            return fail(std::string(k_pdf_too_slow));
        }
        bytes = std::move(slot->bytes);
    }
    if (!bytes) {
        end_pdf_child(child);
        return fail(std::string(k_pdf_unsafe));
    }
    if (bytes->size() > k_pdf_output_limit) {
        end_pdf_child(child);
        return fail(std::string(k_pdf_unpacked_too_large));
    }
    auto status = child.wait_until(std::chrono::steady_clock::now() + runner.exit_wait, nullptr);
    if (!status || !*status) {
        end_pdf_child(child);
        return fail(std::string(k_pdf_unsafe));
    }
    if (!(*status)->success()) return fail(std::string(k_pdf_unsafe));
    return parse_child_status(*bytes);
}

Result<PdfTextResult> read_pdf_text_in_child(std::string_view pdf, const PdfChildRunner& runner) {
    if (::access(runner.program.c_str(), X_OK) != 0) return fail(std::string(k_pdf_unsafe));
    std::string payload =
        TRY(run_pdf_child_with_deadline(runner, {std::string(k_pdf_text_flag)}, pdf, runner.text_deadline));
    auto result = decode_text_payload(payload);
    if (!result) return fail(std::string(k_pdf_unsafe));
    return std::move(*result);
}

}  // namespace brind::docs
