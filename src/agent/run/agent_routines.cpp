#include "agent/run/agent_routines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <utility>

#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::agent {
namespace {

constexpr std::array<std::string_view, 32> k_computer_use_phrases{
    "computer use",           "computer control",       "screen control",         "control my pc",
    "control my computer",    "control the pc",         "control the computer",   "control my screen",
    "use the computer",       "use my computer",        "use this computer",      "use the pc",
    "use my pc",              "use this pc",            "my screen",              "my screens",
    "mouse and keyboard",     "full power is on",       "use full power",         "with full power",
    "use full potential",     "with full potential",    "gamitin ang computer",   "gamitin mo ang computer",
    "gamitin ang pc",         "gamitin mo ang pc",      "gamitin ang screen",     "gamitin mo ang screen",
    "kontrolin ang computer", "kontrolin mo ang computer", "kontrolin ang pc",    "kontrolin mo ang pc",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_office_text_places{{
    {".docx", "word/document.xml"},
    {".xlsx", "xl/sharedStrings.xml and xl/worksheets/*.xml"},
    {".pptx", "ppt/slides/*.xml"},
}};

// The lower-cased words of the text, split at white space, "-" and "_", with one blank
// before and after, so every phrase has a character on both sides.
std::string padded_words(std::string_view text) { return " " + join_words(text::unicode_lower(text), U"-_") + " "; }

bool stands_alone_at(std::string_view text, std::size_t pos, std::size_t len) {
    const std::optional<char32_t> before = text::char_before(text, pos);
    if (!before || text::is_letter_or_digit(*before)) return false;
    const std::size_t end = pos + len;
    if (end >= text.size()) return false;
    return !text::is_letter_or_digit(text::decode_char(text, end).value);
}

using files::is_executable_file;

}  // namespace

std::string join_words(std::string_view text, std::u32string_view extra_separators) {
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const text::DecodedChar c = text::decode_char(text, pos);
        if (text::is_unicode_space(c.value) || extra_separators.find(c.value) != std::u32string_view::npos) {
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(text, pos, c.len);
        }
        pos += c.len;
    }
    return out;
}

bool image_fits_inline(const Attachment& attachment) {
    if (attachment.kind != "image" || attachment.mime == "image/svg+xml") return false;
    if (attachment.size <= k_inline_image_bytes) return true;
    const bool scalable = attachment.mime == "image/png" || attachment.mime == "image/jpeg";
    return scalable && attachment.size <= k_inline_scalable_image_bytes;
}

std::string attachment_size_text(std::uint64_t bytes) {
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1024ull * 1024) {
        std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
    } else if (bytes < 1024ull * 1024 * 1024) {
        std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    }
    return buf;
}

std::optional<std::string_view> office_text_location(std::string_view file_name) {
    const std::string lower = text::ascii_lower(file_name);
    for (const auto& [extension, place] : k_office_text_places)
        if (lower.ends_with(extension)) return place;
    return std::nullopt;
}

bool asks_for_computer_use(std::string_view text) {
    const std::string words = padded_words(text);
    for (std::string_view phrase : k_computer_use_phrases) {
        for (std::size_t pos = words.find(phrase); pos != std::string::npos; pos = words.find(phrase, pos + 1))
            if (stands_alone_at(words, pos, phrase.size())) return true;
    }
    return false;
}

// Only the bare name counts: a ".cmd" or ".exe" beside it cannot run here, and neither can
// a file without an execute bit.
std::optional<std::string> find_first_command(std::span<const std::string> names,
                                              std::span<const std::filesystem::path> folders) {
    for (const std::string& name : names)
        for (const std::filesystem::path& folder : folders)
            if (is_executable_file(folder / name)) return name;
    return std::nullopt;
}

}  // namespace brind::agent
