// Pictures and masks for the media function, and the edited copy's file.

#include "media/picture_masks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "media/media_client.hpp"
#include "platform/base64.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t k_selected_from = 128;
constexpr std::string_view k_edit_infix = "-edit-";
// How many later milliseconds an edited copy's name may move to before giving up.
constexpr std::uint64_t k_name_tries = 1000;

std::string os_text(int error) { return std::strerror(error); }

// The whole file, or the system's reason it could not be read.
std::expected<std::string, int> read_picture_file(const fs::path& path) {
    process::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(errno);
    std::string bytes;
    if (auto read = files::read_to_end(fd.get(), bytes); !read) return std::unexpected(read.error());
    return bytes;
}

// One line of a two-pass grow: out[i] is 255 when a selected value lies within `r` of i.
template <typename Get, typename Set>
void grow_line(std::uint32_t length, std::uint32_t r, std::vector<std::uint32_t>& counts, Get get, Set set) {
    counts.assign(std::size_t(length) + 1, 0);
    for (std::uint32_t i = 0; i < length; ++i) counts[i + 1] = counts[i] + (get(i) >= k_selected_from ? 1 : 0);
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t lo = i > r ? i - r : 0;
        const std::uint32_t hi = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(i) + r, length - 1));
        set(i, counts[hi + 1] - counts[lo] > 0 ? 255 : 0);
    }
}

// The normalised taps of the blend Gaussian, centre first at index k_blend_taps / 2.
std::vector<double> blend_kernel() {
    std::vector<double> taps(k_blend_taps);
    double sum = 0;
    const int half = k_blend_taps / 2;
    for (int i = 0; i < k_blend_taps; ++i) {
        const double x = i - half;
        taps[i] = std::exp(-(x * x) / (2 * k_blend_sigma * k_blend_sigma));
        sum += taps[i];
    }
    for (auto& t : taps) t /= sum;
    return taps;
}

std::uint8_t round_channel(double v) {
    const double r = std::floor(v + 0.5);
    return std::uint8_t(std::clamp(r, 0.0, 255.0));
}

bool is_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<raster::Image> load_editable_picture(const fs::path& path) {
    auto bytes = read_picture_file(path);
    if (!bytes) return fail("could not read " + files::path_text(path) + ": " + os_text(bytes.error()));
    if (!raster::sniff_format(*bytes)) return fail(std::string(k_not_editable_text));
    auto picture = raster::decode(*bytes);
    if (!picture) return fail(std::string(k_not_editable_text));
    return std::move(*picture);
}

Result<raster::Image> decode_mask_data_url(std::string_view text, std::uint32_t width, std::uint32_t height) {
    if (const auto at = text.find("base64,"); at != std::string_view::npos) text.remove_prefix(at + 7);
    text = text::trim(text);
    // No text is no bytes, which the decoder then refuses as it refuses any non-picture.
    auto bytes = text.empty() ? Result<std::string>(std::string()) : base64::decode_strict(text);
    if (!bytes) return fail(std::string(k_bad_selection_text));
    auto picture = TRY(raster::decode(*bytes));
    return fit_mask_to_picture(picture, width, height);
}

raster::Image fit_mask_to_picture(const raster::Image& picture, std::uint32_t width, std::uint32_t height) {
    raster::Image out = raster::filled(width, height, raster::Layout::grey, {0});
    if (picture.empty() || width == 0 || height == 0) return out;
    const raster::Image grey = raster::convert(picture, raster::Layout::grey);
    const bool same = grey.width == width && grey.height == height;
    std::vector<std::uint32_t> column(width);
    for (std::uint32_t x = 0; x < width; ++x)
        column[x] = same ? x : std::uint32_t(std::min<std::uint64_t>((2ULL * x + 1) * grey.width / (2ULL * width), grey.width - 1));
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t sy =
            same ? y : std::uint32_t(std::min<std::uint64_t>((2ULL * y + 1) * grey.height / (2ULL * height), grey.height - 1));
        const std::uint8_t* from = grey.at(0, sy);
        std::uint8_t* to = out.at(0, y);
        for (std::uint32_t x = 0; x < width; ++x) to[x] = from[column[x]] >= k_selected_from ? 255 : 0;
    }
    return out;
}

raster::Image grow_mask(const raster::Image& mask, std::uint32_t radius) {
    const std::uint32_t w = mask.width, h = mask.height;
    raster::Image rows = raster::filled(w, h, raster::Layout::grey, {0});
    if (mask.empty()) return rows;
    std::vector<std::uint32_t> counts;
    for (std::uint32_t y = 0; y < h; ++y) {
        const std::uint8_t* in = mask.at(0, y);
        std::uint8_t* out = rows.at(0, y);
        grow_line(w, radius, counts, [&](std::uint32_t i) { return in[i]; }, [&](std::uint32_t i, std::uint8_t v) { out[i] = v; });
    }
    raster::Image out = raster::filled(w, h, raster::Layout::grey, {0});
    for (std::uint32_t x = 0; x < w; ++x)
        grow_line(h, radius, counts, [&](std::uint32_t i) { return *rows.at(x, i); },
                  [&](std::uint32_t i, std::uint8_t v) { *out.at(x, i) = v; });
    return out;
}

