#pragma once
// A short recording made text by the media function. The recording's Base64 and its media
// type are passed on as the page sent them; only the Base64's length is checked. Blocking.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace brind::media {

struct MediaService;

inline constexpr std::chrono::seconds k_transcribe_limit{60};
// The longest Base64 text sent, after trimming (about a minute of speech).
inline constexpr std::size_t k_max_recording_base64 = 8'000'000;

Result<std::string> run_transcription(const MediaService& service, std::string_view base64, std::string_view mime);

}  // namespace brind::media
