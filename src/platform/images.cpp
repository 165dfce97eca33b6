#include "platform/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/raster.hpp"

namespace brind::images {
namespace {

namespace fs = std::filesystem;

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

std::string take_message(GError* error) {
    std::unique_ptr<GError, GErrorFree> owned(error);
    return owned && owned->message ? owned->message : "unknown error";
}

// Up to `max_bytes` + 1 bytes of the descriptor, so that more than the bound is seen.
Result<std::string> read_bounded(int fd, std::uint64_t max_bytes, std::uint64_t size_hint) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(size_hint, max_bytes)) + 1);
    // One byte past the cap shows a file that grew since it was looked at.
    if (auto read = files::read_to_end(fd, bytes, static_cast<std::size_t>(max_bytes) + 1); !read)
        return fail(os_error("read failed", read.error()));
    if (bytes.size() > max_bytes) return fail("larger than " + std::to_string(max_bytes) + " bytes");
    return bytes;
}

// A three-channel copy of a picture with an alpha channel; the picture itself otherwise.
PixbufPtr as_rgb(PixbufPtr picture) {
    if (!gdk_pixbuf_get_has_alpha(picture.get()) && gdk_pixbuf_get_n_channels(picture.get()) == 3) return picture;
    const int width = gdk_pixbuf_get_width(picture.get());
    const int height = gdk_pixbuf_get_height(picture.get());
    PixbufPtr rgb(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
    if (!rgb) return nullptr;
    const int channels = gdk_pixbuf_get_n_channels(picture.get());
    const int from_stride = gdk_pixbuf_get_rowstride(picture.get());
    const int to_stride = gdk_pixbuf_get_rowstride(rgb.get());
    const guchar* from = gdk_pixbuf_read_pixels(picture.get());
    guchar* to = gdk_pixbuf_get_pixels(rgb.get());
    for (int y = 0; y < height; ++y) {
        const guchar* src = from + static_cast<std::ptrdiff_t>(y) * from_stride;
        guchar* dst = to + static_cast<std::ptrdiff_t>(y) * to_stride;
        for (int x = 0; x < width; ++x) std::memcpy(dst + x * 3, src + x * channels, 3);
    }
    return rgb;
}

// The size with the longer side brought down to `max_side`, the other in proportion
// (rounded, at least 1); unchanged when it already fits.
std::pair<int, int> fitted_size(int width, int height, int max_side) {
    const int longer = std::max(width, height);
    if (longer <= max_side) return {width, height};
    const double scale = static_cast<double>(max_side) / longer;
    const auto side = [&](int length) {
        return length == longer ? max_side : std::max(1, static_cast<int>(std::lround(length * scale)));
    };
    return {side(width), side(height)};
}

// The decoder's own description of a fault, without a sentence around it.
Result<PixbufPtr> decode_bare(std::string_view bytes) {
    LoaderPtr loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()),
                                                 bytes.size(), &error);
    if (!written) {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
        return fail(take_message(error));
    }
    if (!gdk_pixbuf_loader_close(loader.get(), &error)) return fail(take_message(error));
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!picture) return fail("no image in the data");
    return PixbufPtr(GDK_PIXBUF(g_object_ref(picture)));
}

Result<PixbufPtr> decode(std::string_view bytes) {
    auto picture = decode_bare(bytes);
    if (!picture) return fail("the picture cannot be decoded: " + picture.error().message());
    return picture;
}

Result<std::string> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels, int channels) {
    if (width == 0 || height == 0) return fail("a picture needs at least one pixel");
    const std::uint64_t stride = std::uint64_t{width} * static_cast<std::uint64_t>(channels);
    if (stride > static_cast<std::uint64_t>(INT32_MAX) || height > static_cast<std::uint32_t>(INT32_MAX))
        return fail("the picture is too large to encode");
    // The pixbuf only borrows the pixels for the save.
    PixbufPtr picture(gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, channels == 4, 8, static_cast<int>(width),
                                               static_cast<int>(height), static_cast<int>(stride), nullptr, nullptr));
    if (!picture) return fail("the picture could not be prepared for encoding");
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(picture.get(), &buffer, &length, "png", &error, nullptr))
        return fail(take_message(error));
    std::string bytes(buffer, length);
    g_free(buffer);
    return bytes;
}

}  // namespace

