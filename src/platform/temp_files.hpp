#pragma once
// Our temporary files beside the files they will replace, and the journal that lets a later
// start clean up after a process that was killed while one existed (or while it held
// something else a later start must undo: the states below).
//
// A temporary entry is named ".{name}.brind-{16 hex digits}.tmp": a random name in a form no
// user file has, made with O_EXCL so it never opens anything already there. While one exists
// its path is noted in the journal of the process that made it, a small file in a folder of
// the data folder, held locked by that process. At start-up the journals whose process is gone
// are read, the entries they name that are still there are removed, and the journals go with
// them; nothing a journal does not name is ever removed.

#include "platform/process.hpp"
#include "platform/result.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace brind::files {

// The journals' folder inside the data folder.
inline constexpr std::string_view k_temp_journal_folder = "temp-journal";

// `digits` lower-case hex digits from the kernel's randomness.
std::string random_hex(std::size_t digits);

// Whether `file_name` has the form of our temporary names.
bool is_temp_name(std::string_view file_name);

// A temporary file or link of ours, noted in the journal (when one is open) from before it is
// made until it is gone. Removed when destroyed unless it was renamed over its target.
class TempEntry {
public:
    // A new empty file beside `target` with the permission bits `mode` (before the mask),
    // open for writing. A file that must stay private is made with its final bits here, so
    // it is never open to others for a moment.
    static Result<TempEntry> file_beside(const std::filesystem::path& target, unsigned mode = 0666);
    // A new symbolic link beside `target` that leads to `link_to`.
    static Result<TempEntry> link_beside(const std::filesystem::path& target, const std::filesystem::path& link_to);

    TempEntry(TempEntry&& other) noexcept;
    TempEntry& operator=(TempEntry&&) = delete;
    ~TempEntry();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Closes the file; the OS error of a failed close.
    Result<void> close();
    // Renames the entry over `target`; the error is the OS error of the rename.
    Result<void> rename_over(const std::filesystem::path& target);
    // Renames the entry to `target` only if no entry of that name exists, atomically; the
    // errno of a failed rename (EEXIST: the name is taken, and the entry stays).
    std::expected<void, int> rename_to_free_name(const std::filesystem::path& target);

private:
    TempEntry(std::filesystem::path path, process::UniqueFd fd);
    void gone();

    std::filesystem::path path_;
    process::UniqueFd fd_;
    bool live_ = true;
};

// The journal of this process in `folder` (made 0700 when missing), into which every
// TempEntry notes itself while this object lives. One at a time per process; tests open
// their own.
class TempJournal {
public:
    static Result<std::unique_ptr<TempJournal>> open(const std::filesystem::path& folder);
    ~TempJournal();
    TempJournal(const TempJournal&) = delete;
    TempJournal& operator=(const TempJournal&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    TempJournal(std::filesystem::path path, process::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    process::UniqueFd fd_;
};

// A named state of this process noted in its journal (when one is open) from before it is
// taken until it ends: what a later start must undo if this process dies holding it (the
// input the desktop tools hold down, say). `name` is one word of printable ASCII; `value`
// is the whole state, any bytes; an empty value ends the state.
void note_journal_state(std::string_view name, std::string_view value);

// What a dead process's journal left of a state: its name and last value (never empty).
using JournalStateHandler = std::function<void(std::string_view name, std::string_view value)>;

// For every journal in `folder` that no living process holds: removes the temporary entries
// it names that are still there (only regular files and links with our temporary names),
// hands each state it still held to `on_state`, then removes the journal itself. Returns the
// entries removed. A folder that cannot be listed, or a journal that cannot be read, is left
// alone.
std::vector<std::filesystem::path> remove_journaled_leftovers(const std::filesystem::path& folder,
                                                              const JournalStateHandler& on_state = {});

}  // namespace brind::files
