#pragma once
// Object selection for the picture editor: the picture and the user's clicks (or a
// description) go to the media function, whose mask comes back cleaned up (gaps closed, small
// holes filled, specks dropped, outline smoothed) and cut to the pieces that were clicked.
// Blocking: run it as a blocking job.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/raster.hpp"
#include "platform/result.hpp"

namespace brind::media {

struct MediaService;

inline constexpr std::chrono::seconds k_select_limit{120};

// One click as fractions of the picture's width and height; `keep` false marks a place to
// leave out. Read from {"x", "y", "keep"} or [x, y] or [x, y, keep].
struct SelectPoint {
    double x = 0;
    double y = 0;
    bool keep = true;
    static Result<SelectPoint> from_json(const nlohmann::json& value);
};

// The mask of the object as a PNG data URL of the picture's size.
Result<std::string> run_object_selection(const MediaService& service, const std::filesystem::path& path,
                                         const std::vector<SelectPoint>& points, std::string_view tool,
                                         std::string_view text);

// The cleanup of a raw mask (at least one selected pixel): closing, hole filling, speck
// removal, opening, then for the click tools only the regions nearest the keep clicks.
raster::Image clean_selection_mask(const raster::Image& raw, const std::vector<SelectPoint>& points, bool click_tool);

}  // namespace brind::media
