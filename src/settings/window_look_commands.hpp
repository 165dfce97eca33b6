#pragma once
// The page's window-look and media commands: paint_title_bar, set_cu_look, allow_media.

#include "platform/result.hpp"

#include <string>
#include <string_view>

namespace brind::commands {
class Dispatcher;
}
namespace brind::shell {
class FileScope;
}

namespace brind::settings {

inline constexpr std::string_view k_file_gone_text = "that file is gone";
inline constexpr std::string_view k_not_media_text = "that is not a media file";

// The computer-use look a text names: exactly "fable" or "astra" once trimmed; any other
// text names no look (empty).
std::string cu_look_named(std::string_view text);

// Lets the page load one local picture, audio or video file: the path is resolved first,
// and the file it resolves to must be a regular file whose own name has a media
// extension, so a link named like a picture that points at another kind of file is
// refused. Errors: "that file is gone", "that is not a media file", or the scope's text.
Result<void> allow_media(shell::FileScope& scope, std::string_view path);

void register_window_look_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::settings
