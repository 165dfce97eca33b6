#pragma once
// Pictures as pixels: PNG and JPEG read by their bytes (never by a file name) into 8-bit
// grey, grey+alpha, RGB or RGBA rasters, the edits the tools and commands make on them, and
// PNG and JPEG writing. A picture larger than a pixel bound is refused from its header,
// before anything of its size is allocated, so a small file cannot claim gigabytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace brind::raster {

// The most pixels a picture may have to be decoded (width × height).
inline constexpr std::uint64_t k_max_pixels = 100'000'000;

// Samples per pixel: grey, grey and alpha, red-green-blue, red-green-blue and alpha.
enum class Layout : std::uint8_t { grey = 1, grey_alpha = 2, rgb = 3, rgba = 4 };

inline constexpr int channel_count(Layout layout) { return static_cast<int>(layout); }
inline constexpr bool has_alpha(Layout layout) { return layout == Layout::grey_alpha || layout == Layout::rgba; }

// A raster of 8-bit samples, rows top to bottom, each row width × channels bytes, no padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Layout layout = Layout::rgb;
    std::vector<std::uint8_t> pixels;

    int channels() const { return channel_count(layout); }
    std::size_t row_bytes() const { return std::size_t(width) * std::size_t(channels()); }
    std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return pixels.data() + y * row_bytes() + std::size_t(x) * channels(); }
    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + y * row_bytes() + std::size_t(x) * channels();
    }
    bool empty() const { return width == 0 || height == 0; }
};

// A picture `width` × `height` with every pixel `fill` (as many samples as the layout has;
// missing ones are 0, alpha 255).
Image filled(std::uint32_t width, std::uint32_t height, Layout layout, std::vector<std::uint8_t> fill = {});

enum class Format : std::uint8_t { png, jpeg };

// The format of encoded bytes from their signature; nothing for anything but PNG and JPEG.
std::optional<Format> sniff_format(std::string_view bytes);

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size a PNG or JPEG header declares, without decoding the pixels.
Result<Size> read_size(std::string_view bytes);

// Decodes PNG or JPEG bytes (format from the signature). PNG: palettes and transparency
// become RGB(A), 16-bit samples are scaled to 8, interlacing is undone; the layout follows
// the file (grey, grey+alpha, RGB, RGBA). JPEG: grey stays grey, YCbCr becomes RGB, CMYK
// (Adobe's inverted form too) becomes RGB. Errors: "the picture is neither PNG nor JPEG",
// "the picture is {w}x{h} pixels, more than {max} can be opened", "the PNG picture is
// damaged: {why}", "the JPEG picture is damaged: {why}" (a file cut short is damaged).
Result<Image> decode(std::string_view bytes, std::uint64_t max_pixels = k_max_pixels);

struct DecodeOptions {
    std::uint64_t max_pixels = k_max_pixels;
    // The longer side the caller needs at most (it scales the picture down to that or less);
    // 0: the full size. A JPEG may then come out at 1/2, 1/4 or 1/8 of its size, scaled by the
    // decoder itself (far less work), as long as its longer side stays at least this long.
    // The pixel bound still applies to the size the header declares.
    std::uint32_t needed_side = 0;
};
Result<Image> decode(std::string_view bytes, const DecodeOptions& options);

// PNG bytes of the picture at zlib's default level. Fails only on an empty picture.
Result<std::string> encode_png(const Image& image);
// JPEG bytes of a grey or RGB picture at `quality` (1 to 100, clamped), 4:2:0 for colour.
// A picture with alpha is refused: the caller decides what the alpha becomes.
Result<std::string> encode_jpeg(const Image& image, int quality);

// How alpha goes when a picture loses its alpha channel.
enum class Alpha : std::uint8_t { drop, flatten_on_white };

// The picture in `layout`: grey to colour repeats the grey; colour to grey is ITU-R 601
// luma (299, 587, 114 per mille, rounded); alpha added is opaque; alpha removed is dropped
// or composited onto white.
Image convert(const Image& image, Layout layout, Alpha alpha = Alpha::drop);

enum class Filter : std::uint8_t {
    nearest,   // the source pixel under each target pixel's centre
    triangle,  // bilinear; widened by the scale when shrinking, so every source pixel counts
    lanczos3,  // windowed sinc of three lobes, widened the same way
};

// The picture scaled to `width` × `height` (each at least 1) with `filter`, separably
// (across, then down). Alpha is premultiplied while filtering, so transparent pixels lend no
// colour to their neighbours.
Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

// The picture turned clockwise by `quarters` × 90 degrees (any integer; 4 is none).
Image rotate_quarters(const Image& image, int quarters);

// A Gaussian blur of standard deviation `sigma` pixels, made as three box blurs across and
// three down (constant time per pixel whatever sigma is), the edge values repeated outward
// at each pass; sigma 0 or less returns the picture unchanged.
Image gaussian_blur(const Image& image, double sigma);

// The part of the picture `width` × `height` from (x, y), cut to what lies inside it.
Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Copies `source` onto `target` with its top-left corner at (x, y), converted to the
// target's layout, clipped at the target's edges. With `blend`, a source with alpha is
// composited over the target; otherwise its samples replace the target's.
void paste(Image& target, const Image& source, std::int64_t x, std::int64_t y, bool blend = false);

}  // namespace brind::raster
