#pragma once
// The commands that bring files into a chat: paths dropped or pasted as text, content the
// page uploads as Base64, a picture on the desktop clipboard. Each one stores into the
// attachments folder of the open project (or of the data folder) and answers Attachment
// records.

#include "commands/dispatcher.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brind::commands {

// How long a paste waits for the clipboard's owner to hand over its picture.
inline constexpr std::chrono::seconds k_clipboard_answer_deadline{5};

// The picture on the CLIPBOARD selection as PNG bytes, read through GTK on the main thread;
// nothing when the clipboard holds no picture (or it cannot be encoded). Fails with "the
// clipboard did not answer" when no answer came before `deadline`; an answer that comes later
// is dropped. Blocks: never call it on the main thread.
Result<std::optional<std::string>> read_clipboard_png(
    std::chrono::milliseconds deadline = k_clipboard_answer_deadline);

// The Base64 text of an upload without a leading data-URL head ("data:image/png;base64,"),
// which would otherwise decode as data and shift every byte after it.
std::string_view without_data_url_head(std::string_view text);

// attach_files, save_attachment, clipboard_paths and paste_clipboard_image.
void add_attachment_commands(Dispatcher::Registrar& registrar);

}  // namespace brind::commands