raster::Image shrink_mask(const raster::Image& mask, std::uint32_t radius) {
    raster::Image inverted = mask;
    for (auto& v : inverted.pixels) v = v >= k_selected_from ? 0 : 255;
    raster::Image grown = grow_mask(inverted, radius);
    for (auto& v : grown.pixels) v = 255 - v;
    return grown;
}

std::optional<Box> selection_box(const raster::Image& mask) {
    std::optional<Box> box;
    for (std::uint32_t y = 0; y < mask.height; ++y) {
        const std::uint8_t* row = mask.at(0, y);
        for (std::uint32_t x = 0; x < mask.width; ++x) {
            if (row[x] < k_selected_from) continue;
            if (!box) box = Box{x, y, x, y};
            box->min_x = std::min(box->min_x, x);
            box->max_x = std::max(box->max_x, x);
            box->max_y = y;
        }
    }
    return box;
}

MaskRegions mask_regions(const raster::Image& mask, bool selected) {
    const std::uint32_t w = mask.width, h = mask.height;
    const std::size_t n = std::size_t(w) * h;
    MaskRegions out;
    out.label.assign(n, 0);
    const auto wanted = [&](std::size_t i) { return !out.label[i] && (mask.pixels[i] >= k_selected_from) == selected; };
    // A scanline fill over an explicit stack of seeds: a region of millions of pixels never
    // recurses, and each row's run is filled in one go.
    struct Seed {
        std::uint32_t x, y;
    };
    std::vector<Seed> pending;
    for (std::size_t start = 0; start < n; ++start) {
        if (!wanted(start)) continue;
        const std::uint32_t number = std::uint32_t(out.size.size()) + 1;
        std::uint64_t size = 0;
        bool border = false;
        pending.push_back({std::uint32_t(start % w), std::uint32_t(start / w)});
        while (!pending.empty()) {
            const Seed seed = pending.back();
            pending.pop_back();
            const std::size_t row = std::size_t(seed.y) * w;
            if (!wanted(row + seed.x)) continue;  // filled since it was pushed
            std::uint32_t left = seed.x, right = seed.x;
            while (left > 0 && wanted(row + left - 1)) --left;
            while (right + 1 < w && wanted(row + right + 1)) ++right;
            for (std::uint32_t x = left; x <= right; ++x) out.label[row + x] = number;
            size += right - left + 1;
            if (left == 0 || right + 1 == w || seed.y == 0 || seed.y + 1 == h) border = true;
            for (const bool up : {true, false}) {
                if (up ? seed.y == 0 : seed.y + 1 == h) continue;
                const std::uint32_t y = up ? seed.y - 1 : seed.y + 1;
                const std::size_t next = std::size_t(y) * w;
                bool in_run = false;
                for (std::uint32_t x = left; x <= right; ++x) {
                    const bool open = wanted(next + x);
                    if (open && !in_run) pending.push_back({x, y});
                    in_run = open;
                }
            }
        }
        out.size.push_back(size);
        out.touches_border.push_back(border);
    }
    return out;
}

raster::Size upload_size(std::uint32_t width, std::uint32_t height) {
    if (std::max(width, height) <= k_upload_side) return {width, height};
    const double factor = std::min(double(k_upload_side) / width, double(k_upload_side) / height);
    const auto side = [&](std::uint32_t v) { return std::uint32_t(std::max<long long>(1, std::llround(v * factor))); };
    return {side(width), side(height)};
}

Result<std::string> image_to_jpeg_data_url(const raster::Image& picture) {
    const raster::Size size = upload_size(picture.width, picture.height);
    // Alpha goes first: a transparent pixel keeps its colour rather than lending none to the
    // scaled picture.
    raster::Image sent = raster::convert(picture, raster::Layout::rgb);
    if (size.width != sent.width || size.height != sent.height)
        sent = raster::resize(sent, size.width, size.height, raster::Filter::triangle);
    const auto jpeg = TRY(raster::encode_jpeg(sent, k_upload_jpeg_quality));
    return "data:image/jpeg;base64," + base64::encode(jpeg);
}

Result<std::string> mask_to_png_data_url(const raster::Image& mask) {
    const auto png = TRY(raster::encode_png(mask));
    return "data:image/png;base64," + base64::encode(png);
}

