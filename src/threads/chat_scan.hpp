#pragma once
// Streaming passes over a stored chat file that keep only what the listing or the search
// needs. The file is read in small pieces and checked as strict JSON from its first byte to
// its last (valid UTF-8 in strings, no text after the value), but only the header fields or
// the message texts are built: a chat holding hundreds of megabytes of messages or pictures
// costs a few kilobytes of memory to list.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brind::threads {

// The few fields of a chat that its row in the chat list shows.
struct StoredHeader {
    std::string title = "New chat";  // "title"; absent or null gives "New chat"
    std::uint64_t updated_ms = 0;    // "updatedMs": a non-negative integer without fraction or exponent
    std::optional<std::string> bridge_folder;  // "bridgeFolder"; an empty text counts as none
    std::optional<std::string> bridge_agent;   // "bridgeAgent", the outside agent it runs on; likewise
};

// The header of the chat at `path`. Fails when the file is not a regular file, cannot be
// read, is not one JSON object, or gives one of its keys twice or with another type.
Result<StoredHeader> scan_chat_header(const std::filesystem::path& path);

// The texts of the chat's messages that have one ("messages"[]."text"), in message order,
// joined by "\n". Fails like scan_chat_header, and when "messages" is not a list of objects
// or a "text" is neither a string nor null.
Result<std::string> scan_chat_text(const std::filesystem::path& path);

// The same text handed to `piece` in order, a few hundred kilobytes at a time (a piece may
// end inside a message or a character), so that the text of a chat is never held whole.
// Fails like scan_chat_text, possibly after some pieces were handed on.
Result<void> scan_chat_text_pieces(const std::filesystem::path& path,
                                   const std::function<void(std::string_view)>& piece);

// For a file already known to read and parse: the same text in pieces of about `piece_bytes`,
// until `piece` returns false. The reading then ends there, so nothing is checked past it.
Result<void> scan_chat_text_until(const std::filesystem::path& path, std::size_t piece_bytes,
                                  const std::function<bool(std::string_view)>& piece);

// The same over the bytes of a whole chat file already read, checked as the file would be
// when `piece` never returns false.
Result<void> scan_chat_bytes_text_until(std::string_view bytes, std::size_t piece_bytes,
                                        const std::function<bool(std::string_view)>& piece);

}  // namespace brind::threads
