// The picture edits of raster.hpp; the codecs are in raster_codec.cpp.

#include "platform/raster.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <system_error>
#include <thread>

namespace brind::raster {
namespace {

// Rounded half away from zero and clamped, as lround and a clamp give, without a call: a
// float plus one half is exact in a double.
std::uint8_t to_byte(float value) {
    const double rounded = std::floor(double(value) + 0.5);
    if (!(rounded > 0)) return 0;
    return static_cast<std::uint8_t>(std::min(rounded, 255.0));
}

// Rounded ITU-R 601 luma, in the fixed point Pillow uses, so a grey picture made here
// matches one it makes.
std::uint8_t luma(int r, int g, int b) { return static_cast<std::uint8_t>((r * 19595 + g * 38470 + b * 7471 + 0x8000) >> 16); }

std::uint8_t over_white(int colour, int alpha) { return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255); }

// One pixel as RGBA.
void read_rgba(const std::uint8_t* p, Layout layout, std::uint8_t out[4]) {
    switch (layout) {
    case Layout::grey: out[0] = out[1] = out[2] = p[0], out[3] = 255; break;
    case Layout::grey_alpha: out[0] = out[1] = out[2] = p[0], out[3] = p[1]; break;
    case Layout::rgb: out[0] = p[0], out[1] = p[1], out[2] = p[2], out[3] = 255; break;
    case Layout::rgba: std::copy(p, p + 4, out); break;
    }
}

void write_pixel(const std::uint8_t rgba[4], Layout layout, Alpha alpha, std::uint8_t* p) {
    const bool flatten = alpha == Alpha::flatten_on_white;
    std::uint8_t c[3] = {rgba[0], rgba[1], rgba[2]};
    if (!has_alpha(layout) && flatten)
        for (auto& v : c) v = over_white(v, rgba[3]);
    switch (layout) {
    case Layout::grey: p[0] = luma(c[0], c[1], c[2]); break;
    case Layout::grey_alpha: p[0] = luma(c[0], c[1], c[2]), p[1] = rgba[3]; break;
    case Layout::rgb: std::copy(c, c + 3, p); break;
    case Layout::rgba: std::copy(c, c + 3, p), p[3] = rgba[3]; break;
    }
}

struct Kernel {
    double support;
    double (*weight)(double);
};

double triangle(double x) {
    x = std::abs(x);
    return x < 1.0 ? 1.0 - x : 0.0;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// For each target position along one axis, the first source position and the normalised
// weights of the source positions from there.
struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<float> weights;  // `stride` per target position
    std::uint32_t stride = 0;
};

Taps taps_for(std::uint32_t from, std::uint32_t to, Kernel kernel) {
    const double scale = double(from) / double(to);
    const double widen = std::max(scale, 1.0);
    const double support = kernel.support * widen;
    Taps taps;
    taps.stride = static_cast<std::uint32_t>(std::ceil(support)) * 2 + 1;
    taps.first.resize(to);
    taps.count.resize(to);
    taps.weights.assign(std::size_t(to) * taps.stride, 0.0f);
    std::vector<double> w(taps.stride);
    for (std::uint32_t i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * scale;
        const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
        const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(centre + support + 0.5)), from);
        const auto n = static_cast<std::uint32_t>(std::clamp<std::int64_t>(hi - lo, 1, taps.stride));
        const auto start = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, from - n));
        double total = 0;
        for (std::uint32_t k = 0; k < n; ++k) total += w[k] = kernel.weight((start + k - centre + 0.5) / widen);
        for (std::uint32_t k = 0; k < n; ++k)
            taps.weights[std::size_t(i) * taps.stride + k] = static_cast<float>(total != 0 ? w[k] / total : (k == 0));
        taps.first[i] = start;
        taps.count[i] = n;
    }
    return taps;
}

// Samples as floats, colour premultiplied by alpha when there is one.
std::vector<float> premultiplied(const Image& image) {
    std::vector<float> out(image.pixels.begin(), image.pixels.end());
    if (!has_alpha(image.layout)) return out;
    const int c = image.channels();
    for (std::size_t p = 0; p < out.size(); p += c) {
        const float a = out[p + c - 1] / 255.0f;
        for (int k = 0; k < c - 1; ++k) out[p + k] *= a;
    }
    return out;
}

