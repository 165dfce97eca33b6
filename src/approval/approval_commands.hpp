#pragma once
// The page's commands on clicked paths: show_image, show_path_in_folder, path_target and
// reveal_path.

namespace brind::commands {
class Dispatcher;
}

namespace brind::approval {

void register_approval_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::approval
