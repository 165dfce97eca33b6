#pragma once
// The user's own motion blocks: finished one-scene pages kept from earlier films in the flat
// folder "motion-blocks" of the data folder, one block being "<name>.html" (the page),
// "<name>.json" (its record) and, optionally, "<name>.png" (its contact sheet). Listing and
// reading never fail: whatever is damaged or half written is left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::media {

struct KitTables;

inline constexpr std::string_view k_blocks_folder = "motion-blocks";
// The largest block page the store keeps.
inline constexpr std::uintmax_t k_block_page_bytes = 400'000;

using DataFolder = std::optional<std::filesystem::path>;

struct BlockMeta {
    std::string name;
    std::string about;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double duration = 0;
    std::string sha256;
    std::string made;  // "" when the record has none
};

// A record from its JSON text, strictly: duplicate keys, text after the object, wrong types
// and widths are refused with the reader's message; unknown keys (the kit's "gate") are ignored.
Result<BlockMeta> parse_block_meta(std::string_view text);
// The record as indented JSON, keys in field order, no final line break.
std::string write_block_meta(const BlockMeta& meta);

// "<folder>/<name>.<extension>"
std::filesystem::path block_file_path(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view extension);
// The page's bytes as text, or "block.html is not text".
Result<std::string> check_block_html(std::string bytes);

// The blocks of `folder` with a valid record and their page, sorted by name.
std::vector<BlockMeta> list_user_blocks(const std::filesystem::path& folder);

// "<data>/motion-blocks"; none without a data folder.
std::optional<std::filesystem::path> blocks_folder_of(const DataFolder& data);

// A duration in its shortest decimal form: 4 -> "4", 4.8 -> "4.8".
std::string shortest_decimal(double value);

// The section blocks/INDEX.md gains for the user's blocks; "" when there are none.
std::string list_own_motion_blocks(const DataFolder& data);
// The page of the user's block for "blocks/<name>.html", or nothing.
std::optional<std::string> read_own_block_page(const DataFolder& data, std::string_view path);
// {"removed": name} once the page is gone, or why not.
Result<nlohmann::json> remove_motion_block(const DataFolder& data, std::string_view name);

// Keeps the block that the kit's save-block.mjs wrote into `folder` (relative to the project)
// in the user's library, after checking it the way the kit's own gate does.
Result<nlohmann::json> save_motion_block(const KitTables& kit, const DataFolder& data,
                                         const std::filesystem::path& project, std::string_view folder);

}  // namespace brind::media
