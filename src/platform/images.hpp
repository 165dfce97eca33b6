#pragma once
// Pictures for a model: read only when a file is a picture by its first bytes (never by its
// name), and re-encoded where a provider takes a bounded JPEG best, since a generated image
// may be any size and format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brind::images {

// The most image_to_jpeg_data_url reads of a file before decoding it.
inline constexpr std::uint64_t k_max_source_bytes = 64ull * 1024 * 1024;

// The media type of a PNG, JPEG, GIF or WebP file from its first bytes ("image/png",
// "image/jpeg", "image/gif", "image/webp"); nothing for anything else.
std::optional<std::string_view> sniff_media_type(std::string_view first_bytes);

struct Picture {
    std::string bytes;
    std::string_view media_type;  // from the signature
};

// The picture file at `path`: its last name must not be a link, it must be a regular file
// (checked on the opened descriptor, which must be the file that was looked at), hold 1 to
// `max_bytes` bytes (read with that bound, so a file that grows meanwhile is refused too) and
// begin with a picture signature. Errors name the reason.
Result<Picture> read_picture(const std::filesystem::path& path, std::uint64_t max_bytes);

// "data:" + media type + ";base64," + the standard Base64 of the bytes.
std::string data_url(std::string_view media_type, std::string_view bytes);

// Encoded picture bytes (any format the decoder knows) decoded, scaled so that the longer
// side is at most `max_side` pixels (aspect kept, never enlarged), converted to RGB (alpha
// dropped) and written as a JPEG data URL at quality `quality` (0 to 100).
Result<std::string> jpeg_data_url_from_bytes(std::string_view bytes, int max_side = 1280, int quality = 88);

// The picture at `path` (read as read_picture does, up to k_max_source_bytes) written as a
// JPEG data URL ("data:image/jpeg;base64,...") as jpeg_data_url_from_bytes does.
Result<std::string> image_to_jpeg_data_url(const std::filesystem::path& path, int max_side = 1280,
                                           int quality = 88);

// Encoded PNG or JPEG bytes decoded once and written as JPEG down a ladder: for each
// longer-side limit in turn (a smaller picture keeps its size; bilinear reduction) each
// quality in turn. The first data URL ("data:image/jpeg;base64,...") whose Base64 part holds
// at most `max_base64_chars` characters; nothing when none fits. Fails when the bytes cannot
// be decoded. Transparent parts are laid on white, as a viewer without alpha shows them.
Result<std::optional<std::string>> fitting_jpeg_data_url(std::string_view bytes, std::span<const int> max_sides,
                                                         std::span<const int> qualities,
                                                         std::size_t max_base64_chars);

// 8-bit straight-alpha RGBA pixels, rows top to bottom without gaps.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// PNG files of 8-bit pixels: RGBA (colour type 6) or RGB (colour type 2), `width` x `height`
// pixels without gaps between rows. Errors carry the encoder's text.
Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba);
Result<std::string> encode_png_rgb(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb);

// Encoded picture bytes (PNG, JPEG or any format the decoder knows by its first bytes) as
// RGBA; the error is the decoder's own text.
Result<RgbaImage> decode_to_rgba(std::string_view bytes);

// 8-bit RGB pixels, rows top to bottom without gaps.
struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb;
};

// The picture with its alpha dropped.
RgbImage without_alpha(const RgbaImage& picture);
// The picture scaled to `width` x `height` (each at least 1) with GdkPixbuf's bilinear filter,
// which weighs the source pixels under each target pixel by a triangle when enlarging and by
// their coverage when reducing. Fails for an empty picture or one too large to hold.
Result<RgbImage> resize_linear(const RgbImage& picture, std::uint32_t width, std::uint32_t height);
// `source` copied over `target` with its top-left corner at (x, y); what falls outside the
// target (negative offsets too) is dropped.
void paste(RgbImage& target, const RgbImage& source, std::int64_t x, std::int64_t y);
// JPEG bytes of the picture at `quality` (0 to 100); errors carry the encoder's text.
Result<std::string> encode_jpeg_rgb(const RgbImage& picture, int quality);

}  // namespace brind::images
