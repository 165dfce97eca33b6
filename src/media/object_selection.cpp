// The selection request and the cleanup of the mask it answers.

#include "media/object_selection.hpp"

#include <algorithm>
#include <cmath>

#include "media/media_client.hpp"
#include "media/picture_masks.hpp"
#include "platform/text.hpp"

namespace brind::media {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t k_cleanup_per_pixels = 400;  // cleanup radius: 1 per this much longer side
constexpr std::uint32_t k_cleanup_min = 2;
constexpr std::uint32_t k_reach_per_pixels = 50;  // how far from a click a piece is looked for
constexpr std::uint32_t k_reach_min = 4;
constexpr std::uint64_t k_hole_share = 200;   // holes up to 1/200 of the picture are filled
constexpr std::uint64_t k_speck_share = 5000;  // pieces under 1/5000 of the picture are specks

bool is_click_tool(std::string_view tool) { return tool == "sam2" || tool == "sam3"; }

double clamp_unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

Result<double> number_at(const nlohmann::json& value, const char* name) {
    if (!value.is_number()) return fail(std::string("a point's ") + name + " must be a number");
    return value.get<double>();
}

// The pixel a click lands on.
std::pair<std::uint32_t, std::uint32_t> click_pixel(const SelectPoint& p, std::uint32_t w, std::uint32_t h) {
    const auto at = [](double v, std::uint32_t size) {
        return std::min(std::uint32_t(std::floor(clamp_unit(v) * size)), size - 1);
    };
    return {at(p.x, w), at(p.y, h)};
}

// The regions of `mask` nearest each keep click, or the mask itself when none is in reach.
raster::Image keep_clicked_regions(const raster::Image& mask, const std::vector<SelectPoint>& points) {
    const MaskRegions regions = mask_regions(mask, true);
    if (regions.size.size() < 2) return mask;
    const std::uint32_t w = mask.width, h = mask.height;
    const std::uint32_t reach = std::max(std::max(w, h) / k_reach_per_pixels, k_reach_min);
    std::vector<bool> marked(regions.size.size(), false);
    bool any = false;
    for (const auto& point : points) {
        if (!point.keep) continue;
        const auto [px, py] = click_pixel(point, w, h);
        std::optional<std::uint32_t> best;
        std::uint64_t best_distance = 0;
        for (std::uint32_t y = py > reach ? py - reach : 0; y <= std::min(py + reach, h - 1); ++y)
            for (std::uint32_t x = px > reach ? px - reach : 0; x <= std::min(px + reach, w - 1); ++x) {
                const std::size_t i = std::size_t(y) * w + x;
                if (!regions.label[i]) continue;
                const std::int64_t dx = std::int64_t(x) - px, dy = std::int64_t(y) - py;
                const std::uint64_t d = std::uint64_t(dx * dx + dy * dy);
                if (!best || d < best_distance) {
                    best = regions.label[i] - 1;
                    best_distance = d;
                }
            }
        if (best) {
            marked[*best] = true;
            any = true;
        }
    }
    if (!any) return mask;
    raster::Image out = raster::filled(w, h, raster::Layout::grey, {0});
    for (std::size_t i = 0; i < out.pixels.size(); ++i)
        if (regions.label[i] && marked[regions.label[i] - 1]) out.pixels[i] = 255;
    return out;
}

bool any_selected(const raster::Image& mask) {
    return std::any_of(mask.pixels.begin(), mask.pixels.end(), [](std::uint8_t v) { return v >= 128; });
}

}  // namespace