Image from_premultiplied(const std::vector<float>& samples, std::uint32_t width, std::uint32_t height, Layout layout) {
    Image out{width, height, layout, std::vector<std::uint8_t>(samples.size())};
    const int c = channel_count(layout);
    for (std::size_t p = 0; p < samples.size(); p += c) {
        if (!has_alpha(layout)) {
            for (int k = 0; k < c; ++k) out.pixels[p + k] = to_byte(samples[p + k]);
            continue;
        }
        const float a = std::clamp(samples[p + c - 1], 0.0f, 255.0f);
        out.pixels[p + c - 1] = to_byte(a);
        for (int k = 0; k < c - 1; ++k) out.pixels[p + k] = a > 0 ? to_byte(samples[p + k] * 255.0f / a) : 0;
    }
    return out;
}

// Rows [first_row, end_row) of one separable pass along x (`across`) or y over float samples of
// `c` channels, each result clamped to the sample range as an 8-bit store between the passes
// would. Along y a whole row of sums grows tap by tap, which the compiler can do several
// samples at a time; each sum still adds its taps in the same order, so the result is the same.
// Output row `y` of a pass along y, `top` being the first source row its taps read and `row`
// the samples of a row.
template <typename Sample>
void filter_row_down(const Sample* top, std::size_t row, const Taps& taps, std::uint32_t y, float* dst) {
    const float* w = &taps.weights[std::size_t(y) * taps.stride];
    std::fill(dst, dst + row, 0.0f);
    for (std::uint32_t t = 0; t < taps.count[y]; ++t) {
        const Sample* line = top + t * row;
        const float weight = w[t];
        for (std::size_t j = 0; j < row; ++j) dst[j] += weight * line[j];
    }
    for (std::size_t j = 0; j < row; ++j) dst[j] = std::clamp(dst[j], 0.0f, 255.0f);
}

// Along x, the channels of a pixel summed side by side, each in its taps' order.
template <int C, typename Sample>
void filter_rows_across(const Sample* in, std::uint32_t width, const Taps& taps, std::uint32_t out_w,
                        std::uint32_t first_row, std::uint32_t end_row, float* out) {
    for (std::uint32_t y = first_row; y < end_row; ++y)
        for (std::uint32_t x = 0; x < out_w; ++x) {
            const float* w = &taps.weights[std::size_t(x) * taps.stride];
            const Sample* src = &in[(std::size_t(y) * width + taps.first[x]) * C];
            float* dst = &out[(std::size_t(y) * out_w + x) * C];
            float sums[C] = {};
            for (std::uint32_t t = 0; t < taps.count[x]; ++t)
                for (int k = 0; k < C; ++k) sums[k] += w[t] * src[t * C + k];
            for (int k = 0; k < C; ++k) dst[k] = std::clamp(sums[k], 0.0f, 255.0f);
        }
}

template <typename Sample>
void filter_rows(const Sample* in, std::uint32_t width, int c, const Taps& taps, bool across, std::uint32_t out_w,
                 std::uint32_t first_row, std::uint32_t end_row, float* out) {
    if (!across) {
        const std::size_t row = std::size_t(width) * c;
        for (std::uint32_t y = first_row; y < end_row; ++y)
            filter_row_down(&in[std::size_t(taps.first[y]) * row], row, taps, y, &out[std::size_t(y) * row]);
        return;
    }
    switch (c) {
    case 1: return filter_rows_across<1>(in, width, taps, out_w, first_row, end_row, out);
    case 2: return filter_rows_across<2>(in, width, taps, out_w, first_row, end_row, out);
    case 3: return filter_rows_across<3>(in, width, taps, out_w, first_row, end_row, out);
    default: return filter_rows_across<4>(in, width, taps, out_w, first_row, end_row, out);
    }
}

// Rows of a pass below this many samples are not worth a thread.
constexpr std::size_t k_samples_per_thread = 1 << 20;
constexpr unsigned k_max_pass_threads = 8;

