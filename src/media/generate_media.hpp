#pragma once
// The agent's generate_image and generate_video tools: a studio server of the catalogue that
// makes the kind is tried first, then the media function's default generation; the file is
// saved in the project's `generated` folder (or the user's Pictures folder) under a name of
// its own and described to the model. Blocking, for minutes: a tool call's blocking thread.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::media {

struct MediaService;

inline constexpr std::chrono::seconds k_picture_request_limit{120};
inline constexpr std::chrono::seconds k_video_request_limit{40};
inline constexpr std::chrono::seconds k_studio_start_limit{150};
inline constexpr std::chrono::seconds k_studio_poll_limit{60};
// A default-service video: a pause before each poll, given up after the overall limit.
inline constexpr std::chrono::seconds k_video_poll_pause{4};
inline constexpr std::chrono::seconds k_video_overall_limit{420};
// How many polls in a row may be lost on the way before a paid video job is given up.
inline constexpr int k_video_poll_retries = 2;
// A studio job: a pause after each still-running answer, given up after the overall limit.
inline constexpr std::chrono::seconds k_studio_poll_pause{1};
inline constexpr std::chrono::seconds k_studio_overall_limit{600};

inline constexpr std::string_view k_picture_note =
    "The image is saved at path and already shown to the user in the chat, above your reply. Do not show it again "
    "with markdown image syntax; mention its file name if needed.";
inline constexpr std::string_view k_video_note =
    "The video is saved at path. Tell the user where it is; they can open it from there.";
inline constexpr std::string_view k_self_check_note =
    "The picture you just made is attached. Check it against what the user asked for: every word spelled exactly, "
    "how many of each thing, the colours and where things are. If it clearly misses something they asked for, call "
    "generate_image once more with a more explicit prompt that spells out what was wrong - once at most. If it "
    "matches, do not mention the check.";

// The tool call `name` (generate_image or generate_video) with its arguments; `root` is the
// run's workspace folder, none on the Chat side.
Result<nlohmann::json> tool_generate_media(const MediaService& service, std::string_view name,
                                           const nlohmann::json& args, const std::optional<std::string>& root,
                                           const runtime::CancelToken& stop);

// The file name's words: the first six runs of ASCII letters and digits, lower-cased, joined
// with "-"; "generated" when there is none.
std::string slug_words(std::string_view text);

// Where generated files go: {root}/generated, or without a root the XDG pictures folder (of
// HOME) with a BRINDLEMARSH folder in it; created when missing.
Result<std::filesystem::path> media_output_folder(const std::optional<std::string>& root);

// A clip length from a JSON number: fraction dropped, below 0 and NaN 0, capped at 2^64-1.
std::uint64_t whole_seconds(const nlohmann::json& number);

}  // namespace brind::media
