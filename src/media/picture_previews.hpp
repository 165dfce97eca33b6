#pragma once
// Pictures for the page as data URLs: a file's own bytes, or for a large PNG or JPEG a
// smaller JPEG of at most 1400 pixels on its longer side, so a photo of megabytes reaches
// the page as a few hundred kilobytes. Both name the MIME type by the file's extension.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brind::media {

// Files up to this size are sent as they are (220 KiB).
inline constexpr std::uint64_t k_preview_pass_through_bytes = 225'280;
// The longest side a preview keeps; longer pictures are scaled to it.
inline constexpr std::uint32_t k_preview_side = 1400;
// A preview JPEG this small is taken at once (300 KiB); else a lower quality is tried.
inline constexpr std::size_t k_preview_good_bytes = 307'200;
inline constexpr int k_preview_qualities[] = {80, 68, 55};

// The lower-cased extension of a file name: the part after its last "."; nothing for a name
// without one, a name whose only "." leads it, "..", or an extension that is not UTF-8.
std::optional<std::string> picture_extension(const std::filesystem::path& path);

// "image/png", "image/jpeg", "image/gif", "image/bmp", "image/svg+xml", "image/webp", else
// "application/octet-stream".
std::string_view picture_mime_for_extension(const std::filesystem::path& path);

// The file's bytes as a data URL of its MIME type. Errors: the OS's text.
Result<std::string> image_data_url(const std::filesystem::path& path);

// The preview data URL: a PNG, JPEG, WebP or BMP file over 220 KiB that decodes (PNG and
// JPEG do) comes back as a JPEG scaled to at most 1400 pixels on its longer side, when that
// is smaller than the file; anything else as its own bytes. Error: "could not read {path}".
Result<std::string> image_preview_data_url(const std::filesystem::path& path);

// The JPEG a preview sends for decodable picture bytes, or nothing when no quality encodes.
std::optional<std::string> preview_jpeg(std::string_view bytes);

}  // namespace brind::media
