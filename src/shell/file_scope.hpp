#pragma once
// The files the page may load from the local disk: single files added one by one for the
// rest of the run and served to the page through the "brind-media" URI scheme
// (brind-media://localhost/{absolute path, percent-encoded}), with byte ranges so that audio
// and video can seek. Everything else on that scheme is refused. Nothing is stored on disk.
//
// A file is held by its canonical path together with its device and inode: a file put at
// that path later (renamed over it, or a link made there) is a different file and is not
// served.
//
// Threads: any; the scope has its own lock.

#include "platform/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace brind::shell {

inline constexpr const char* k_media_scheme = "brind-media";

// The address through which the page loads a file of the scope.
std::string media_uri(const std::filesystem::path& path);

class FileScope {
public:
    // Adds one regular file (not its folder) and answers its canonical path. `path` is
    // resolved first, so what is added is the file a link points at, under its own name.
    // Adding the same file again is harmless; a new file at an allowed path replaces the
    // one held there. Errors: "{path} cannot be found", "{path} is not a regular file",
    // over the OS text where there is one.
    Result<std::filesystem::path> allow_file(const std::filesystem::path& path);

    // Opens a file of the scope for reading: `path` must be exactly a path that was
    // allowed, and the file there must still be the one that was allowed. The descriptor
    // is close-on-exec and belongs to the caller. Errors: "not in the file scope",
    // "{path} is gone", "{path} was replaced since it was allowed".
    Result<int> open_allowed(std::string_view path) const;

    bool contains(std::string_view path) const;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    mutable std::mutex mutex_;  // guards files_
    std::map<std::string, Identity, std::less<>> files_;
};

}  // namespace brind::shell
