#pragma once
// The platform's words in the texts the model reads (the shell, the commands, example keys,
// windows and programs); not for other modules.

#include <string_view>

namespace brind::tools::detail {

struct PlatformWording {
    std::string_view shell;
    std::string_view commands;
    std::string_view key_examples;     // the combinations written as text
    std::string_view key_list;         // the same written as a list of keys
    std::string_view window_examples;  // names of windows to bring to the front
    std::string_view launch_examples;  // programs, a file and a web address to open
};

inline const PlatformWording& platform_wording() {
    static constexpr PlatformWording k_linux{
        "the user's own login shell (usually bash)",
        "Linux commands (ls, xdg-open, python3, the distro's package manager such as apt)",
        R"("ctrl+s", "alt+tab", "enter")",
        R"(["ctrl", "shift", "t"])",
        R"("chrome", "firefox", "Files")",
        R"("firefox", "files", "/home/me/notes.txt", "https://example.com")",
    };
    return k_linux;
}

}  // namespace brind::tools::detail
