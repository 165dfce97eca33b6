#include "platform/temp_files.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace brind::files {

std::string random_hex(std::size_t digits) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digits + 1);
    unsigned char bytes[32] = {};
    // One draw fills at most the buffer: longer counts take several.
    while (out.size() < digits) {
        const std::size_t want = std::min(sizeof bytes, (digits - out.size() + 1) / 2);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::getrandom(bytes + got, want - got, 0);
            if (n > 0) got += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR) std::abort();  // no kernel randomness: nothing safe to fall back on
        }
        for (std::size_t i = 0; i < want; ++i) {
            out += k_hex[bytes[i] >> 4];
            out += k_hex[bytes[i] & 15];
        }
    }
    out.resize(digits);
    return out;
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_marker = ".brind-";
constexpr std::string_view k_suffix = ".tmp";
constexpr std::size_t k_random_digits = 16;
constexpr std::size_t k_name_bytes = 200;  // of the target's name, so the whole stays under 255
constexpr std::string_view k_journal_suffix = ".journal";


// ".{name}.brind-{hex}.tmp" beside `target`; the name as text, cut at a character boundary.
fs::path temp_path_beside(const fs::path& target) {
    std::string name = path_text(target.filename());
    if (name.empty()) name = "file";
    if (name.size() > k_name_bytes) {
        std::size_t cut = k_name_bytes;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    fs::path temp = target;
    temp.replace_filename("." + name + std::string(k_marker) + random_hex(k_random_digits) + std::string(k_suffix));
    return temp;
}

// Journal lines: "+" or "-" and the path, bytes outside printable ASCII (and "%") as %XX.
std::string encode_path(const std::string& bytes) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 15];
        }
    }
    return out;
}

std::optional<std::string> decode_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The open journal of this process, and how many of its entries still exist.
struct JournalSlot {
    std::mutex lock;
    int fd = -1;
    std::size_t live = 0;
    std::map<std::string, std::string, std::less<>> states;  // those not ended
};
JournalSlot& journal_slot() {
    static JournalSlot slot;
    return slot;
}

// Notes that `path` is about to exist ('+') or is gone ('-'). A journal that cannot be written
// only makes a later clean-up miss the entry; the write itself goes on.
void note(char what, const fs::path& path) {
    JournalSlot& slot = journal_slot();
    std::lock_guard guard(slot.lock);
    if (slot.fd < 0) return;
    if (what == '+') ++slot.live;
    else if (slot.live > 0) --slot.live;
    // With nothing left to clean up the journal starts again empty, so it stays small.
    if (what == '-' && slot.live == 0 && slot.states.empty()) {
        (void)::ftruncate(slot.fd, 0);
        return;
    }
    (void)write_all(slot.fd, std::string(1, what) + encode_path(path.native()) + "\n");
}

// The states a dead process's journal still held: the last value of each name, lines
// "={name} {value}" with the value encoded as paths are; an empty value ended the state.
std::map<std::string, std::string> live_states_of(std::string_view journal) {
    std::map<std::string, std::string> states;
    for (std::size_t at = 0; at < journal.size();) {
        const std::size_t end = journal.find('\n', at);
        if (end == std::string_view::npos) break;  // a note cut short: the state before it stands
        const std::string_view line = journal.substr(at, end - at);
        at = end + 1;
        const std::size_t space = line.find(' ');
        if (line.size() < 2 || line[0] != '=' || space == std::string_view::npos || space < 2) continue;
        auto value = decode_path(line.substr(space + 1));
        if (!value) continue;
        const std::string name(line.substr(1, space - 1));
        if (value->empty()) states.erase(name);
        else states[name] = std::move(*value);
    }
    return states;
}

bool is_hex_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The entries a dead process's journal still names.
std::set<std::string> live_entries_of(std::string_view journal) {
    std::set<std::string> live;
    for (std::size_t at = 0; at < journal.size();) {
        const std::size_t end = journal.find('\n', at);
        if (end == std::string_view::npos) break;  // a note cut short: its entry was never made
        const std::string_view line = journal.substr(at, end - at);
        at = end + 1;
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
        auto path = decode_path(line.substr(1));
        if (!path) continue;
        if (line[0] == '+') live.insert(*path);
        else live.erase(*path);
    }
    return live;
}

}  // namespace

bool is_temp_name(std::string_view file_name) {
    if (!file_name.starts_with('.') || !file_name.ends_with(k_suffix)) return false;
    std::string_view rest = file_name.substr(0, file_name.size() - k_suffix.size());
    if (rest.size() < k_random_digits + k_marker.size() + 2) return false;
    const std::string_view digits = rest.substr(rest.size() - k_random_digits);
    rest.remove_suffix(k_random_digits);
    return is_hex_digits(digits) && rest.ends_with(k_marker);
}