Result<raster::Image> fetch_result_picture(const MediaService& service, std::string_view link, std::uint32_t width,
                                           std::uint32_t height, const runtime::CancelFlag& stop) {
    const auto bytes = TRY(download_media_result(service, link, stop));
    raster::Image picture = TRY(raster::decode(bytes));
    if (picture.width != width || picture.height != height)
        picture = raster::resize(picture, width, height, raster::Filter::lanczos3);
    return raster::convert(picture, raster::Layout::rgba);
}

raster::Image blend_edited_picture(const raster::Image& source, const raster::Image& result, const raster::Image& mask) {
    raster::Image out = raster::convert(source, raster::Layout::rgba);
    const auto box = selection_box(mask);
    if (!box || result.width != out.width || result.height != out.height) return out;
    const raster::Image edited = raster::convert(result, raster::Layout::rgba);
    // Only the selection's box and the kernel's reach around it can come out above 0.
    const int half = k_blend_taps / 2;
    const std::uint32_t x0 = box->min_x > std::uint32_t(half) ? box->min_x - half : 0;
    const std::uint32_t y0 = box->min_y > std::uint32_t(half) ? box->min_y - half : 0;
    const std::uint32_t x1 = std::min<std::uint32_t>(box->max_x + half + 1, out.width);
    const std::uint32_t y1 = std::min<std::uint32_t>(box->max_y + half + 1, out.height);
    const std::uint32_t bw = x1 - x0, bh = y1 - y0;
    const auto taps = blend_kernel();
    const auto value = [&](std::int64_t x, std::int64_t y) {  // the edge repeated outward
        x = std::clamp<std::int64_t>(x, 0, mask.width - 1);
        y = std::clamp<std::int64_t>(y, 0, mask.height - 1);
        return double(*mask.at(std::uint32_t(x), std::uint32_t(y)));
    };
    // Rows of the box and `half` more above and below, blurred across.
    std::vector<double> across(std::size_t(bw) * (bh + 2 * half));
    for (std::uint32_t ry = 0; ry < bh + 2 * half; ++ry) {
        const std::int64_t y = std::int64_t(y0) + ry - half;
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            double sum = 0;
            for (int t = 0; t < k_blend_taps; ++t) sum += taps[t] * value(std::int64_t(x0) + bx + t - half, y);
            across[std::size_t(ry) * bw + bx] = sum;
        }
    }
    for (std::uint32_t by = 0; by < bh; ++by) {
        for (std::uint32_t bx = 0; bx < bw; ++bx) {
            double sum = 0;
            for (int t = 0; t < k_blend_taps; ++t) {
                // Rows beyond the mask repeat its edge row, as the horizontal pass would give.
                const std::int64_t y = std::clamp<std::int64_t>(std::int64_t(y0) + by + t - half, 0, mask.height - 1);
                sum += taps[t] * across[std::size_t(y - (std::int64_t(y0) - half)) * bw + bx];
            }
            const int soft = int(std::floor(sum + 0.5));
            if (soft <= 0) continue;
            const float a = float(std::min(soft, 255)) / 255.0f;
            std::uint8_t* o = out.at(x0 + bx, y0 + by);
            const std::uint8_t* r = edited.at(x0 + bx, y0 + by);
            for (int c = 0; c < 3; ++c) o[c] = round_channel(o[c] + (float(r[c]) - float(o[c])) * a);
        }
    }
    return out;
}

fs::path edited_picture_path(const fs::path& source, std::uint64_t wall_ms) {
    const fs::path file = source.filename();
    const std::string name = file.string();
    const bool nameless = name.empty() || name == "." || name == "..";
    std::string stem = "picture";
    if (!nameless && text::lossy_utf8(name) == name) {
        const auto dot = name.rfind('.');
        stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
        if (const auto at = stem.find(k_edit_infix);
            at != std::string::npos && is_digits(std::string_view(stem).substr(at + k_edit_infix.size())))
            stem.resize(at);
    }
    const std::string copy = stem + std::string(k_edit_infix) + std::to_string(wall_ms) + ".png";
    return nameless ? source / copy : source.parent_path() / copy;
}

Result<bool> write_new_file(const fs::path& path, std::string_view bytes) {
    process::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        if (errno == EEXIST) return false;
        return fail("could not write " + files::path_text(path) + ": " + os_text(errno));
    }
    if (auto written = files::write_all(fd.get(), bytes); !written) {
        ::unlink(path.c_str());
        return fail("could not write " + files::path_text(path) + ": " + written.error().message());
    }
    return true;
}

Result<fs::path> write_edited_copy(const raster::Image& picture, const fs::path& source) {
    const auto png = TRY(raster::encode_png(picture));
    const std::uint64_t now = runtime::clock().wall_ms();
    for (std::uint64_t i = 0; i < k_name_tries; ++i) {
        fs::path target = edited_picture_path(source, now + i);
        if (TRY(write_new_file(target, png))) return target;
    }
    return fail("could not find a free name for the edited picture beside " + files::path_text(source));
}

}  // namespace brind::media
