#include "desktop/desktop_find.hpp"

namespace brind::desktop {

Result<nlohmann::json> desktop_find(const DesktopEnv&, const tools::ToolContext&, const nlohmann::json&) {
    return fail(Error("desktop_find is not available in this build yet"));
}

}  // namespace brind::desktop
