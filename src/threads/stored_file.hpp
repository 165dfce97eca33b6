#pragma once
// Reading the small stored files of the threads folder (flags.json, chat-groups.json) so
// that a change can tell a file that is not there from one whose bytes cannot be used and
// from one that cannot be read at all. Only the first may be written over freely; a damaged
// one is kept aside before anything takes its place, and an unreadable one stops the change.

#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace brind::threads {

enum class StoredFileState {
    missing,     // nothing at the path (or a parent is missing)
    read,        // a regular file; `bytes` holds it whole
    not_a_file,  // a folder, FIFO, device or socket stands in its place
};

struct StoredFile {
    StoredFileState state = StoredFileState::missing;
    std::string bytes;
};

// Opens without blocking (a FIFO never stalls the caller) and checks the kind with fstat.
// The error, "open {path}" or "read {path}" over the OS text, is for a file that is there
// but cannot be read (EACCES, EIO, ...).
Result<StoredFile> read_stored_file(const std::filesystem::path& path);

// Moves a stored file whose bytes cannot be used to "{name}.damaged-{ms}" beside it; the
// error says why it could not be moved (the caller then writes nothing).
Result<void> keep_stored_file_aside(const std::filesystem::path& path);

}  // namespace brind::threads
