#pragma once
// Pictures for the media tests: solid and boxed rasters, their PNG bytes and data URLs, and
// photos made by ffmpeg's real JPEG encoder from its test pattern.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/base64.hpp"
#include "platform/raster.hpp"

namespace brind::testing {

inline raster::Image solid_picture(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> rgba) {
    return raster::filled(w, h, raster::Layout::rgba, std::move(rgba));
}

// A grey mask of w × h, `value` inside the box from (x0, y0) to (x1, y1) inclusive, 0 elsewhere.
inline raster::Image box_mask(std::uint32_t w, std::uint32_t h, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                              std::uint32_t y1, std::uint8_t value = 255) {
    raster::Image m = raster::filled(w, h, raster::Layout::grey, {0});
    for (std::uint32_t y = y0; y <= y1; ++y)
        for (std::uint32_t x = x0; x <= x1; ++x) *m.at(x, y) = value;
    return m;
}

inline std::string png_bytes(const raster::Image& picture) { return raster::encode_png(picture).value(); }

inline std::string png_data_url(const raster::Image& picture) {
    return "data:image/png;base64," + base64::encode(png_bytes(picture));
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A w × h JPEG photo of ffmpeg's moving test pattern; false when ffmpeg is missing.
inline bool make_photo(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
    const std::string command = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                                std::to_string(h) + " -frames:v 1 -q:v 3 '" + path.string() + "' </dev/null";
    return std::system(command.c_str()) == 0 && std::filesystem::exists(path);
}

// The picture inside a data URL.
inline raster::Image decode_data_url(const std::string& url) {
    const auto comma = url.find(',');
    return raster::decode(base64::decode_strict(url.substr(comma + 1)).value()).value();
}

}  // namespace brind::testing
