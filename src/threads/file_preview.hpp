#pragma once
// read_file_preview: the whole text of one file, for the page's file viewer and for the
// preview pane when the local server cannot serve a page.

#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::state {
class AppState;
}

namespace brind::threads {

inline constexpr std::uint64_t k_preview_max_bytes = 300'000;

// `folder` (when not blank) confines the path and anchors relative ones; otherwise the
// path resolves against the open project or the workspace. Only a regular file of valid
// UTF-8 up to 300,000 bytes is read; it is opened without blocking and checked with fstat,
// so a FIFO or device fails at once with "read {path}" instead of waiting for a writer.
// Errors: "folder does not exist", the resolver's texts, "file does not exist",
// "cannot preview a directory", "file too large to preview", "read {path}".
Result<std::string> read_file_preview(const state::AppState& state, std::string_view path,
                                      std::optional<std::string_view> folder);

}  // namespace brind::threads
