#pragma once
// Erasing a selected object and changing it by an instruction, through the media function.
// Both write exactly one new PNG file beside the source picture (never over another file)
// and never write the source. Blocking: run them as blocking jobs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace brind::media {

struct MediaService;

inline constexpr std::chrono::seconds k_erase_limit{120};
inline constexpr std::chrono::seconds k_edit_limit{120};
inline constexpr std::chrono::seconds k_name_limit{30};

inline constexpr std::string_view k_erase_prompt =
    "Empty background. Continue the surroundings naturally and seamlessly, with no object in the filled area.";
inline constexpr std::string_view k_unchanged_text =
    "the picture came back unchanged - say where each one should go (like \"put the cat where the blanket is\") "
    "and try again";

// The radius the selection is grown by before an erase: its box's longer side / 25, kept to 8..32.
std::uint32_t erase_grow_radius(std::uint32_t box_side);

// The selection erased and the surroundings continued; answers the new file's path.
Result<std::filesystem::path> erase_selected_object(const MediaService& service, const std::filesystem::path& path,
                                                    std::string_view mask);

struct EditResult {
    std::filesystem::path path;
    bool whole = false;  // the whole picture was made anew (a move), not the selection's area
};
Result<EditResult> edit_picture(const MediaService& service, const std::filesystem::path& path,
                                std::string_view mask, std::string_view prompt);

// What the unchanged test of a move found round the selection: pixels compared, and those
// that differ clearly. An answer counts as unchanged when fewer than 1 % differ.
struct ChangeCount {
    std::uint64_t total = 0;
    std::uint64_t changed = 0;
};
bool counts_as_unchanged(const ChangeCount& count);

// The maximal runs of Unicode letters and digits, in order.
std::vector<std::string> alphanumeric_words(std::string_view text);
// Whether an instruction moves, swaps or places things (so the whole picture is made anew).
bool is_move_instruction(std::string_view prompt);
// The object's name in a naming reply: its "output"'s first non-blank line, without white
// space, double quotes and full stops at its ends, when 1 to 80 characters are left.
std::optional<std::string> object_name_from(const nlohmann::json& reply);

}  // namespace brind::media