// Runs `rows(first, end)` over [0, count) shared among a few threads when `work` (samples
// times taps) is large, each taking its own rows, so the result does not depend on their number.
template <typename Rows>
void share_rows(std::uint32_t count, std::size_t work, const Rows& rows) {
    const unsigned threads = static_cast<unsigned>(std::clamp<std::size_t>(
        std::min<std::size_t>(work / k_samples_per_thread, std::max(1u, std::thread::hardware_concurrency())), 1,
        std::min<std::size_t>(k_max_pass_threads, std::max<std::uint32_t>(count, 1))));
    const auto at = [&](unsigned part) { return static_cast<std::uint32_t>(std::uint64_t(count) * part / threads); };
    std::vector<std::thread> helpers;
    for (unsigned part = 1; part < threads; ++part) {
        try {
            helpers.emplace_back([&rows, first = at(part), end = at(part + 1)] { rows(first, end); });
        } catch (const std::system_error&) {
            // No thread to spare: these rows are done here.
            rows(at(part), at(part + 1));
        }
    }
    rows(0, at(1));
    for (std::thread& helper : helpers) helper.join();
}

template <typename Sample>
std::vector<float> filter_pass(const Sample* in, std::uint32_t width, std::uint32_t height, int c, const Taps& taps,
                               bool across) {
    const std::uint32_t out_w = across ? std::uint32_t(taps.first.size()) : width;
    const std::uint32_t out_h = across ? height : std::uint32_t(taps.first.size());
    std::vector<float> out(std::size_t(out_w) * out_h * c);
    share_rows(out_h, std::size_t(out_w) * out_h * c * taps.stride, [&](std::uint32_t first, std::uint32_t end) {
        filter_rows(in, width, c, taps, across, out_w, first, end, out.data());
    });
    return out;
}

// Output rows at a time of both passes: the rows of the pass along x that a band of them reads
// are made into a small buffer of its own, so no picture-sized buffer lies between the passes.
constexpr std::uint32_t k_band_rows = 32;

// Both passes, along x then along y, with the same sums as two filter_pass calls.
template <typename Sample>
std::vector<float> filter_both(const Sample* in, std::uint32_t width, int c, const Taps& across, const Taps& down) {
    const auto out_w = std::uint32_t(across.first.size());
    const auto out_h = std::uint32_t(down.first.size());
    const std::size_t row = std::size_t(out_w) * c;
    std::vector<float> out(row * out_h);
    const std::size_t work = row * (across.stride * std::size_t(down.first.empty() ? 0 : down.first.back()) + out_h * down.stride);
    share_rows(out_h, work, [&](std::uint32_t first, std::uint32_t end) {
        std::vector<float> band;
        for (std::uint32_t b = first; b < end; b += k_band_rows) {
            const std::uint32_t b_end = std::min(end, b + k_band_rows);
            std::uint32_t lo = down.first[b], hi = 0;
            for (std::uint32_t y = b; y < b_end; ++y) {
                lo = std::min(lo, down.first[y]);
                hi = std::max(hi, down.first[y] + down.count[y]);
            }
            band.resize(row * (hi - lo));
            filter_rows(in + std::size_t(lo) * width * c, width, c, across, true, out_w, 0, hi - lo, band.data());
            for (std::uint32_t y = b; y < b_end; ++y)
                filter_row_down(band.data() + std::size_t(down.first[y] - lo) * row, row, down, y, &out[std::size_t(y) * row]);
        }
    });
    return out;
}

// A Gaussian as three box blurs of a fractional radius (Gwosdek et al., "Theoretical
// foundations of Gaussian convolution by extended box filtering"): the shape Pillow gives,
// edges included, where each pass repeats the edge values of the pass before.
constexpr int k_box_passes = 3;

struct BoxRadius {
    std::int64_t whole;      // pixels on each side at full weight
    std::uint64_t weight;    // of each of them, in 24-bit fixed point
    std::uint64_t far_weight;  // of the one pixel beyond on each side
};

