#pragma once
// The picture work behind editing, erasing and selecting: loading a picture that may be
// edited, reading the page's selection masks, growing and shrinking masks, regions of a mask,
// data URLs for the media function, fetching its result picture back onto the source's size,
// blending it in through a soft mask, and the edited copy's file beside the source.
//
// A mask is an 8-bit grey raster; a pixel is selected at 128 or more. Masks made here hold
// only 0 and 255. Everything is a pure function of its arguments except the fetch (network)
// and write_edited_copy (one new file).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/raster.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::media {

struct MediaService;

// The longer side a picture sent to the media function has at most.
inline constexpr std::uint32_t k_upload_side = 1280;
inline constexpr int k_upload_jpeg_quality = 88;
// The soft edge of a blend: a Gaussian of this deviation over this many taps each way.
inline constexpr double k_blend_sigma = 2.5;
inline constexpr int k_blend_taps = 15;

inline constexpr std::string_view k_not_editable_text = "only PNG and JPEG pictures can be edited";
inline constexpr std::string_view k_bad_selection_text = "the selection could not be read";
inline constexpr std::string_view k_nothing_selected_text = "select an object first";

// "could not read {path}: {why}" or k_not_editable_text; only PNG and JPEG, by content.
Result<raster::Image> load_editable_picture(const std::filesystem::path& path);

// The mask in `text` (a data URL or its bare Base64, white space around it ignored) fitted to
// width × height. Errors: k_bad_selection_text; the decoder's text.
Result<raster::Image> decode_mask_data_url(std::string_view text, std::uint32_t width, std::uint32_t height);
// Grey, nearest-neighbour onto width × height (each axis alone), thresholded to 0 and 255.
raster::Image fit_mask_to_picture(const raster::Image& picture, std::uint32_t width, std::uint32_t height);

// 255 where a selected pixel lies in the (2r+1)-square around, else 0; cost independent of r.
raster::Image grow_mask(const raster::Image& mask, std::uint32_t radius);
// 255 only where every pixel of the (2r+1)-square (inside the mask) is selected.
raster::Image shrink_mask(const raster::Image& mask, std::uint32_t radius);

// The inclusive corners of the selected pixels; nothing when none is selected.
struct Box {
    std::uint32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    std::uint32_t width() const { return max_x - min_x + 1; }
    std::uint32_t height() const { return max_y - min_y + 1; }
    std::uint32_t side() const { return std::max(width(), height()); }
};
std::optional<Box> selection_box(const raster::Image& mask);

// The 4-connected regions of selected (`selected` true) or unselected pixels, numbered in the
// raster order of their first pixel. Found without recursion, so any size is safe.
struct MaskRegions {
    std::vector<std::uint32_t> label;  // per pixel: region number + 1, 0 for the other kind
    std::vector<std::uint64_t> size;
    std::vector<bool> touches_border;
};
MaskRegions mask_regions(const raster::Image& mask, bool selected);

// The size a picture of width × height is sent at: unchanged up to k_upload_side, else fitted
// inside it with the aspect ratio kept, each side rounded and at least 1.
raster::Size upload_size(std::uint32_t width, std::uint32_t height);

// "data:image/jpeg;base64,..." of the picture at upload_size (triangle filter), alpha dropped.
Result<std::string> image_to_jpeg_data_url(const raster::Image& picture);
// "data:image/png;base64,..." of the picture as it is.
Result<std::string> mask_to_png_data_url(const raster::Image& mask);

// The result picture behind `link`, decoded and stretched (Lanczos) onto width × height, RGBA.
Result<raster::Image> fetch_result_picture(const MediaService& service, std::string_view link, std::uint32_t width,
                                           std::uint32_t height, const runtime::CancelFlag& stop);

// `source` with `result` mixed in through `mask` softened by the blend Gaussian; alpha stays
// the source's, and pixels where the soft mask is 0 are the source's byte for byte.
raster::Image blend_edited_picture(const raster::Image& source, const raster::Image& result, const raster::Image& mask);

// The edited copy's name for `source` at `wall_ms`: "{stem}-edit-{ms}.png" in its folder, an
// earlier "-edit-{digits}" of the stem replaced rather than stacked.
std::filesystem::path edited_picture_path(const std::filesystem::path& source, std::uint64_t wall_ms);

// Writes `picture` as PNG to a file that did not exist, named by edited_picture_path at the
// clock's time; a name already taken tries the next millisecond, so no file is ever replaced.
Result<std::filesystem::path> write_edited_copy(const raster::Image& picture, const std::filesystem::path& source);

// Creates `path` only when nothing has that name and writes `bytes` into it; false when the
// name is taken. Other failures are the system's text; a half-written file is removed.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace brind::media