Result<SelectPoint> SelectPoint::from_json(const nlohmann::json& value) {
    SelectPoint point;
    if (value.is_array()) {
        if (value.size() < 2 || value.size() > 3) return fail("a point is [x, y] or [x, y, keep]");
        point.x = TRY(number_at(value[0], "x"));
        point.y = TRY(number_at(value[1], "y"));
        if (value.size() == 3) {
            if (!value[2].is_boolean()) return fail("a point's keep must be true or false");
            point.keep = value[2].get<bool>();
        }
        return point;
    }
    if (!value.is_object()) return fail("a point is an object with x and y");
    const auto x = value.find("x"), y = value.find("y"), keep = value.find("keep");
    if (x == value.end() || y == value.end()) return fail("a point needs x and y");
    point.x = TRY(number_at(*x, "x"));
    point.y = TRY(number_at(*y, "y"));
    if (keep != value.end() && !keep->is_null()) {
        if (!keep->is_boolean()) return fail("a point's keep must be true or false");
        point.keep = keep->get<bool>();
    }
    return point;
}

raster::Image clean_selection_mask(const raster::Image& raw, const std::vector<SelectPoint>& points, bool click_tool) {
    const std::uint32_t w = raw.width, h = raw.height;
    const std::uint64_t area = std::uint64_t(w) * h;
    const std::uint32_t r = std::max(std::max(w, h) / k_cleanup_per_pixels, k_cleanup_min);

    raster::Image mask = shrink_mask(grow_mask(raw, r), r);  // closing
    const MaskRegions holes = mask_regions(mask, false);
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
        const std::uint32_t n = holes.label[i];
        if (n && !holes.touches_border[n - 1] && holes.size[n - 1] <= area / k_hole_share) mask.pixels[i] = 255;
    }
    const MaskRegions pieces = mask_regions(mask, true);
    const std::uint64_t largest = pieces.size.empty() ? 0 : *std::max_element(pieces.size.begin(), pieces.size.end());
    const std::uint64_t threshold = std::max((largest / 2) / 25, area / k_speck_share);
    for (std::size_t i = 0; i < mask.pixels.size(); ++i) {
        const std::uint32_t n = pieces.label[i];
        if (n && pieces.size[n - 1] < threshold) mask.pixels[i] = 0;
    }
    raster::Image opened = grow_mask(shrink_mask(mask, r), r);
    raster::Image chosen = any_selected(opened) ? std::move(opened) : raw;
    return click_tool ? keep_clicked_regions(chosen, points) : chosen;
}

Result<std::string> run_object_selection(const MediaService& service, const fs::path& path,
                                         const std::vector<SelectPoint>& points, std::string_view tool,
                                         std::string_view text) {
    const bool clicks = is_click_tool(tool);
    const std::string_view described = text::trim(text);
    if (clicks && std::none_of(points.begin(), points.end(), [](const SelectPoint& p) { return p.keep; }))
        return fail("click on the object to select it");
    if (tool == "describe" && described.empty()) return fail("say what to select");

    const raster::Image picture = TRY(load_editable_picture(path));
    const std::uint32_t w = picture.width, h = picture.height;
    const std::string image = TRY(image_to_jpeg_data_url(picture));
    const double s = std::min(double(k_upload_side) / double(std::max(w, h)), 1.0);
    nlohmann::json sent_points = nlohmann::json::array();
    for (const auto& p : points)
        sent_points.push_back({{"x", std::uint64_t(std::llround(clamp_unit(p.x) * w * s))},
                               {"y", std::uint64_t(std::llround(clamp_unit(p.y) * h * s))},
                               {"label", p.keep ? 1 : 0}});
    const nlohmann::json request = {
        {"action", "select"}, {"image", image}, {"points", std::move(sent_points)}, {"tool", tool}, {"text", described}};
    runtime::CancelFlag stop;  // never raised
    const auto reply = TRY(call_media_function(service, request, k_select_limit, stop));
    std::string link;
    if (reply.is_object())
        if (const auto url = reply.find("url"); url != reply.end() && url->is_string()) link = url->get<std::string>();
    const auto bytes = TRY(download_media_result(service, link, stop));
    const raster::Image raw = fit_mask_to_picture(TRY(raster::decode(bytes)), w, h);
    if (!any_selected(raw)) return fail("nothing was found there - click right on the object");
    return mask_to_png_data_url(clean_selection_mask(raw, points, clicks));
}

}  // namespace brind::media