std::optional<std::string_view> sniff_media_type(std::string_view b) {
    if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

Result<Picture> read_picture(const fs::path& path, std::uint64_t max_bytes) {
    struct stat looked{};
    if (::lstat(path.c_str(), &looked) != 0) return fail(os_error("cannot look at " + path.string(), errno));
    if (!S_ISREG(looked.st_mode)) return fail(path.string() + " is not a regular file");

    // A name swapped for a pipe must not hold the caller up in open(), nor one swapped for a link
    // lead elsewhere.
    auto file = files::open_regular_file(path, {.follow_links = false});
    if (!file && !file.error().not_regular) return fail(os_error("cannot open " + path.string(), file.error().error));
    if (!file || file->info.st_dev != looked.st_dev || file->info.st_ino != looked.st_ino)
        return fail(path.string() + " changed while it was opened");
    const process::UniqueFd fd = std::move(file->fd);
    const struct stat& opened = file->info;
    const auto size = static_cast<std::uint64_t>(opened.st_size);
    if (size == 0) return fail(path.string() + " is empty");
    if (size > max_bytes) return fail(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");

    Picture picture;
    picture.bytes = TRY_CTX(read_bounded(fd.get(), max_bytes, size), "cannot read " + path.string());
    if (picture.bytes.empty()) return fail(path.string() + " is empty");
    const std::optional<std::string_view> media_type = sniff_media_type(picture.bytes);
    if (!media_type) return fail(path.string() + " is not a PNG, JPEG, GIF or WebP picture");
    picture.media_type = *media_type;
    return picture;
}

std::string data_url(std::string_view media_type, std::string_view bytes) {
    std::string url = "data:";
    url += media_type;
    url += ";base64,";
    url += base64::encode(bytes);
    return url;
}

Result<std::string> jpeg_data_url_from_bytes(std::string_view bytes, int max_side, int quality) {
    if (max_side < 1) return fail("the longest side must be at least 1 pixel");
    if (quality < 0 || quality > 100) return fail("the JPEG quality must lie between 0 and 100");
    PixbufPtr picture = TRY(decode(bytes));

    const int width = gdk_pixbuf_get_width(picture.get());
    const int height = gdk_pixbuf_get_height(picture.get());
    const auto [to_width, to_height] = fitted_size(width, height, max_side);
    if (to_width != width || to_height != height) {
        // Bilinear reduction weighs the covered source pixels by a triangle.
        picture.reset(gdk_pixbuf_scale_simple(picture.get(), to_width, to_height, GDK_INTERP_BILINEAR));
        if (!picture) return fail("the picture cannot be scaled: out of memory");
    }
    picture = as_rgb(std::move(picture));
    if (!picture) return fail("the picture cannot be converted to RGB: out of memory");

    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const std::string quality_text = std::to_string(quality);
    if (!gdk_pixbuf_save_to_buffer(picture.get(), &buffer, &length, "jpeg", &error, "quality", quality_text.c_str(),
                                   nullptr))
        return fail("the picture cannot be written as JPEG: " + take_message(error));
    std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
    return data_url("image/jpeg", std::string_view(buffer, length));
}

Result<std::string> image_to_jpeg_data_url(const fs::path& path, int max_side, int quality) {
    const Picture picture = TRY(read_picture(path, k_max_source_bytes));
    return jpeg_data_url_from_bytes(picture.bytes, max_side, quality);
}

Result<std::optional<std::string>> fitting_jpeg_data_url(std::string_view bytes, std::span<const int> max_sides,
                                                         std::span<const int> qualities,
                                                         std::size_t max_base64_chars) {
    int largest = 0;
    for (int side : max_sides) largest = std::max(largest, side);
    // The JPEG decoder may scale down by itself while it reads, as long as the largest
    // limit still has pixels to come from.
    raster::Image picture = TRY(
        raster::decode(bytes, raster::DecodeOptions{.needed_side = static_cast<std::uint32_t>(std::max(largest, 1))}));
    if (picture.layout != raster::Layout::rgb)
        picture = raster::convert(picture, raster::Layout::rgb, raster::Alpha::flatten_on_white);
    for (int side : max_sides) {
        if (side < 1) continue;
        const auto [width, height] = fitted_size(static_cast<int>(picture.width), static_cast<int>(picture.height), side);
        const raster::Image scaled =
            (static_cast<std::uint32_t>(width) == picture.width && static_cast<std::uint32_t>(height) == picture.height)
                ? picture
                : raster::resize(picture, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                 raster::Filter::triangle);
        for (int quality : qualities) {
            const std::string jpeg = TRY(raster::encode_jpeg(scaled, quality));
            if ((jpeg.size() + 2) / 3 * 4 <= max_base64_chars) return std::optional(data_url("image/jpeg", jpeg));
        }
    }
    return std::optional<std::string>();
}

Result<std::string> encode_png_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
    return encode_png(width, height, rgba, 4);
}

Result<std::string> encode_png_rgb(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgb) {
    return encode_png(width, height, rgb, 3);
}

Result<RgbaImage> decode_to_rgba(std::string_view bytes) {
    PixbufPtr picture = TRY(decode_bare(bytes));
    const int width = gdk_pixbuf_get_width(picture.get());
    const int height = gdk_pixbuf_get_height(picture.get());
    const int channels = gdk_pixbuf_get_n_channels(picture.get());
    const int stride = gdk_pixbuf_get_rowstride(picture.get());
    if (gdk_pixbuf_get_bits_per_sample(picture.get()) != 8 || (channels != 3 && channels != 4))
        return fail("the picture's pixels are not 8-bit RGB");
    const guchar* from = gdk_pixbuf_read_pixels(picture.get());
    RgbaImage out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgba.resize(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height));
    std::uint8_t* to = out.rgba.data();
    for (int y = 0; y < height; ++y) {
        const guchar* row = from + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        for (int x = 0; x < width; ++x, to += 4) {
            const guchar* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
            to[0] = p[0];
            to[1] = p[1];
            to[2] = p[2];
            to[3] = channels == 4 ? p[3] : 255;
        }
    }
    return out;
}

