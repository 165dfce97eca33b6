#pragma once

#include <nlohmann/json.hpp>

#include "desktop/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/tool_context.hpp"

namespace brind::desktop {

Result<nlohmann::json> desktop_find(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::desktop
