#include "pane/commands/preview_shot.hpp"

#include "pane/view/capture.hpp"
#include "pane/view/pane_facade.hpp"
#include "platform/base64.hpp"
#include "platform/images.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <future>
#include <limits>

namespace brind::pane {
namespace {

using Json = nlohmann::json;
namespace bj = brind::json;

// The numbers of a record given as an array, read one by one so a bad element is named before
// a short array is.
template <std::size_t N>
Result<std::array<double, N>> numbers_of(const Json& array, std::string_view expected) {
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= array.size()) return fail(bj::invalid_length(i, expected));
        out[i] = TRY(bj::read_f64(array[i]));
    }
    if (array.size() > N) return fail(bj::invalid_length(array.size(), "fewer elements in array"));
    return out;
}

// Rounded half away from zero into 0 .. 4294967295.
std::uint32_t rounded_size(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

// Rounded half away from zero, saturated to the signed 64-bit range.
std::int64_t rounded_offset(double v) {
    const double r = std::round(v);
    if (std::isnan(r)) return 0;
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(r);
}

// A stage picture this large is no picture of a pane: it is left out rather than allocated.
constexpr std::uint64_t k_most_stage_pixels = 100'000'000;

void lay_pane_over(images::RgbImage& frame, std::string_view pane_picture, const ShotRect& rect,
                   const ShotRect& stage, double scale) {
    auto decoded = decode_captured_image(pane_picture);
    if (!decoded) return;
    const std::uint32_t width = std::max(rounded_size(stage.width * scale), 1u);
    const std::uint32_t height = std::max(rounded_size(stage.height * scale), 1u);
    if (std::uint64_t{width} * height > k_most_stage_pixels) return;
    auto resized = images::resize_linear(images::without_alpha(*decoded), width, height);
    if (!resized) return;
    images::paste(frame, *resized, rounded_offset((stage.x - rect.x) * scale), rounded_offset((stage.y - rect.y) * scale));
}

}  // namespace

Result<ShotRect> ShotRect::from_json(const Json& value) {
    if (value.is_array()) {
        auto n = TRY(numbers_of<4>(value, "struct ShotRect with 4 elements"));
        return ShotRect{n[0], n[1], n[2], n[3]};
    }
    auto rec = TRY(bj::RecordReader::open(value, "ShotRect"));
    ShotRect r;
    r.x = TRY(rec.required("x", bj::read_f64));
    r.y = TRY(rec.required("y", bj::read_f64));
    r.width = TRY(rec.required("width", bj::read_f64));
    r.height = TRY(rec.required("height", bj::read_f64));
    return r;
}

Result<ViewSize> ViewSize::from_json(const Json& value) {
    if (value.is_array()) {
        auto n = TRY(numbers_of<2>(value, "struct ViewSize with 2 elements"));
        return ViewSize{n[0], n[1]};
    }
    auto rec = TRY(bj::RecordReader::open(value, "ViewSize"));
    ViewSize v;
    v.width = TRY(rec.required("width", bj::read_f64));
    v.height = TRY(rec.required("height", bj::read_f64));
    return v;
}

std::uint32_t preview_width_limit(std::optional<std::uint32_t> max_width) {
    if (!max_width) return k_frame_width_default;
    return std::clamp(*max_width, k_frame_width_least, k_frame_width_most);
}

Result<PreviewFrame> build_preview_frame(std::string_view main_picture, const std::optional<std::string>& pane_picture,
                                         const ShotRect& rect, const ViewSize& viewport,
                                         const std::optional<ShotRect>& stage, std::uint32_t width_limit) {
    const images::RgbaImage main = TRY(decode_captured_image(main_picture));
    // The capture is in device pixels, the rectangles in CSS pixels.
    const double scale = viewport.width > 0 && viewport.height > 0 ? main.width / viewport.width : 1.0;
    images::RgbImage frame = crop_picture(main, rect.x, rect.y, rect.width, rect.height, scale);
    if (stage && pane_picture) lay_pane_over(frame, *pane_picture, rect, *stage, scale);
    if (frame.width > width_limit) {
        const double height = std::round(static_cast<double>(width_limit) * frame.height / frame.width);
        auto smaller = images::resize_linear(frame, width_limit, std::max(rounded_size(height), 1u));
        if (!smaller) return fail("the preview window frame could not be encoded: " + smaller.error().message());
        frame = std::move(*smaller);
    }
    auto jpeg = images::encode_jpeg_rgb(frame, k_frame_jpeg_quality);
    if (!jpeg) return fail("the preview window frame could not be encoded: " + jpeg.error().message());
    return PreviewFrame{frame.width, frame.height, images::data_url("image/jpeg", *jpeg)};
}

Result<std::string> capture_main_window_png(const PaneEnv& env) {
    if (!env.app || !env.app->window_exists(k_main_label)) return fail(std::string(k_no_app_window_text));
    return capture_webview_png(*env.app, k_main_label, k_pane_picture_seconds);
}

Result<nlohmann::ordered_json> preview_shot(const PaneEnv& env, const ShotRect& rect, const ViewSize& viewport,
                                            const std::optional<ShotRect>& stage,
                                            std::optional<std::uint32_t> max_width) {
    const std::uint32_t limit = preview_width_limit(max_width);
    std::string main = TRY(capture_main_window_png(env));
    std::optional<std::string> pane;
    // Without the pane the frame shows the window's own pixels where it would be.
    if (stage)
        if (auto picture = capture_pane_picture(env)) pane = std::move(*picture);

    // Decoding, scaling and encoding pictures of several megapixels is blocking work.
    auto promise = std::make_shared<std::promise<Result<PreviewFrame>>>();
    auto future = promise->get_future();
    runtime::spawn_blocking([promise, main = std::move(main), pane = std::move(pane), rect, viewport, stage, limit] {
        try {
            promise->set_value(build_preview_frame(main, pane, rect, viewport, stage, limit));
        } catch (const std::exception& e) {
            promise->set_value(fail(std::string("the preview window frame could not be built: ") + e.what()));
        } catch (...) {
            promise->set_value(fail(std::string("the preview window frame could not be built: an unknown failure")));
        }
    });
    PreviewFrame frame = TRY(future.get());
    nlohmann::ordered_json out;
    out["source"] = "app:preview";
    out["label"] = "Preview window";
    out["width"] = frame.width;
    out["height"] = frame.height;
    out["data"] = std::move(frame.data);
    return out;
}

}  // namespace brind::pane
