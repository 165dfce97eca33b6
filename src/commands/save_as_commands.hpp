#pragma once
// The commands that take something out of a chat: a text or a picture saved where the user
// chooses in the native save dialog, and a picture copied to the desktop clipboard by the
// desktop's own clipboard tool.

#include "commands/dispatcher.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brind::commands {

// How long the clipboard tool may take to read the picture and exit; after that it is stopped,
// so a tool that hangs cannot hold a blocking thread for good.
inline constexpr std::chrono::seconds k_image_copy_deadline{10};

// The clipboard tool for a picture: its program, the package that installs it, and its
// command line (the picture comes on standard input).
struct ImageCopyTool {
    std::string program;
    std::string package;
    std::vector<std::string> argv;
};

// "image/png" for a path whose text ends in ".png" in any case, else "image/jpeg" (the bytes
// are offered as they are, whatever the file holds).
std::string clipboard_image_type(const std::filesystem::path& path);
// wl-copy under Wayland, xclip otherwise.
ImageCopyTool image_copy_tool(const std::filesystem::path& path, bool wayland);
// A Wayland session: WAYLAND_DISPLAY is set, to any value, the empty one included.
bool wayland_session();

struct ImageCopyOptions {
    bool wayland = false;
    std::chrono::milliseconds deadline = k_image_copy_deadline;
    // Settings for the tool's environment (tests point PATH elsewhere).
    std::vector<std::pair<std::string, std::string>> env_set;
};

// Runs the clipboard tool with the picture file's bytes on its standard input and waits for it.
// Errors: "open {path}", "copying an image needs {program} - install it with `sudo apt
// install {package}`", "copy image" (it could not start for another reason), "{program}
// could not copy the image" (it failed, or was stopped at the deadline). Blocks.
Result<void> copy_image_file(const std::filesystem::path& path, const ImageCopyOptions& options);

// save_text_as, save_image_as and copy_image_to_clipboard.
void add_save_as_commands(Dispatcher::Registrar& registrar);

}  // namespace brind::commands
