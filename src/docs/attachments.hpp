#pragma once
// The attachment store: files attached to a chat are copied into the attachments folder
// under a safe, free name (identical content already there is reused) and described to the
// page as an Attachment record: {path, name, kind, mime, size, previewDataUrl}, in that order.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brind::docs {

// Larger files are described where they lie instead of being copied.
inline constexpr std::uint64_t k_max_copied_bytes = 64ull * 1024 * 1024;
// Pictures up to this size carry their content as a data URL.
inline constexpr std::uint64_t k_max_preview_bytes = 6ull * 1024 * 1024;
// Stored names are cut to this many characters before a free-name number is added.
inline constexpr std::size_t k_max_stored_name_chars = 120;

// "image", "video", "audio" or "file", from the lower-cased extension.
std::string attachment_kind_for_extension(const std::filesystem::path& path);
// The media type for the lower-cased extension; "application/octet-stream" when unknown.
std::string mime_for_extension(const std::filesystem::path& path);

// Standard Base64 with padding and no line breaks.
std::string encode_base64(std::string_view bytes);
// The forgiving reader that uploads go through: bytes outside the alphabet are skipped, the
// first "=" ends the data and a partial last byte is dropped; it never fails. A data-URL head
// is not recognised (its letters decode as data): strip it first.
std::string decode_base64(std::string_view text);

// A file name that is safe to store: the last plain name of `name`, control characters and
// "*/:<>?\| replaced by "_", white space and dots trimmed at both ends, at most 120
// characters; "attachment" when nothing is left.
std::string attachment_display_name(std::string_view name);

// folder/name when nothing is there, else "stem 2.ext" up to "stem 9999.ext", else
// "stem-{unix ms}.ext" unchecked. Only a guess when others write into the folder: the store
// itself takes its names by creating them exclusively.
std::filesystem::path unique_path_in_folder(const std::filesystem::path& folder, std::string_view name);

// Describes a file that lies where it should. Error: "stat {path}" over the OS text.
Result<nlohmann::ordered_json> describe_attachment(const std::filesystem::path& path);

// Puts a file from anywhere into `folder` (created when missing) and describes the stored
// copy; a file with the same content already there is described instead, and a file above
// k_max_copied_bytes is described where it lies. The stored name is the first free one in the
// order of unique_path_in_folder, taken by creating it exclusively, so stores running at once
// never share a file; a copy that fails removes what it made. Errors: "stat {source}",
// "{source} is not a file", "create {folder}", "copy {source} -> {target}", each over the
// OS text where there is one.
Result<nlohmann::ordered_json> import_attachment_file(const std::filesystem::path& folder,
                                                      const std::filesystem::path& source);

// The same for content held in memory (an upload, a pasted picture) under the suggested
// `name`, made safe by attachment_display_name. Errors: "create {folder}", "write {target}"
// (the half-written file removed), "stat {path}", over the OS text.
Result<nlohmann::ordered_json> store_attachment_bytes(const std::filesystem::path& folder, std::string_view name,
                                                      std::string_view bytes);

}  // namespace brind::docs