// In single precision and 24-bit fixed point as Pillow computes it, so both round alike.
BoxRadius box_radius_for(double sigma) {
    const float variance = float(sigma * sigma) / k_box_passes;
    const float length = std::sqrt(12.0f * variance + 1.0f);
    const float whole = std::floor((length - 1.0f) / 2.0f);
    const float part = (2 * whole + 1) * (whole * (whole + 1) - 3 * variance) / (6 * (variance - (whole + 1) * (whole + 1)));
    const float radius = whole + part;
    const auto w = static_cast<std::uint64_t>(float(1u << 24) / (radius * 2 + 1));
    const auto n = static_cast<std::uint64_t>(whole);
    return {static_cast<std::int64_t>(whole), w, ((1u << 24) - (n * 2 + 1) * w) / 2};
}

// One box pass over a line with its ends repeated outward, rounded to whole levels.
void box_pass(const std::vector<float>& in, std::vector<float>& out, const BoxRadius& box) {
    const auto n = static_cast<std::int64_t>(in.size());
    const auto at = [&](std::int64_t i) { return static_cast<std::uint64_t>(std::lround(in[std::clamp<std::int64_t>(i, 0, n - 1)])); };
    std::uint64_t sum = 0;
    for (std::int64_t j = -box.whole; j <= box.whole; ++j) sum += at(j);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint64_t far = at(i - box.whole - 1) + at(i + box.whole + 1);
        out[i] = static_cast<float>((sum * box.weight + far * box.far_weight + (1u << 23)) >> 24);
        sum += at(i + box.whole + 1);
        sum -= at(i - box.whole);
    }
}

Image resize_nearest(const Image& image, std::uint32_t width, std::uint32_t height) {
    Image out = filled(width, height, image.layout);
    const int c = image.channels();
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto sy = std::min<std::uint32_t>(image.height - 1, std::uint32_t((y + 0.5) * image.height / height));
        for (std::uint32_t x = 0; x < width; ++x) {
            const auto sx = std::min<std::uint32_t>(image.width - 1, std::uint32_t((x + 0.5) * image.width / width));
            std::copy_n(image.at(sx, sy), c, out.at(x, y));
        }
    }
    return out;
}

}  // namespace

Image filled(std::uint32_t width, std::uint32_t height, Layout layout, std::vector<std::uint8_t> fill) {
    const int c = channel_count(layout);
    const bool alpha_given = fill.size() >= std::size_t(c);
    fill.resize(c, 0);
    if (has_alpha(layout) && !alpha_given) fill.back() = 255;
    Image out{width, height, layout, {}};
    out.pixels.resize(out.row_bytes() * height);
    for (std::size_t p = 0; p < out.pixels.size(); p += c) std::copy(fill.begin(), fill.end(), out.pixels.begin() + p);
    return out;
}

Image convert(const Image& image, Layout layout, Alpha alpha) {
    if (image.layout == layout) return image;
    Image out{image.width, image.height, layout, {}};
    out.pixels.resize(out.row_bytes() * out.height);
    const int from = image.channels(), to = out.channels();
    const std::size_t count = std::size_t(image.width) * image.height;
    std::uint8_t rgba[4];
    for (std::size_t i = 0; i < count; ++i) {
        read_rgba(image.pixels.data() + i * from, image.layout, rgba);
        write_pixel(rgba, layout, alpha, out.pixels.data() + i * to);
    }
    return out;
}

Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter) {
    width = std::max(width, 1u);
    height = std::max(height, 1u);
    if (image.empty()) return filled(width, height, image.layout);
    if (width == image.width && height == image.height) return image;
    if (filter == Filter::nearest) return resize_nearest(image, width, height);
    const Kernel kernel = filter == Filter::triangle ? Kernel{1.0, triangle} : Kernel{3.0, lanczos3};
    const int c = image.channels();
    // Without alpha the first pass reads the bytes themselves: no float copy of a large
    // picture is made before it has been shrunk once.
    const std::vector<float> premultiplied_samples = has_alpha(image.layout) ? premultiplied(image) : std::vector<float>{};
    std::vector<float> samples;
    bool first = true;
    std::uint32_t w = image.width, h = image.height;
    const auto pass = [&](const Taps& taps, bool across) {
        samples = !first                          ? filter_pass(samples.data(), w, h, c, taps, across)
                  : premultiplied_samples.empty() ? filter_pass(image.pixels.data(), w, h, c, taps, across)
                                                  : filter_pass(premultiplied_samples.data(), w, h, c, taps, across);
        first = false;
    };
    if (width != w && height != h) {
        const Taps across = taps_for(w, width, kernel), down = taps_for(h, height, kernel);
        samples = premultiplied_samples.empty() ? filter_both(image.pixels.data(), w, c, across, down)
                                                : filter_both(premultiplied_samples.data(), w, c, across, down);
        return from_premultiplied(samples, width, height, image.layout);
    }
    if (width != w) {
        pass(taps_for(w, width, kernel), true);
        w = width;
    }
    if (height != h) {
        pass(taps_for(h, height, kernel), false);
        h = height;
    }
    return from_premultiplied(samples, w, h, image.layout);
}

