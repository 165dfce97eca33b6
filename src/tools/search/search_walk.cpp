#include "tools/search/search_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::tools {

namespace {

// Room for the listing of a few hundred entries per call, so most folders take one call and
// the one that says the listing is over.
constexpr std::size_t k_listing_buffer_bytes = 64 * 1024;
// Folders this deep or less keep their descriptor open while their entries are walked, so a
// child opens relative to it instead of by its whole path; deeper ones are opened by path.
constexpr std::size_t k_open_folder_depth = 32;
// Helpers list folders ahead once the walk has found this many folders to enter: a small
// tree is walked before threads would have started.
constexpr std::size_t k_prefetch_after_folders = 16;
constexpr std::size_t k_max_prefetch_threads = 4;
// Listings done ahead and not yet walked are held up to about this many bytes.
constexpr std::size_t k_max_prefetched_bytes = 16 << 20;
constexpr std::uint32_t k_no_slot = UINT32_MAX;

constexpr int k_child_open_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

EntryType type_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return EntryType::file;
    if (S_ISDIR(mode)) return EntryType::dir;
    if (S_ISLNK(mode)) return EntryType::symlink;
    return EntryType::other;
}

EntryType type_of_dirent(unsigned char d_type) {
    switch (d_type) {
    case DT_REG: return EntryType::file;
    case DT_DIR: return EntryType::dir;
    case DT_LNK: return EntryType::symlink;
    default: return EntryType::other;
    }
}

// The kernel's record of one listed entry (linux_dirent64; glibc declares no type for it).
struct KernelDirent {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// One folder's entries, "." and ".." left out: their names in one buffer, in listing order.
struct Listing {
    struct Item {
        std::uint32_t offset;
        std::uint32_t length;
        EntryType type;
        std::uint32_t slot = k_no_slot;  // a folder's place in the prefetch, when it has one
    };
    std::string names;
    std::vector<Item> items;

    std::string_view name(const Item& item) const { return std::string_view(names).substr(item.offset, item.length); }
    std::size_t bytes() const { return names.size() + items.size() * sizeof(Item); }
};

// Reads the folder open at `fd` into `out`. A read that fails part way keeps what came before
// it, as the end of the listing.
void read_listing(int fd, char* buffer, Listing& out) {
    out.names.clear();
    out.items.clear();
    while (true) {
        const long got = ::syscall(SYS_getdents64, fd, buffer, k_listing_buffer_bytes);
        if (got <= 0) return;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const KernelDirent*>(buffer + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            EntryType type;
            if (e->d_type != DT_UNKNOWN) {
                type = type_of_dirent(e->d_type);
            } else {
                struct stat st {};
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = type_of_mode(st.st_mode);
            }
            const std::size_t length = std::strlen(name);
            out.items.push_back({static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(length), type});
            out.names.append(name, length);
        }
    }
}

// `folder` and "/" (unless it ends in one) and `name`, as the walk writes entry paths.
std::size_t join_path(std::string& path, std::size_t folder_len, std::string_view name) {
    path.resize(folder_len);
    if (path.empty() || path.back() != '/') path.push_back('/');
    const std::size_t name_start = path.size();
    path.append(name);
    return name_start;
}

std::unique_ptr<char[]> listing_buffer() { return std::make_unique_for_overwrite<char[]>(k_listing_buffer_bytes); }

// Folders listed ahead of the walk by helper threads. Every folder that the EnterTest lets
// through gets a slot; helpers take queued slots deepest first (the order the walk will want
// them), list them and queue their folders in turn. The walk takes a slot's listing when it
// reaches the folder: done already, being listed (it waits), or still queued (it lists the
// folder itself).
class Prefetch {
public:
    explicit Prefetch(const EnterTest& enters) : enters_(enters) {}
    ~Prefetch() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Prefetch(const Prefetch&) = delete;
    Prefetch& operator=(const Prefetch&) = delete;

    // Gives each folder of the listing that the test lets through a queued slot. `folder` is
    // the listed folder's path; `scratch` a buffer for its entries' paths.
    void offer(std::string_view folder, std::size_t entry_depth, Listing& listing, std::string& scratch) {
        scratch.assign(folder);
        const std::size_t folder_len = scratch.size();
        std::vector<std::pair<std::size_t, std::string>> found;  // item index, path
        for (std::size_t i = 0; i < listing.items.size(); ++i) {
            const Listing::Item& item = listing.items[i];
            if (item.type != EntryType::dir) continue;
            const std::size_t name_start = join_path(scratch, folder_len, listing.name(item));
            if (enters_(WalkEntry{scratch, name_start, entry_depth, EntryType::dir})) found.emplace_back(i, scratch);
        }
        if (found.empty()) return;
        std::lock_guard lock(mutex_);
        // Queued last to first, so the first is taken first.
        for (auto it = found.rbegin(); it != found.rend(); ++it) {
            std::uint32_t slot;
            if (!free_.empty()) {
                slot = free_.back();
                free_.pop_back();
            } else {
                slot = static_cast<std::uint32_t>(slots_.size());
                slots_.emplace_back();
            }
            Slot& s = slots_[slot];
            s.path = std::move(it->second);
            s.depth = entry_depth;
            s.state = Slot::State::queued;
            listing.items[it->first].slot = slot;
            queue_.push_back(slot);
        }
        offered_ += found.size();
        // Waking helpers costs a system call each: as many as there is work for.
        if (found.size() == 1)
            work_ready_.notify_one();
        else
            work_ready_.notify_all();
    }

