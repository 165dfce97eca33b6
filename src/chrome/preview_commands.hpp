#pragma once
// The page's link_preview and site_icon commands.

#include "chrome/link_preview.hpp"
#include "commands/dispatcher.hpp"

namespace brind::chrome {

// Both run as blocking jobs: a fetch may take its whole time limit.
void register_preview_commands(commands::Dispatcher::Registrar& r, LinkPreviewServices services);

}  // namespace brind::chrome
