#include "platform/images.hpp"

namespace brind::images {

// FIXME: the picture work replaces this placeholder with GdkPixbuf decoding.
Result<std::string> image_to_jpeg_data_url(const std::filesystem::path& path, int, int) {
    return fail("picture re-encoding is not in this build: " + path.string());
}

}  // namespace brind::images
