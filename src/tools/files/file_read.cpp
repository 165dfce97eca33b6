#include "tools/files/file_read.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/text.hpp"
#include "tools/files/file_access.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;

constexpr std::size_t k_chunk_bytes = 256 * 1024;

std::uint64_t count_lines(std::string_view text) {
    auto breaks = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    return breaks + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Follows the lines of a stream chunk by chunk, keeping only the bytes of the wanted lines
// and only up to just past the cap.
class LinePager {
public:
    LinePager(std::uint64_t first, std::uint64_t end) : first_(first), end_(end) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            std::size_t len = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
            if (len > 0 || nl) begin_line();
            if (wanted()) keep(chunk.substr(0, len));
            if (!nl) return;
            end_line();
            chunk.remove_prefix(len + 1);
        }
    }

    LinePage finish() && {
        LinePage page;
        page.total_lines = line_ + (in_line_ ? 1 : 0);
        page.truncated = dropped_ || kept_.size() > k_read_cap_bytes;
        if (kept_.size() > k_read_cap_bytes) kept_.resize(k_read_cap_bytes);
        page.content = text::lossy_utf8(kept_);
        return page;
    }

private:
    // Two bytes past the cap: room for a "\r" that the line's end then removes.
    static constexpr std::size_t k_keep_limit = k_read_cap_bytes + 2;

    bool wanted() const { return line_ >= first_ && line_ < end_; }

    void begin_line() {
        if (in_line_) return;
        in_line_ = true;
        line_kept_ = 0;
        if (!wanted()) return;
        if (any_wanted_) keep("\n");
        any_wanted_ = true;
        line_kept_ = 0;
    }

    void keep(std::string_view bytes) {
        std::size_t room = kept_.size() < k_keep_limit ? k_keep_limit - kept_.size() : 0;
        if (bytes.size() > room) dropped_ = true;
        std::size_t take = std::min(room, bytes.size());
        kept_.append(bytes.data(), take);
        line_kept_ += take;
    }

    void end_line() {
        if (wanted() && line_kept_ > 0 && kept_.back() == '\r') kept_.pop_back();
        ++line_;
        in_line_ = false;
    }

    std::uint64_t first_;
    std::uint64_t end_;
    std::uint64_t line_ = 0;
    bool in_line_ = false;
    bool any_wanted_ = false;
    bool dropped_ = false;
    std::size_t line_kept_ = 0;
    std::string kept_;
};

// What a file's first bytes say it is when it is not text: a picture, a PDF, an Office or
// other ZIP file, or any file with a NUL byte; nothing for text (also text that is not UTF-8).
std::optional<std::string_view> binary_kind(std::string_view head, std::string_view name) {
    const auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
    const std::string lower = text::ascii_lower(name);
    const auto named = [&](std::initializer_list<std::string_view> exts) {
        return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return lower.ends_with(e); });
    };
    const bool nul = head.find('\0') != std::string_view::npos;
    if (starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") || starts("GIF89a") ||
        (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") ||
        (nul && named({".bmp", ".tif", ".tiff", ".ico", ".heic", ".avif"})))
        return "picture";
    if (starts("%PDF-")) return "pdf";
    if (starts("PK\x03\x04") && named({".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp"})) return "office";
    if (nul) return "binary";
    return std::nullopt;
}

// The refusal of a file that is not text, naming the tool that reads what it is.
Error not_text(const std::filesystem::path& path, std::string_view kind) {
    const std::string shown = path_text(path);
    if (kind == "picture")
        return Error(shown + " is a picture, not text - look at it with `view_image` instead of read_file.");
    if (kind == "pdf")
        return Error(shown + " is a PDF document, not text - read it with `read_document` where you have that tool; "
                             "otherwise `take_screenshot` with this path opens it and shows its pages.");
    if (kind == "office")
        return Error(shown + " is an Office document, not plain text - read it with `read_document` where you have that "
                             "tool; otherwise it is a ZIP of XML whose text `unzip -p` prints.");
    return Error(shown + " is a binary file, not text, so read_file would only show its bytes as noise. Look into it "
                         "with run_command (for example `file` or `xxd | head`) or the tool made for its kind.");
}

}  // namespace

Result<TextRead> read_text_capped(const std::filesystem::path& path) {
    process::UniqueFd fd = TRY(open_regular_file(path));
    std::string bytes;
    TRY_CTX(read_up_to(fd.get(), bytes, k_read_cap_bytes + 1), "read " + path_text(path));
    TextRead out;
    out.truncated = bytes.size() > k_read_cap_bytes;
    if (out.truncated) bytes.resize(k_read_cap_bytes);
    out.text = text::lossy_utf8(bytes);
    return out;
}

Result<LinePage> read_line_page(const std::filesystem::path& path, std::uint64_t offset,
                                std::optional<std::uint64_t> limit, const runtime::CancelToken& stop) {
    process::UniqueFd fd = TRY(open_regular_file(path));
    constexpr auto k_max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t end = !limit ? k_max : (*limit > k_max - offset ? k_max : offset + *limit);
    LinePager pager(offset, end);
    std::string chunk;
    for (;;) {
        if (stop && stop->raised()) return fail("cancelled");
        chunk.clear();
        TRY_CTX(read_up_to(fd.get(), chunk, k_chunk_bytes), "read " + path_text(path));
        if (chunk.empty()) break;
        pager.feed(chunk);
    }
    return std::move(pager).finish();
}

ToolResult tool_read_file(const ToolContext& ctx, const json& args) {
    std::filesystem::path path = TRY(resolve_path_arg(ctx, args, "path"));
    {
        // A picture, a document or any other file that is not text is refused: its bytes as
        // text would be replacement characters, and another tool reads it.
        process::UniqueFd fd = TRY(open_regular_file(path));
        std::string head;
        TRY_CTX(read_up_to(fd.get(), head, 8192), "read " + path_text(path));
        if (auto kind = binary_kind(head, path.filename().string())) return fail(not_text(path, *kind));
    }
    std::uint64_t offset = json_arg_u64(args, "offset").value_or(0);
    std::optional<std::uint64_t> limit = json_arg_u64(args, "limit");

    json out{{"ok", true}, {"path", path_text(path)}, {"offset", offset}};
    if (offset == 0 && !limit) {
        // The file as it is, line breaks kept, counted in what was read.
        TextRead read = TRY(read_text_capped(path));
        out["totalLines"] = count_lines(read.text);
        out["truncated"] = read.truncated;
        out["content"] = std::move(read.text);
        return out;
    }
    LinePage page = TRY(read_line_page(path, offset, limit, ctx.stop));
    out["totalLines"] = page.total_lines;
    out["truncated"] = page.truncated;
    out["content"] = std::move(page.content);
    return out;
}

}  // namespace brind::tools
