#pragma once
// The page's picture commands: read_image_preview and read_image_data_url.

namespace brind::commands {
class Dispatcher;
}

namespace brind::media {

void register_media_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::media