Image rotate_quarters(const Image& image, int quarters) {
    const int turn = ((quarters % 4) + 4) % 4;
    if (turn == 0) return image;
    const bool sideways = turn != 2;
    Image out = filled(sideways ? image.height : image.width, sideways ? image.width : image.height, image.layout);
    const int c = image.channels();
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::uint32_t tx = x, ty = y;
            if (turn == 1) tx = image.height - 1 - y, ty = x;
            if (turn == 2) tx = image.width - 1 - x, ty = image.height - 1 - y;
            if (turn == 3) tx = y, ty = image.width - 1 - x;
            std::copy_n(image.at(x, y), c, out.at(tx, ty));
        }
    return out;
}

Image gaussian_blur(const Image& image, double sigma) {
    if (!(sigma > 0) || image.empty()) return image;
    const BoxRadius box = box_radius_for(sigma);
    const int c = image.channels();
    std::vector<float> samples = premultiplied(image);
    std::vector<float> line, out;
    // Three boxes across, then three down, each pass stored as whole levels.
    for (const bool across : {true, false}) {
        const std::uint32_t len = across ? image.width : image.height;
        const std::uint32_t lines = across ? image.height : image.width;
        const std::size_t step = across ? std::size_t(c) : std::size_t(image.width) * c;
        const std::size_t line_step = across ? std::size_t(image.width) * c : std::size_t(c);
        line.resize(len);
        out.resize(len);
        for (std::uint32_t l = 0; l < lines; ++l)
            for (int k = 0; k < c; ++k) {
                float* at = &samples[l * line_step + k];
                for (std::uint32_t i = 0; i < len; ++i) line[i] = at[i * step];
                for (int pass = 0; pass < k_box_passes; ++pass) {
                    box_pass(line, out, box);
                    std::swap(line, out);
                }
                for (std::uint32_t i = 0; i < len; ++i) at[i * step] = line[i];
            }
    }
    return from_premultiplied(samples, image.width, image.height, image.layout);
}

Image crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    x = std::min(x, image.width);
    y = std::min(y, image.height);
    width = std::min(width, image.width - x);
    height = std::min(height, image.height - y);
    Image out = filled(width, height, image.layout);
    for (std::uint32_t row = 0; row < height; ++row)
        std::copy_n(image.at(x, y + row), out.row_bytes(), out.at(0, row));
    return out;
}

void paste(Image& target, const Image& source, std::int64_t x, std::int64_t y, bool blend) {
    const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + source.width, target.width);
    const std::int64_t y1 = std::min<std::int64_t>(y + source.height, target.height);
    if (x0 >= x1 || y0 >= y1) return;
    const bool compose = blend && has_alpha(source.layout);
    std::uint8_t over[4], under[4];
    for (std::int64_t ty = y0; ty < y1; ++ty)
        for (std::int64_t tx = x0; tx < x1; ++tx) {
            std::uint8_t* p = target.at(std::uint32_t(tx), std::uint32_t(ty));
            read_rgba(source.at(std::uint32_t(tx - x), std::uint32_t(ty - y)), source.layout, over);
            if (compose) {
                read_rgba(p, target.layout, under);
                const int a = over[3];
                const int below = under[3] * (255 - a) / 255;
                const int out_a = a + below;
                for (int k = 0; k < 3; ++k)
                    over[k] = out_a ? std::uint8_t((over[k] * a + under[k] * below + out_a / 2) / out_a) : 0;
                over[3] = std::uint8_t(out_a);
            }
            write_pixel(over, target.layout, Alpha::drop, p);
        }
}

}  // namespace brind::raster