RgbImage without_alpha(const RgbaImage& picture) {
    RgbImage out{picture.width, picture.height, {}};
    const std::size_t pixels =
        std::min(static_cast<std::size_t>(picture.width) * picture.height, picture.rgba.size() / 4);
    out.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    for (std::size_t i = 0; i < pixels; ++i)
        std::memcpy(out.rgb.data() + i * 3, picture.rgba.data() + i * 4, 3);
    return out;
}

namespace {

// A pixbuf that borrows the picture's pixels; null when its rows do not fit GdkPixbuf's ints.
PixbufPtr borrow_pixels(const RgbImage& picture) {
    const std::uint64_t stride = std::uint64_t{picture.width} * 3;
    if (picture.width == 0 || picture.height == 0 || stride > static_cast<std::uint64_t>(INT32_MAX) ||
        picture.height > static_cast<std::uint32_t>(INT32_MAX) || picture.rgb.size() < stride * picture.height)
        return nullptr;
    return PixbufPtr(gdk_pixbuf_new_from_data(picture.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8,
                                              static_cast<int>(picture.width), static_cast<int>(picture.height),
                                              static_cast<int>(stride), nullptr, nullptr));
}

}  // namespace

Result<RgbImage> resize_linear(const RgbImage& picture, std::uint32_t width, std::uint32_t height) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    PixbufPtr from = borrow_pixels(picture);
    if (!from) return fail("the picture cannot be scaled: it has no pixels or is too large");
    if (std::uint64_t{width} * 3 > static_cast<std::uint64_t>(INT32_MAX) || height > static_cast<std::uint32_t>(INT32_MAX))
        return fail("the picture cannot be scaled to " + std::to_string(width) + "x" + std::to_string(height));
    PixbufPtr scaled(gdk_pixbuf_scale_simple(from.get(), static_cast<int>(width), static_cast<int>(height),
                                             GDK_INTERP_BILINEAR));
    if (!scaled) return fail("the picture cannot be scaled: out of memory");
    RgbImage out{width, height, {}};
    const std::size_t row = std::size_t{width} * 3;
    out.rgb.resize(row * height);
    const int stride = gdk_pixbuf_get_rowstride(scaled.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
    for (std::uint32_t y = 0; y < height; ++y)
        std::memcpy(out.rgb.data() + row * y, pixels + static_cast<std::size_t>(stride) * y, row);
    return out;
}

void paste(RgbImage& target, const RgbImage& source, std::int64_t x, std::int64_t y) {
    const std::int64_t left = std::max<std::int64_t>(x, 0);
    const std::int64_t top = std::max<std::int64_t>(y, 0);
    // Offsets are bounded by the pictures' 32-bit sizes before they are added, so nothing overflows.
    if (x >= std::int64_t{target.width} || y >= std::int64_t{target.height}) return;
    if (x <= -std::int64_t{source.width} || y <= -std::int64_t{source.height}) return;
    const std::int64_t right = std::min<std::int64_t>(x + source.width, target.width);
    const std::int64_t bottom = std::min<std::int64_t>(y + source.height, target.height);
    if (right <= left || bottom <= top) return;
    const std::size_t count = static_cast<std::size_t>(right - left) * 3;
    for (std::int64_t row = top; row < bottom; ++row) {
        const std::uint8_t* from =
            source.rgb.data() + (static_cast<std::size_t>(row - y) * source.width + static_cast<std::size_t>(left - x)) * 3;
        std::uint8_t* to = target.rgb.data() + (static_cast<std::size_t>(row) * target.width + static_cast<std::size_t>(left)) * 3;
        std::memcpy(to, from, count);
    }
}

Result<std::string> encode_jpeg_rgb(const RgbImage& picture, int quality) {
    if (quality < 0 || quality > 100) return fail("the JPEG quality must lie between 0 and 100");
    PixbufPtr pixbuf = borrow_pixels(picture);
    if (!pixbuf) return fail("the picture has no pixels or is too large to encode");
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    const std::string quality_text = std::to_string(quality);
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &length, "jpeg", &error, "quality", quality_text.c_str(),
                                   nullptr))
        return fail(take_message(error));
    std::unique_ptr<gchar, decltype(&g_free)> owned(buffer, &g_free);
    return std::string(buffer, length);
}

}  // namespace brind::images
