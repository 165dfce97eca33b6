#pragma once
// What a user's message carries of its attachments: a note that lists every file with what
// the model can do with it, and the pictures that travel with the message as data URLs.
// The note is written from what really went with the message, so a picture that could not
// be encoded is never described as shown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/run/agent_turn.hpp"

namespace brind::agent {

// The longer-side limits and the JPEG qualities tried, in order, for a picture too large to
// send as it is.
inline constexpr int k_inline_jpeg_sides[] = {1600, 800, 400, 200};
inline constexpr int k_inline_jpeg_qualities[] = {82, 70, 55};
// The most Base64 characters one inline picture may take.
inline constexpr std::size_t k_inline_base64_chars = 3ull * 1024 * 1024;

// The picture of one attachment as a data URL: its preview or its own bytes up to 3 MiB, a
// larger PNG or JPEG re-encoded as a JPEG whose Base64 fits in 3 MiB; nothing for a file
// that is not sent inline, cannot be read or decoded, or fits at no step. Blocking: callers
// run it off the main thread.
std::optional<std::string> inline_image_data_url(const Attachment& attachment);

// The note for the attachments, given for each of them whether its picture went with the
// message; empty when there are none.
std::string build_attachment_note(std::span<const Attachment> attachments, const std::vector<bool>& sent_inline,
                                  bool chat_side);

// The note and the message's pictures (in attachment order). The pictures are made on the
// blocking pool, one attachment after another, while the caller waits.
std::pair<std::string, std::vector<std::string>> attach_files(std::span<const Attachment> attachments,
                                                              bool chat_side);

}  // namespace brind::agent
