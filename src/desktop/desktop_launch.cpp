#include "desktop/desktop_launch.hpp"

namespace brind::desktop {

Result<nlohmann::json> desktop_launch(const DesktopEnv&, const tools::ToolContext&, const nlohmann::json&) {
    return fail(Error("desktop_launch is not available in this build yet"));
}

}  // namespace brind::desktop
