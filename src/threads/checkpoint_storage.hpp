#pragma once
// What recording and restoring share inside the threads module, not for other modules: the
// private folders of the checkpoint and the file reads they both make.

#include "platform/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads::detail {

// The path as it is stored and compared: lossy UTF-8.
std::string path_key(const std::filesystem::path& path);

// Creates `folder` (its parents as usual) with permission bits 0700, since it holds copies
// of the user's files; an existing folder is left as it is.
Result<void> make_private_folder(const std::filesystem::path& folder);

// "{session}.blobs" beside the checkpoint file.
std::filesystem::path blobs_folder_of(const std::filesystem::path& checkpoint_file);

// The copy named `blob` in the blobs folder; a name that is not a plain file name fails.
Result<std::filesystem::path> blob_in(const std::filesystem::path& blobs_folder, std::string_view blob);

// The bytes and permission bits of a regular file of at most `limit` bytes; none when the path
// is not a regular file, is larger or cannot be read. Never blocks on a FIFO.
struct FileCopy {
    std::string bytes;
    std::uint32_t mode = 0;
};
std::optional<FileCopy> read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// Length and FNV-1a hash of a regular file, read in chunks; none when it cannot be read (or,
// without `follow_links`, when the path is a link).
struct FileDigest {
    std::uint64_t len = 0;
    std::uint64_t hash = 0;
};
std::optional<FileDigest> digest_regular_file(const std::filesystem::path& path, bool follow_links = true);

// Whether the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace brind::threads::detail
