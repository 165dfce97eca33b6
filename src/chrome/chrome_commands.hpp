#pragma once
// The page's Chrome commands: captions and side-panel messages for the extension, the connect
// card's Open Chrome and Not now, the cloud relay's reachability and frames, and the link
// previews and site icons.

#include "chrome/link_preview.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::commands {
class Dispatcher;
}

namespace brind::chrome {

// The programs of each browser the host registration serves, in its order.
struct BrowserPrograms {
    std::string_view config_folder;  // one of k_browser_config_folders
    std::vector<std::filesystem::path> executables;
};
const std::vector<BrowserPrograms>& served_browser_programs();

// Every served browser's programs, in order.
std::vector<std::filesystem::path> served_browser_executables();

// What chrome_open starts: the first program of `executables` that is a regular file, those of
// the browser that has the extension first, else the store page in the desktop's default
// browser through `open_in_browser`. Set-up hands in the application's opener; tests inject
// all three.
struct ChromeOpenSettings {
    std::vector<std::filesystem::path> executables = served_browser_executables();
    std::vector<BrowserPrograms> browsers = served_browser_programs();  // whose programs are whose
    std::string store_page;  // empty: the store page of this build's store id
    std::function<Result<void>(std::string_view url)> open_in_browser;  // empty: not set up
};

// The Web Store page of the extension with this build's store id.
std::string default_store_page();

// Attaches chrome_caption, chrome_panel, chrome_open, chrome_skip, chrome_cloud,
// chrome_cloud_frame and chrome_allow_extension (whether the extension folder that ships with
// the program may connect, and registering it on the user's say-so), and link_preview and
// site_icon. chrome_open reads its settings from the
// services (none: the defaults, with no fallback opener); the previews' fixed addresses,
// resolver and limits come from `previews`.
void register_chrome_commands(commands::Dispatcher& dispatcher, LinkPreviewServices previews = {});

// Sends one caption request for chat `session` and drops the outcome. Blocks up to the answer
// limit.
void send_chrome_caption(const std::string& session, const std::string& text);

// Hands the caption to the chat's one sender: while a caption request of that chat is in
// flight, only the newest text waits behind it, so a stuck extension holds at most one thread
// per chat. Nothing happens while no link is up.
void post_chrome_caption(const std::string& session, const std::string& text);

// How many chats have a caption sender running now, for tests.
std::size_t running_caption_senders();

}  // namespace brind::chrome
