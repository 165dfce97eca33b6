#include "docs/attachments.hpp"

#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace brind::docs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_fallback_name = "attachment";
constexpr std::size_t k_compare_block_bytes = 256 * 1024;
constexpr unsigned k_last_free_number = 9999;

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

Error with_os_text(std::string what, const std::error_code& ec) {
    return Error(std::move(what), Error(os_error_text(ec.value())));
}

// The text after the last dot of the final name, lower-cased; none for a name without a
// dot or whose only dot is its first character.
std::optional<std::string> extension_lower(const fs::path& path) {
    std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return text::ascii_lower(name.substr(dot + 1));
}

// The metadata of `path`, links followed.
std::optional<struct stat> stat_followed(const fs::path& path, int* err = nullptr) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (err) *err = errno;
        return std::nullopt;
    }
    return st;
}

// Reads up to a block's size, repeating until the block is full or the file ends.
bool read_block(std::ifstream& in, std::vector<char>& block, std::size_t& got) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    got = static_cast<std::size_t>(in.gcount());
    return !in.bad();
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    if (!left || !right) return false;
    std::vector<char> x(k_compare_block_bytes), y(k_compare_block_bytes);
    for (;;) {
        std::size_t nx = 0, ny = 0;
        if (!read_block(left, x, nx) || !read_block(right, y, ny)) return false;
        if (nx != ny || !std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(nx), y.begin())) return false;
        if (nx == 0) return true;
    }
}

// The first regular file in `folder` of `size` bytes for which `same` holds; entries that
// cannot be read are passed over.
template <class Same>
std::optional<fs::path> find_identical(const fs::path& folder, std::uint64_t size, Same same) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path candidate = folder / it->path().filename();
        auto st = stat_followed(candidate);
        if (!st || !S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != size) continue;
        if (same(candidate)) return candidate;
    }
    return std::nullopt;
}

// A name split at its last dot; a name without one, or whose only dot leads it, is all stem.
struct NameParts {
    std::string stem, extension;
};
NameParts split_at_extension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

// Offers folder/name, then "stem 2.ext" up to "stem 9999.ext", to `take` until it accepts
// one; when none is accepted, the time-stamped name, which is not offered.
template <class Take>
fs::path walk_free_names(const fs::path& folder, std::string_view name, Take take) {
    const fs::path direct = folder / fs::path(std::string(name));
    if (take(direct)) return direct;
    const NameParts parts = split_at_extension(name);
    for (unsigned n = 2; n <= k_last_free_number; ++n) {
        fs::path candidate = folder / (parts.stem + " " + std::to_string(n) + parts.extension);
        if (take(candidate)) return candidate;
    }
    return folder / (parts.stem + "-" + std::to_string(runtime::clock().wall_ms()) + parts.extension);
}

// The file a store makes, written whole into a journaled temporary beside its folder's files
// and only then given the first free name for `name`, by a rename that never replaces: a store
// killed on the way leaves at most the temporary (which the next start's clean-up removes),
// never part of a file under a name a later store would find and reuse. A failed store leaves
// nothing. `fill` writes the bytes into the descriptor; `mode` limits the file's permission
// bits further than the creation mask does.
struct StoreFailure {
    std::string step;  // "write" or "create"
    Error cause;
};

template <class Fill>
std::expected<fs::path, StoreFailure> store_whole(const fs::path& folder, std::string_view name, mode_t mode,
                                                  Fill fill) {
    const fs::path first = folder / fs::path(std::string(name));
    auto temp = files::TempEntry::file_beside(first);
    if (!temp) return std::unexpected(StoreFailure{"write", std::move(temp).error()});
    if (auto filled = fill(temp->fd()); !filled) return std::unexpected(StoreFailure{"write", std::move(filled).error()});
    struct stat st {};
    if (::fstat(temp->fd(), &st) == 0) {
        // The creation mask kept the read bits it allows; the execute bits follow them.
        const mode_t allowed = (st.st_mode & 0666) | ((st.st_mode & 0444) >> 2);
        if (::fchmod(temp->fd(), mode & allowed) != 0) return std::unexpected(StoreFailure{"write", Error(os_error_text(errno))});
    }
    if (::fsync(temp->fd()) != 0) return std::unexpected(StoreFailure{"write", Error(os_error_text(errno))});
    if (auto closed = temp->close(); !closed) return std::unexpected(StoreFailure{"write", std::move(closed).error()});
    // A name that appears between the look and the rename (another store) is passed over.
    std::optional<std::expected<void, int>> outcome;
    const fs::path taken = walk_free_names(folder, name, [&](const fs::path& candidate) {
        auto renamed = temp->rename_to_free_name(candidate);
        if (!renamed && renamed.error() == EEXIST) return false;
        outcome = renamed;
        return true;
    });
    // Every numbered name was taken: the time-stamped one.
    if (!outcome) outcome = temp->rename_to_free_name(taken);
    if (!*outcome) return std::unexpected(StoreFailure{"create", Error(os_error_text(outcome->error()))});
    return taken;
}

Result<void> copy_descriptor(int in, int out) {
    std::vector<char> buffer(k_compare_block_bytes);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) return {};
        TRY(files::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    }
}

bool is_replaced_in_name(char32_t c) {
    if (c <= 0x1F) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

}  // namespace

