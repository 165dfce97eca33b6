#include "tools/search/grep_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tools/search/search_walk.hpp"

namespace brind::tools {

namespace {

// Work waiting for a reader, and what readers hand back, by walk position.
constexpr std::size_t k_max_queued_files = 4096;
constexpr std::size_t k_max_threads = 8;
constexpr std::size_t k_max_batch_files = 64;

struct LineMatch {
    std::uint64_t line;
    std::string text;
};

// The whole of a regular file; nothing when it cannot be opened or read, is not a regular file
// any more, or is over `max_bytes`. `name` is opened below the folder open at `dir_fd` (the
// kernel then resolves only the names below the searched folder, not its whole path again for
// every file), or as it stands when `dir_fd` is -1.
bool read_small_file(int dir_fd, const char* name, std::uint64_t max_bytes, std::string& out) {
    auto file = files::open_regular_file_at(dir_fd >= 0 ? dir_fd : AT_FDCWD, name,
                                            {.follow_links = false, .back_to_blocking = false});
    if (!file || static_cast<std::uint64_t>(file->info.st_size) > max_bytes) return false;
    const process::UniqueFd& fd = file->fd;
    const auto size = static_cast<std::size_t>(file->info.st_size);
    out.clear();
    out.reserve(size + 1);
    // A read of a regular file comes back short only at its end, so one read of a byte more
    // than its size takes it all; one that fills it shows a file that grew since, read on up
    // to one byte past the cap.
    ssize_t got = 0;
    out.resize_and_overwrite(size + 1, [&](char* data, std::size_t) {
        got = ::read(fd.get(), data, size + 1);
        return static_cast<std::size_t>(std::max<ssize_t>(got, 0));
    });
    if (got < 0 && errno != EINTR) return false;
    if (got >= 0 && static_cast<std::size_t>(got) <= size) return true;
    if (!files::read_to_end(fd.get(), out, static_cast<std::size_t>(max_bytes) + 1 - out.size())) return false;
    return out.size() <= max_bytes;
}

// The newlines in [from, to), sixteen bytes at a time: a match far into a large file counts all
// the lines before it, which std::count does a byte at a time into a wide sum.
std::uint64_t count_newlines(const char* from, const char* to) {
    std::uint64_t count = 0;
#ifdef __SSE2__
    const __m128i newline = _mm_set1_epi8('\n');
    for (; to - from >= 16; from += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        count += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, newline)))));
    }
#endif
    return count + static_cast<std::uint64_t>(std::count(from, to, '\n'));
}

// A file for a reader: its path, and where in it the name below the searched folder starts
// (the name is worked out only for a file that has matches).
struct QueuedFile {
    std::string path;
    std::size_t name_at;
};

// The searcher of one reader thread; its buffers are reused from file to file.
class LineSearcher {
public:
    LineSearcher(std::string_view lowered_query, const GrepLimits& limits, int dir_fd)
        : query_(lowered_query), limits_(limits), dir_fd_(dir_fd) {}

    // Appends the file's matching lines to `out`, at most max_matches of them.
    void search_file(const QueuedFile& file, std::vector<GrepMatch>& out) {
        found_.clear();
        const bool below = dir_fd_ >= 0 && file.name_at < file.path.size();
        if (!read_small_file(below ? dir_fd_ : -1, file.path.c_str() + (below ? file.name_at : 0),
                             limits_.max_file_bytes, content_))
            return;
        if (query_.empty()) {
            if (!text::is_valid_utf8(content_)) return;
            every_line(found_);
        } else {
            // A file that is not valid UTF-8 is skipped whatever it holds, so the check waits
            // until there is something to skip: most files searched have no match.
            matching_lines(found_);
            if (!found_.empty() && !text::is_valid_utf8(content_)) found_.clear();
        }
        if (found_.empty()) return;
        const std::string name = walked_path_text(std::string_view(file.path).substr(file.name_at));
        for (auto& l : found_) out.push_back({name, l.line, std::move(l.text)});
    }

private:
    void add(std::vector<LineMatch>& found, std::uint64_t line, std::size_t start, std::size_t content_end) {
        const std::string_view raw = std::string_view(content_).substr(start, content_end - start);
        found.push_back({line, std::string(text::take_chars(text::trim(raw), limits_.max_text_chars))});
    }

