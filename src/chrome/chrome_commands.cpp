#include "chrome/chrome_commands.hpp"

#include "chrome/preview_commands.hpp"
#include "commands/dispatcher.hpp"

namespace brind::chrome {

void register_chrome_commands(commands::Dispatcher& dispatcher, LinkPreviewServices previews) {
    auto r = dispatcher.registrar("chrome");
    register_preview_commands(r, std::move(previews));
}

}  // namespace brind::chrome
