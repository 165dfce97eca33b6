#pragma once
// Reading files for the model: the first 200,000 bytes of a file, or a page of its lines
// taken from anywhere in the file in bounded memory.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"
#include "tools/call/tool_handlers.hpp"

namespace brind::tools {

// Bytes of content the model gets from one read, whole or paged.
inline constexpr std::size_t k_read_cap_bytes = 200'000;

struct TextRead {
    std::string text;        // the first bytes, at most the cap, lossy UTF-8
    bool truncated = false;  // the file holds more
};

// The first k_read_cap_bytes of a regular file. Errors: "open {}" (missing, forbidden, or not
// a regular file), "read {}" (a folder, a failed read).
Result<TextRead> read_text_capped(const std::filesystem::path& path);

struct LinePage {
    std::string content;       // the lines joined with "\n", at most the cap, lossy UTF-8
    bool truncated = false;    // the lines asked for held more than the cap
    std::uint64_t total_lines = 0;  // lines in the whole file
};

// Lines [offset, offset + limit) of the whole file ("\n" or "\r\n" ends a line; a final one
// starts no empty line), streamed so that memory stays near the cap whatever the file's size.
// `stop` ends a long read with "cancelled". Errors as read_text_capped.
Result<LinePage> read_line_page(const std::filesystem::path& path, std::uint64_t offset,
                                std::optional<std::uint64_t> limit, const runtime::CancelToken& stop = {});

// The read_file tool: `path`, optional `offset` and `limit`; result `ok`, `path`, `content`,
// `truncated`, `totalLines`, `offset`.
ToolResult tool_read_file(const ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::tools