    // The end of the line's text: before its "\n", and before a "\r" that precedes that "\n".
    std::size_t content_end(std::size_t start, std::size_t line_end) const {
        if (line_end < content_.size() && line_end > start && content_[line_end - 1] == '\r') return line_end - 1;
        return line_end;
    }

    void every_line(std::vector<LineMatch>& found) {
        std::uint64_t line = 1;
        for (std::size_t start = 0; start < content_.size() && found.size() < limits_.max_matches; ++line) {
            std::size_t end = content_.find('\n', start);
            if (end == std::string::npos) end = content_.size();
            add(found, line, start, content_end(start, end));
            start = end + 1;
        }
    }

    // Finds the query in the whole file, then the line around each hit: one pass over the
    // bytes instead of a lowered copy of every line.
    void matching_lines(std::vector<LineMatch>& found) {
        const std::string_view hay = content_;
        std::size_t counted_to = 0;  // line numbers are counted up to here
        std::uint64_t line = 1;
        std::size_t from = 0;
        while (from < hay.size() && found.size() < limits_.max_matches) {
            const std::size_t hit = text::find_ascii_folded(hay.substr(from), query_);
            if (hit == std::string_view::npos) break;
            const std::size_t pos = from + hit;
            const std::size_t nl_before = pos == 0 ? std::string::npos : hay.rfind('\n', pos - 1);
            const std::size_t start = nl_before == std::string::npos ? 0 : nl_before + 1;
            std::size_t end = hay.find('\n', pos);
            if (end == std::string::npos) end = hay.size();
            const std::size_t text_end = content_end(start, end);
            // A hit that runs into the line's end cannot be the line's; no later hit in the line
            // can be either.
            if (pos + query_.size() <= text_end) {
                line += count_newlines(hay.data() + counted_to, hay.data() + start);
                counted_to = start;
                add(found, line, start, text_end);
            }
            from = end + 1;
        }
    }

    std::string_view query_;
    GrepLimits limits_;
    int dir_fd_;  // the searched folder, or -1
    std::string content_;
    std::vector<LineMatch> found_;
};

// The files of one search in walk order, read by a pool of threads, collected in order. The
// walker hands them over in batches, and a reader takes a whole batch, so the walker and the
// readers meet on the lock once a batch instead of about three times a file.
class OrderedReaders {
public:
    OrderedReaders(std::string_view lowered_query, const GrepLimits& limits, int dir_fd, std::size_t threads)
        : query_(lowered_query), limits_(limits), dir_fd_(dir_fd) {
        for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }
    ~OrderedReaders() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        for (auto& w : workers_) w.join();
    }

    // Queues a file; false once the matches have reached the cap (nothing more is needed).
    bool add(QueuedFile file, GrepOutcome& out) {
        filling_.files.push_back(std::move(file));
        if (filling_.files.size() < batch_files_) return !capped_.load(std::memory_order_relaxed);
        std::unique_lock lock(mutex_);
        publish(lock);
        collect(lock, out, false);
        return !capped_.load(std::memory_order_relaxed);
    }

    // Waits for every queued file and collects the rest of the matches.
    void finish(GrepOutcome& out) {
        std::unique_lock lock(mutex_);
        publish(lock);
        collect(lock, out, true);
    }

    bool capped() const { return capped_.load(std::memory_order_relaxed); }