void note_journal_state(std::string_view name, std::string_view value) {
    JournalSlot& slot = journal_slot();
    std::lock_guard guard(slot.lock);
    if (slot.fd < 0) return;
    if (value.empty()) {
        const auto at = slot.states.find(name);
        if (at == slot.states.end()) return;
        slot.states.erase(at);
        if (slot.states.empty() && slot.live == 0) {
            (void)::ftruncate(slot.fd, 0);
            return;
        }
    } else {
        slot.states.insert_or_assign(std::string(name), std::string(value));
    }
    (void)write_all(slot.fd, "=" + std::string(name) + " " + encode_path(std::string(value)) + "\n");
}

TempEntry::TempEntry(fs::path path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

TempEntry::TempEntry(TempEntry&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), live_(std::exchange(other.live_, false)) {}

TempEntry::~TempEntry() {
    if (!live_) return;
    fd_.reset();
    ::unlink(path_.c_str());
    gone();
}

void TempEntry::gone() {
    live_ = false;
    note('-', path_);
}

Result<TempEntry> TempEntry::file_beside(const fs::path& target, unsigned mode) {
    for (;;) {
        fs::path temp = temp_path_beside(target);
        note('+', temp);
        process::UniqueFd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, mode & 0777));
        if (fd) return TempEntry(std::move(temp), std::move(fd));
        const int err = errno;
        note('-', temp);
        if (err != EEXIST) return fail(Error(os_error_text(err)));
    }
}

Result<TempEntry> TempEntry::link_beside(const fs::path& target, const fs::path& link_to) {
    for (;;) {
        fs::path temp = temp_path_beside(target);
        note('+', temp);
        if (::symlink(link_to.c_str(), temp.c_str()) == 0) return TempEntry(std::move(temp), process::UniqueFd());
        const int err = errno;
        note('-', temp);
        if (err != EEXIST) return fail(Error(os_error_text(err)));
    }
}

Result<void> TempEntry::close() {
    if (!fd_) return {};
    if (::close(fd_.release()) != 0) return fail(Error(os_error_text(errno)));
    return {};
}

Result<void> TempEntry::rename_over(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(Error(os_error_text(errno)));
    gone();
    return {};
}

std::expected<void, int> TempEntry::rename_to_free_name(const fs::path& target) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        // A file system without the flag: a hard link is made only under a free name too.
        if (err != EINVAL && err != ENOSYS) return std::unexpected(err);
        if (::link(path_.c_str(), target.c_str()) != 0) return std::unexpected(errno);
        ::unlink(path_.c_str());
    }
    gone();
    return {};
}

Result<std::unique_ptr<TempJournal>> TempJournal::open(const fs::path& folder) {
    TRY(make_private_folder(folder));
    for (;;) {
        const fs::path path = folder / (std::to_string(::getpid()) + "-" + random_hex(16) + std::string(k_journal_suffix));
        process::UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;
            return fail(os_error("create " + path_text(path), errno));
        }
        // Held for as long as this process lives: a free lock means the journal's writer is gone.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // A clean-up may have taken the new file for a dead one's between the open and the lock.
        struct stat mine {}, there {};
        if (::fstat(fd.get(), &mine) != 0 || ::stat(path.c_str(), &there) != 0 || mine.st_ino != there.st_ino) continue;
        JournalSlot& slot = journal_slot();
        std::lock_guard guard(slot.lock);
        if (slot.fd >= 0) return fail(std::string("a temporary-file journal is already open"));
        slot.fd = fd.get();
        slot.live = 0;
        slot.states.clear();
        return std::unique_ptr<TempJournal>(new TempJournal(path, std::move(fd)));
    }
}

TempJournal::~TempJournal() {
    JournalSlot& slot = journal_slot();
    std::lock_guard guard(slot.lock);
    if (slot.fd == fd_.get()) slot.fd = -1;
    // Closed in order: nothing of ours is left for a later start to clean up.
    if (slot.live == 0 && slot.states.empty()) ::unlink(path_.c_str());
    slot.states.clear();
}

std::vector<fs::path> remove_journaled_leftovers(const fs::path& folder, const JournalStateHandler& on_state) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path journal = it->path();
        if (!journal.filename().native().ends_with(k_journal_suffix)) continue;
        process::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process still runs
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) continue;
        for (const std::string& entry : live_entries_of(text)) {
            const fs::path path = entry;
            struct stat entry_st {};
            if (!is_temp_name(path.filename().native()) || ::lstat(path.c_str(), &entry_st) != 0) continue;
            if (!S_ISREG(entry_st.st_mode) && !S_ISLNK(entry_st.st_mode)) continue;
            if (::unlink(path.c_str()) == 0) removed.push_back(path);
        }
        if (on_state)
            for (const auto& [name, value] : live_states_of(text)) on_state(name, value);
        ::unlink(journal.c_str());
    }
    return removed;
}

}  // namespace brind::files