    // Starts the helpers once the walk has found enough folders; called from the walk only.
    void start_if_worth_it() {
        if (!threads_.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (offered_ < k_prefetch_after_folders) return;
        }
        const std::size_t count = search_thread_count(k_max_prefetch_threads);
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }

    // The slot's listing in `out` and whether the folder could be opened, or nothing when the
    // walk is to list the folder itself.
    std::optional<bool> take(std::uint32_t slot, Listing& out) {
        std::unique_lock lock(mutex_);
        Slot& s = slots_[slot];
        if (s.state == Slot::State::queued) {
            release(s, slot);
            return std::nullopt;
        }
        if (s.state != Slot::State::done) {
            awaited_ = slot;
            listed_.wait(lock, [&] { return s.state == Slot::State::done; });
            awaited_ = k_no_slot;
        }
        std::swap(out.names, s.listing.names);
        std::swap(out.items, s.listing.items);
        const bool opened = s.opened;
        release(s, slot);
        give_back(out.bytes());
        return opened;
    }

    // The walk will not enter the slot's folder.
    void drop(std::uint32_t slot) {
        std::lock_guard lock(mutex_);
        Slot& s = slots_[slot];
        if (s.state == Slot::State::taken) {
            s.state = Slot::State::dropped;  // its helper lets it go
            return;
        }
        const std::size_t bytes = s.state == Slot::State::done ? s.listing.bytes() : 0;
        release(s, slot);
        give_back(bytes);
    }

private:
    struct Slot {
        enum class State : std::uint8_t { free, queued, taken, done, dropped };
        std::string path;
        std::size_t depth = 0;  // the depth of its entries
        State state = State::free;
        bool opened = false;
        Listing listing;
    };

    // Held listings no longer held: helpers waiting for room may go on.
    void give_back(std::size_t bytes) {
        const bool was_full = buffered_ >= k_max_prefetched_bytes;
        buffered_ -= std::min(buffered_, bytes);
        if (was_full && buffered_ < k_max_prefetched_bytes) work_ready_.notify_all();
    }

    void release(Slot& s, std::uint32_t slot) {
        s.state = Slot::State::free;
        s.path = std::string();
        s.listing = Listing();
        free_.push_back(slot);
    }

    void work() {
        const auto buffer = listing_buffer();
        Listing listing;
        std::string path, scratch;
        std::unique_lock lock(mutex_);
        while (true) {
            work_ready_.wait(lock, [this] { return closing_ || (!queue_.empty() && buffered_ < k_max_prefetched_bytes); });
            if (closing_) return;
            const std::uint32_t slot = queue_.back();
            queue_.pop_back();
            Slot& s = slots_[slot];
            // A slot the walk took or dropped, maybe given out again (then queued again too).
            if (s.state != Slot::State::queued) continue;
            s.state = Slot::State::taken;
            path = s.path;
            const std::size_t depth = s.depth;
            lock.unlock();

            const int fd = ::open(path.c_str(), k_child_open_flags);
            if (fd >= 0) {
                read_listing(fd, buffer.get(), listing);
                ::close(fd);
                offer(path, depth + 1, listing, scratch);
            } else {
                listing.names.clear();
                listing.items.clear();
            }

            lock.lock();
            Slot& done = slots_[slot];
            if (done.state == Slot::State::dropped) {
                release(done, slot);
                continue;
            }
            done.opened = fd >= 0;
            buffered_ += listing.bytes();
            std::swap(done.listing, listing);
            done.state = Slot::State::done;
            if (awaited_ == slot) listed_.notify_one();
        }
    }

    const EnterTest& enters_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, listed_;
    // Guarded by mutex_: slots by number (a deque, so a slot stays put while more are added),
    // the numbers free for reuse, the queue (taken from its back) and the counts.
    std::deque<Slot> slots_;
    std::vector<std::uint32_t> free_, queue_;
    std::size_t offered_ = 0, buffered_ = 0;
    std::uint32_t awaited_ = k_no_slot;  // the slot the walk waits for
    bool closing_ = false;
};

// A listed folder in the walk.
struct Frame {
    int fd = -1;  // open while its entries are walked, when the walk lists its children itself
    Listing listing;
    std::size_t next = 0;
    std::size_t path_len = 0;  // the folder's own path length in the walk's path buffer
    std::size_t depth = 0;     // the depth of its entries