private:
    struct Batch {
        std::vector<QueuedFile> files;
        std::vector<GrepMatch> matches;  // of all its files, in their order
        bool done = false;
    };

    // Batches start at one file and double, so a search of a few files still spreads them
    // over the readers, while a large tree goes by k_max_batch_files.
    void publish(std::unique_lock<std::mutex>&) {
        if (filling_.files.empty()) return;
        queued_files_ += filling_.files.size();
        batches_.push_back(std::move(filling_));
        filling_ = {};
        batch_files_ = std::min(batch_files_ * 2, k_max_batch_files);
        work_ready_.notify_one();
    }

    // Moves finished results into `out` in walk order. With `all`, waits for every queued
    // file; otherwise waits only while more than the bound are queued.
    void collect(std::unique_lock<std::mutex>& lock, GrepOutcome& out, bool all) {
        while (!capped() && collected_ < batches_.size()) {
            Batch& batch = batches_[collected_];
            if (!batch.done) {
                if (!all && queued_files_ <= k_max_queued_files) break;
                result_ready_.wait(lock);
                continue;
            }
            for (auto& m : batch.matches) {
                out.matches.push_back(std::move(m));
                if (out.matches.size() >= limits_.max_matches) {
                    capped_.store(true, std::memory_order_relaxed);
                    break;
                }
            }
            queued_files_ -= batch.files.size();
            batch = {};
            ++collected_;
        }
        if (capped()) work_ready_.notify_all();
    }

    void work() {
        LineSearcher searcher(query_, limits_, dir_fd_);
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [this] { return closing_ || capped() || next_ < batches_.size(); });
            if (closing_ || capped()) return;
            // A deque's elements stay where they are while others are added behind them.
            Batch& batch = batches_[next_++];
            lock.unlock();
            std::vector<GrepMatch> matches;
            for (const QueuedFile& file : batch.files) {
                // Past the cap nothing more is collected.
                if (capped()) break;
                searcher.search_file(file, matches);
            }
            lock.lock();
            batch.matches = std::move(matches);
            batch.done = true;
            result_ready_.notify_all();
        }
    }

    std::string_view query_;
    GrepLimits limits_;
    int dir_fd_;
    Batch filling_;  // the walker's own, not yet queued
    std::size_t batch_files_ = 1;
    std::mutex mutex_;
    std::condition_variable work_ready_, result_ready_;
    std::deque<Batch> batches_;        // guarded by mutex_, as are the counts below
    std::size_t next_ = 0, collected_ = 0, queued_files_ = 0;
    std::atomic<bool> capped_{false};  // set under mutex_, read anywhere
    bool closing_ = false;
    std::vector<std::thread> workers_;
};

std::size_t thread_count(std::size_t asked) { return asked ? asked : search_thread_count(k_max_threads); }

}  // namespace

bool grep_filter_accepts(std::string_view filter, std::string_view name) {
    while (filter.starts_with("./")) filter.remove_prefix(2);
    if (filter == "*") return true;
    if (filter.starts_with("*.")) {
        const std::string_view ext = filter.substr(2);
        return name.size() > ext.size() && name.ends_with(ext) && name[name.size() - ext.size() - 1] == '.';
    }
    return name == filter;
}

GrepOutcome grep_files(std::string_view folder, std::string_view query, const std::optional<std::string>& filter,
                       const GrepLimits& limits, std::size_t threads) {
    GrepOutcome out;
    const std::string lowered = text::ascii_lower(query);
    // Opened as the walk opens its base: through a link to a folder, and not at all when it is
    // a file (that one is read by its path).
    const process::UniqueFd dir(
        ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    OrderedReaders readers(lowered, limits, dir.get(), thread_count(threads));
    std::size_t considered = 0;
    walk_tree(folder, [&](const WalkEntry& e) {
        // The searched folder itself is searched whatever its name.
        if (e.depth > 0 && is_skipped_dir(e)) return WalkStep::skip_dir;
        if (e.type != EntryType::file) return WalkStep::next;
        if (considered == limits.max_files) {
            out.truncated = true;
            return WalkStep::stop;
        }
        ++considered;
        const std::size_t name_at =
            e.depth == 0 ? e.path.size() : static_cast<std::size_t>(e.below_base(folder.size()).data() - e.path.data());
        if (filter && !grep_filter_accepts(*filter, walked_path_text(e.path.substr(name_at))))
            return WalkStep::next;
        return readers.add({std::string(e.path), name_at}, out) ? WalkStep::next : WalkStep::stop;
    }, {}, [](const WalkEntry& e) { return !is_skipped_dir(e); });
    readers.finish(out);
    if (readers.capped()) out.truncated = true;
    return out;
}

}  // namespace brind::tools
