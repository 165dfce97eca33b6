#include "docs/pdf_child.hpp"

#include "docs/pdf_protocol.hpp"
#include "docs/pdf_render.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace brind::docs {

std::optional<std::string> run_on_worker_thread(std::function<std::string()> work) {
    struct Job {
        std::function<std::string()> work;
        std::optional<std::string> answer;
    } job{std::move(work), std::nullopt};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attr, k_pdf_worker_stack_bytes);
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
            j->answer = j->work();
        } catch (...) {
            j->answer.reset();
        }
        return nullptr;
    };
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(job.answer);
}

std::string run_pdf_pages_child_mode(std::string input, std::uint32_t first_page, std::uint32_t page_count,
                                     std::filesystem::path folder) {
    PdfPagesRequest request{std::move(input), std::move(folder), first_page, page_count};
    auto answer = run_on_worker_thread([&request]() -> std::string {
        auto pages = render_pdf_pages(request);
        if (!pages) return encode_failure_answer(pages.error().message());
        return encode_pages_answer(*pages);
    });
    return answer ? std::move(*answer) : encode_failure_answer(k_pdf_unsafe);
}

// Reads straight into the string, sized from the file when standard input is one (a byte
// more, to meet the end without growing), else from 256 KiB, doubling: appending 64 KiB
// pieces from a buffer copied a large PDF up to three times and took a page fault for every
// page of each larger string.
std::string read_pdf_child_input(int fd) {
    struct stat st {};
    std::size_t room = std::size_t(256) << 10;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) room = std::size_t(st.st_size) + 1;
    std::string out(std::min(room, k_pdf_input_limit), '\0');
    std::size_t size = 0;
    while (size < k_pdf_input_limit) {
        if (size == out.size()) out.resize(std::min(out.size() * 2, k_pdf_input_limit));
        const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += std::size_t(n);
    }
    out.resize(size);
    return out;
}

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// The bound the parent named, or the default for a number that is missing or not plain.
rlim_t child_address_space() {
    std::uint64_t mb = k_pdf_child_memory_mb;
    if (const char* named = std::getenv(k_pdf_child_memory_variable)) {
        std::uint64_t value = 0;
        const char* end = named + std::strlen(named);
        const auto [stop, ec] = std::from_chars(named, end, value);
        if (ec == std::errc{} && stop == end && value > 0 && value <= (1ull << 30)) mb = value;
    }
    return rlim_t(mb) << 20;
}
#endif

}  // namespace

void set_child_limits() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__)
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0) {
        space.rlim_cur = std::min(space.rlim_max, child_address_space());
        ::setrlimit(RLIMIT_AS, &space);
    }
#endif
}

void answer_and_exit(const std::string& answer) {
    std::size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = ::write(1, answer.data() + done, answer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += std::size_t(n);
    }
    // No exit handlers: the child's one job is done, and a library's leftovers at exit must
    // not turn a good answer into a failed status.
    ::_exit(0);
}

void pdf_pages_child_main(std::uint32_t first_page, std::uint32_t page_count, std::optional<std::filesystem::path> folder) {
    set_child_limits();
    std::filesystem::path out = folder ? std::move(*folder) : pdf_pages_temp_dir();
    answer_and_exit(run_pdf_pages_child_mode(read_pdf_child_input(), first_page, page_count, std::move(out)));
}

}  // namespace brind::docs
