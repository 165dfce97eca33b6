#pragma once
// Pictures re-encoded for a model: a generated image may be any size and format, while a
// provider takes a bounded JPEG best.

#include <filesystem>
#include <string>

#include "platform/result.hpp"

namespace brind::images {

// The picture at `path` decoded and written as a JPEG data URL ("data:image/jpeg;base64,..."),
// its longer side scaled down to at most `max_side` pixels, at JPEG quality `quality`.
Result<std::string> image_to_jpeg_data_url(const std::filesystem::path& path, int max_side = 1280,
                                           int quality = 88);

}  // namespace brind::images
