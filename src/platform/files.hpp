#pragma once
// Whole-file reads and writes. Stored state goes through write_file_atomically, so a crash or
// a full disk leaves the old version in place, never half a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brind::files {

// Writes `bytes` to a temporary file beside `target` ("{name}.{pid}.{counter}.tmp"), flushes
// it to disk and renames it over the target; a target's permission bits are kept. On failure
// the temporary file is removed, the target is untouched and the error reads "write {path}"
// or "rename {tmp} -> {path}" over the OS text.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The writer's process id when `file_name` is exactly one of write_file_atomically's
// temporary names ("{name}.{pid}.{counter}.tmp" with a name that is not empty and both
// numbers plain decimal digits); none for every other name.
std::optional<std::uint64_t> atomic_temp_writer_pid(std::string_view file_name);

// The whole file; errors "open {path}" / "read {path}" over the OS text.
Result<std::string> read_file(const std::filesystem::path& path);

// A plain whole write (create or truncate), for small notes; error "write {path}".
Result<void> write_file_plain(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brind::files
