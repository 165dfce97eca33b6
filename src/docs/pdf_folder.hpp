#pragma once
// The folder of rendered page images. It lies in the shared temporary folder (the step loop
// reads the pictures from there after the tool has answered), so it must be the user's own:
// made 0700, refused when it or its parent is a link or belongs to someone else, and every
// picture in it is written under an exclusive temporary name and renamed into place.

#include "platform/result.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace brind::docs {

// Creates `folder` (and any missing parents, 0700) and checks it: a directory, not a link,
// owned by us, then held at 0700; its parent not a link and ours or root's. The error is the
// reason ("the page folder {path} is not ours", ...), for logs.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Writes `bytes` to a new file at `temp` (any old file there is removed first; O_EXCL and
// O_NOFOLLOW, so nobody else's file or link is ever opened), then, when `target` is given,
// renames it over `target`. The temporary file is gone after a failure.
Result<void> write_file_exclusively(const std::filesystem::path& temp, std::string_view bytes,
                                    const std::filesystem::path& target = {});

// The process id in a working file's name: tmp-{key}-{pid}..., ppm-{key}-{pid}-...; 0 when
// the name has none.
pid_t working_file_pid(std::string_view name);

// Whether `name` looks like pdf-{16 hex}-p{page}.jpg with a page number without leading zeros.
bool is_page_image_name(std::string_view name);

}  // namespace brind::docs
