#pragma once
// A page's largest embedded picture, for pages the outside renderer cannot draw: the image
// objects of its resources (and of forms inside them, two levels deep) decoded into pixels,
// JPEG through the picture core and raw samples by our own reading of the colour spaces and
// bit depths scanners write. Only the PDF child includes this.

#include "docs/pdf_objects.hpp"
#include "platform/raster.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brind::docs {

// Width and height accepted from an image dictionary, each.
inline constexpr std::int64_t k_max_picture_side = 20'000;
// The page's resources, forms in them and forms in those.
inline constexpr int k_max_form_depth = 3;

struct LargestPicture {
    std::uint64_t area = 0;  // width × height as the dictionary declares them
    std::optional<raster::Image> picture;
};

void find_largest_image(QPDFObjectHandle resources, int depth, LargestPicture& largest);
std::optional<raster::Image> decode_pdf_image(QPDFObjectHandle stream, std::uint32_t width, std::uint32_t height);
// ASCIIHexDecode: white space skipped, ">" ends, an odd last digit is a high half; nothing
// when any other byte appears.
std::optional<std::string> decode_ascii_hex(std::string_view bytes);
// A palette table's bytes: a string's, or a stream's (decoded, else raw), at most `limit`.
std::optional<std::string> pdf_object_bytes(QPDFObjectHandle object, std::size_t limit);

}  // namespace brind::docs
