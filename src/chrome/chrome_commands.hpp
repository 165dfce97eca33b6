#pragma once
// The page's commands of the chrome module.

#include "chrome/link_preview.hpp"

namespace brind::commands {
class Dispatcher;
}

namespace brind::chrome {

// link_preview and site_icon; their fixed addresses, resolver and limits come from `previews`.
void register_chrome_commands(commands::Dispatcher& dispatcher, LinkPreviewServices previews = {});

}  // namespace brind::chrome
