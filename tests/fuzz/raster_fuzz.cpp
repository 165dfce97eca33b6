// Random bytes through the PNG and JPEG decoders. Whatever decodes must be a whole raster
// of the size its header declares, and must read back unchanged from its own PNG.

#include "platform/raster.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace raster = brind::raster;

namespace {

// Small enough that a header claiming the most costs the fuzzer little time.
constexpr std::uint64_t k_fuzz_max_pixels = 1u << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto image = raster::decode(bytes, k_fuzz_max_pixels);
    const auto declared = raster::read_size(bytes);
    if (!image) return 0;
    if (image->pixels.size() != image->row_bytes() * image->height) std::abort();
    if (!declared || declared->width != image->width || declared->height != image->height) std::abort();
    const auto png = raster::encode_png(*image);
    if (!png) std::abort();
    const auto back = raster::decode(*png, k_fuzz_max_pixels);
    if (!back || back->pixels != image->pixels || back->layout != image->layout) std::abort();
    return 0;
}
