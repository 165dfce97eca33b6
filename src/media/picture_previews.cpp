#include "media/picture_previews.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/files.hpp"
#include "platform/images.hpp"
#include "platform/raster.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace fs = std::filesystem;

namespace {

bool may_shrink(const std::optional<std::string>& extension) {
    if (!extension) return false;
    for (const char* e : {"png", "jpg", "jpeg", "webp", "bmp"})
        if (*extension == e) return true;
    return false;
}

// The whole file, opened without waiting on a pipe or device put where a picture should be;
// errors are the OS's text.
Result<std::string> read_whole(const fs::path& path) {
    auto opened = files::open_regular_file(path);
    if (!opened) {
        const auto& why = opened.error();
        return fail(os_error_text(why.error ? why.error : why.directory ? EISDIR : EINVAL));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::max<off_t>(opened->info.st_size, 0)));
    if (auto read = files::read_to_end(opened->fd.get(), bytes); !read) return fail(os_error_text(read.error()));
    return bytes;
}

// side × 1400 / longest, rounded half up, at least 1.
std::uint32_t preview_side(std::uint32_t side, std::uint32_t longest) {
    const std::uint64_t twice = std::uint64_t(side) * k_preview_side * 2;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>((twice + longest) / (2 * std::uint64_t(longest)), 1));
}

}  // namespace

std::optional<std::string> picture_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (text::lossy_utf8(extension) != extension) return std::nullopt;
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::string_view picture_mime_for_extension(const fs::path& path) {
    const auto extension = picture_extension(path);
    if (!extension) return "application/octet-stream";
    static constexpr std::pair<std::string_view, std::string_view> k_table[] = {
        {"png", "image/png"}, {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"bmp", "image/bmp"}, {"svg", "image/svg+xml"}, {"webp", "image/webp"},
    };
    for (const auto& [e, mime] : k_table)
        if (*extension == e) return mime;
    return "application/octet-stream";
}

Result<std::string> image_data_url(const fs::path& path) {
    const std::string bytes = TRY(read_whole(path));
    return images::data_url(picture_mime_for_extension(path), bytes);
}

std::optional<std::string> preview_jpeg(std::string_view bytes) {
    const auto size = raster::read_size(bytes);
    if (!size) return std::nullopt;
    // A large JPEG is read at a half, quarter or eighth of its size where that still leaves
    // the preview's size: the decoder does most of the shrinking then.
    auto image = raster::decode(bytes, {.needed_side = k_preview_side});
    if (!image) return std::nullopt;
    const std::uint32_t longest = std::max(size->width, size->height);
    if (longest > k_preview_side)
        *image = raster::resize(*image, preview_side(size->width, longest), preview_side(size->height, longest),
                                raster::Filter::triangle);
    const raster::Image rgb = raster::convert(*image, raster::Layout::rgb, raster::Alpha::drop);
    std::optional<std::string> best;
    for (const int quality : k_preview_qualities) {
        auto jpeg = raster::encode_jpeg(rgb, quality);
        if (!jpeg) continue;
        best = std::move(*jpeg);
        if (best->size() <= k_preview_good_bytes) break;
    }
    return best;
}

Result<std::string> image_preview_data_url(const fs::path& path) {
    // The page shows this text as it stands, so the OS's reason stays out of it.
    auto bytes = read_whole(path);
    if (!bytes) return fail("could not read " + files::path_text(path));
    const std::string_view mime = picture_mime_for_extension(path);
    if (!may_shrink(picture_extension(path)) || bytes->size() <= k_preview_pass_through_bytes)
        return images::data_url(mime, *bytes);
    if (const auto jpeg = preview_jpeg(*bytes); jpeg && jpeg->size() < bytes->size())
        return images::data_url("image/jpeg", *jpeg);
    return images::data_url(mime, *bytes);
}

}  // namespace brind::media