    void close_folder() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The walk's state. Frames are reused as the walk goes down and up again, so a walk allocates
// only when it meets a deeper or a larger folder than before.
class Walker {
public:
    Walker(std::string path, const std::function<WalkStep(const WalkEntry&)>& visit,
           const std::function<WalkStep()>& unreadable, const EnterTest& enters)
        : path_(std::move(path)), visit_(visit), unreadable_(unreadable), buffer_(listing_buffer()) {
        if (enters) prefetch_.emplace(enters);
    }
    ~Walker() {
        for (std::size_t i = 0; i < depth_; ++i) frames_[i].close_folder();
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    void run(EntryType base_type) {
        // The base is entered through a link to a folder; nothing below it is.
        const int base_fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base_fd < 0 && base_type == EntryType::symlink) {
            // A link to anything but a folder is not walked; one to a folder that cannot be
            // listed is an unreadable folder.
            struct stat st {};
            if (::stat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
        }
        if (!push_opened(base_fd, 1)) return;
        while (depth_ > 0) {
            Frame& top = frames_[depth_ - 1];
            if (top.next == top.listing.items.size()) {
                top.close_folder();
                --depth_;
                continue;
            }
            const Listing::Item item = top.listing.items[top.next++];
            const std::size_t name_start = join_path(path_, top.path_len, top.listing.name(item));
            const std::size_t depth = top.depth;
            const int parent_fd = top.fd;
            const WalkStep step = visit_(WalkEntry{path_, name_start, depth, item.type});
            if (step == WalkStep::stop) return;
            if (item.type != EntryType::dir) continue;
            if (step != WalkStep::next) {
                if (item.slot != k_no_slot) prefetch_->drop(item.slot);
                continue;
            }
            if (item.slot != k_no_slot) {
                Frame& frame = new_frame(depth + 1);
                if (const auto opened = prefetch_->take(item.slot, frame.listing)) {
                    if (!*opened) {
                        --depth_;
                        if (unreadable_ && unreadable_() == WalkStep::stop) return;
                    }
                    continue;
                }
                --depth_;
            }
            const int fd = parent_fd >= 0 ? ::openat(parent_fd, path_.c_str() + name_start, k_child_open_flags)
                                          : ::open(path_.c_str(), k_child_open_flags);
            if (!push_opened(fd, depth + 1)) return;
        }
    }

private:
    Frame& new_frame(std::size_t depth) {
        if (depth_ == frames_.size()) frames_.emplace_back();
        Frame& frame = frames_[depth_++];
        frame.fd = -1;
        frame.next = 0;
        frame.path_len = path_.size();
        frame.depth = depth;
        return frame;
    }

    // Lists the folder open at `fd` (-1: it could not be opened) as the frame for entries of
    // `depth`; false when the walk is to stop.
    bool push_opened(int fd, std::size_t depth) {
        if (fd < 0) return !(unreadable_ && unreadable_() == WalkStep::stop);
        Frame& frame = new_frame(depth);
        frame.fd = fd;
        read_listing(fd, buffer_.get(), frame.listing);
        if (depth > k_open_folder_depth) frame.close_folder();
        if (prefetch_) {
            prefetch_->offer(path_, depth, frame.listing, scratch_);
            prefetch_->start_if_worth_it();
        }
        return true;
    }

    std::string path_, scratch_;
    const std::function<WalkStep(const WalkEntry&)>& visit_;
    const std::function<WalkStep()>& unreadable_;
    std::unique_ptr<char[]> buffer_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;  // frames in use
    // Last, so that its helpers end before the frames go.
    std::optional<Prefetch> prefetch_;
};

}  // namespace

std::string walked_path_text(std::string_view path) {
    if (text::is_valid_utf8(path)) return std::string(state::without_verbatim_prefix(path));
    return std::string(state::without_verbatim_prefix(text::lossy_utf8(path)));
}

std::size_t search_thread_count(std::size_t most) { return runtime::usable_processors(most); }

bool is_skipped_dir_name(std::string_view name) {
    return std::find(k_skipped_dir_names.begin(), k_skipped_dir_names.end(), name) != k_skipped_dir_names.end();
}

bool is_skipped_dir(const WalkEntry& entry) {
    return entry.type == EntryType::dir && is_skipped_dir_name(entry.name());
}

void walk_tree(std::string_view base, const std::function<WalkStep(const WalkEntry&)>& visit,
               const std::function<WalkStep()>& unreadable, const EnterTest& enters) {
    std::string path(base);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::size_t slash = path.rfind('/');
    const WalkEntry root_entry{path, slash == std::string::npos ? 0 : slash + 1, 0, type_of_mode(st.st_mode)};
    if (visit(root_entry) != WalkStep::next) return;
    if (root_entry.type != EntryType::dir && root_entry.type != EntryType::symlink) return;
    Walker walker(std::move(path), visit, unreadable, enters);
    walker.run(root_entry.type);
}

}  // namespace brind::tools