std::string attachment_kind_for_extension(const fs::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kinds{{
        {"png", "image"}, {"jpg", "image"}, {"jpeg", "image"}, {"gif", "image"}, {"bmp", "image"},
        {"svg", "image"}, {"ico", "image"}, {"webp", "image"}, {"avif", "image"},
        {"mp4", "video"}, {"mov", "video"}, {"mkv", "video"}, {"avi", "video"}, {"m4v", "video"},
        {"wmv", "video"}, {"mpg", "video"}, {"mpeg", "video"}, {"webm", "video"},
        {"mp3", "audio"}, {"wav", "audio"}, {"ogg", "audio"}, {"m4a", "audio"}, {"aac", "audio"},
        {"flac", "audio"}, {"opus", "audio"},
    }};
    auto ext = extension_lower(path);
    if (ext)
        for (const auto& [e, kind] : kinds)
            if (*ext == e) return std::string(kind);
    return "file";
}

std::string mime_for_extension(const fs::path& path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> types{{
        {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"}, {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"webp", "image/webp"},
        {"avif", "image/avif"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"}, {"mkv", "video/x-matroska"},
        {"avi", "video/x-msvideo"}, {"webm", "video/webm"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},
        {"ogg", "audio/ogg"}, {"m4a", "audio/mp4"}, {"flac", "audio/flac"}, {"pdf", "application/pdf"},
        {"doc", "application/msword"}, {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"json", "application/json"}, {"zip", "application/zip"}, {"csv", "text/csv"},
        {"txt", "text/plain"}, {"log", "text/plain"}, {"md", "text/plain"},
    }};
    auto ext = extension_lower(path);
    if (ext)
        for (const auto& [e, type] : types)
            if (*ext == e) return std::string(type);
    return "application/octet-stream";
}

std::string encode_base64(std::string_view bytes) { return base64::encode(bytes); }

std::string attachment_display_name(std::string_view name) {
    auto last = state::last_plain_name(name);
    if (!last) return std::string(k_fallback_name);
    // Each invalid sequence becomes U+FFFD, as lossy_utf8 would make it.
    const std::string_view raw = *last;
    std::string cleaned;
    for (std::size_t i = 0; i < raw.size();) {
        const text::DecodedChar c = text::decode_char(raw, i);
        if (!c.valid)
            cleaned += text::k_replacement_utf8;
        else if (is_replaced_in_name(c.value))
            cleaned += '_';
        else
            cleaned.append(raw, i, c.len);
        i += c.len;
    }
    std::string_view trimmed = text::trim(cleaned);
    while (!trimmed.empty() && trimmed.front() == '.') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    if (trimmed.empty()) return std::string(k_fallback_name);
    return std::string(text::take_chars(trimmed, k_max_stored_name_chars));
}

std::string decode_base64(std::string_view text) { return base64::decode_lenient(text); }

fs::path unique_path_in_folder(const fs::path& folder, std::string_view name) {
    return walk_free_names(folder, name, [](const fs::path& candidate) { return !stat_followed(candidate); });
}

Result<nlohmann::ordered_json> describe_attachment(const fs::path& path) {
    int err = 0;
    auto st = stat_followed(path, &err);
    if (!st) return fail(os_error("stat " + path_text(path), err));
    const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
    auto plain = state::last_plain_name(path.native());
    const std::string kind = attachment_kind_for_extension(path);
    const std::string mime = mime_for_extension(path);
    nlohmann::ordered_json preview = nullptr;
    if (kind == "image" && size <= k_max_preview_bytes)
        if (auto bytes = files::read_file(path)) preview = "data:" + mime + ";base64," + encode_base64(*bytes);

    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["path"] = path_text(path);
    record["name"] = plain ? text::lossy_utf8(*plain) : std::string(k_fallback_name);
    record["kind"] = kind;
    record["mime"] = mime;
    record["size"] = size;
    record["previewDataUrl"] = std::move(preview);
    return record;
}

Result<nlohmann::ordered_json> import_attachment_file(const fs::path& folder, const fs::path& source) {
    int err = 0;
    auto st = stat_followed(source, &err);
    if (!st) return fail(os_error("stat " + path_text(source), err));
    if (!S_ISREG(st->st_mode)) return fail(path_text(source) + " is not a file");
    const std::uint64_t size = static_cast<std::uint64_t>(st->st_size);
    if (size > k_max_copied_bytes) return describe_attachment(source);

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(with_os_text("create " + path_text(folder), ec));
    if (auto same = find_identical(folder, size, [&](const fs::path& c) { return same_content(c, source); }))
        return describe_attachment(*same);

    auto plain = state::last_plain_name(source.native());
    const std::string name = attachment_display_name(plain ? *plain : k_fallback_name);
    auto copy_error = [&](const fs::path& target, Error cause) {
        return fail(Error("copy " + path_text(source) + " -> " + path_text(target), std::move(cause)));
    };
    auto in = files::open_regular_file(source);
    if (!in)
        return copy_error(unique_path_in_folder(folder, name),
                          Error(os_error_text(in.error().not_regular ? EINVAL : in.error().error)));
    auto stored = store_whole(folder, name, static_cast<mode_t>(in->info.st_mode & 0777),
                              [&](int out) { return copy_descriptor(in->fd.get(), out); });
    if (!stored) return copy_error(unique_path_in_folder(folder, name), std::move(stored.error().cause));
    return describe_attachment(*stored);
}

Result<nlohmann::ordered_json> store_attachment_bytes(const fs::path& folder, std::string_view name,
                                                      std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(with_os_text("create " + path_text(folder), ec));
    auto same = find_identical(folder, bytes.size(), [&](const fs::path& candidate) {
        auto stored = files::read_file(candidate);
        return stored && *stored == bytes;
    });
    if (same) return describe_attachment(*same);

    const std::string stored_name = attachment_display_name(name);
    auto stored = store_whole(folder, stored_name, 0666, [&](int out) { return files::write_all(out, bytes); });
    if (!stored)
        return fail(Error(stored.error().step + " " + path_text(unique_path_in_folder(folder, stored_name)),
                          std::move(stored.error().cause)));
    return describe_attachment(*stored);
}

}  // namespace brind::docs
