#pragma once
// The viewing tools' own helpers, not for other modules.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/raster.hpp"
#include "platform/result.hpp"
#include "platform/siphash.hpp"

namespace brind::tools::detail {

// SipHash-1-3 with both keys 0 over integers in little-endian order and texts, for the names
// of the sheets and views.
class StableKey {
public:
    void add_u64(std::uint64_t v) { add_le(v, 8); }
    void add_u32(std::uint32_t v) { add_le(v, 4); }
    void add_text(std::string_view text) { hasher_.write(text); }
    // 1, seconds and nanoseconds when the file's modification time can be read; else 0.
    void add_modified_time(const std::filesystem::path& path);
    std::string hex() const;

private:
    void add_le(std::uint64_t v, int bytes);
    hashing::SipHasher hasher_{0, 0, 1, 3};
};

// printf into a string (GCC 12 has no std::format).
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A picture file read and decoded (PNG or JPEG, found by its bytes). Errors: those of
// reading, and of the decoder.
Result<raster::Image> read_picture_file(const std::filesystem::path& path);

// `bytes` written as `target` through a temporary file beside it renamed over it, so that a
// reader, or a second writer, never meets half a picture.
Result<void> write_whole(const std::filesystem::path& target, std::string_view bytes);

}  // namespace brind::tools::detail
