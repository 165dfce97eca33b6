#include "tools/plan/full_power_tool.hpp"

#include <string>

#include "platform/text.hpp"

namespace brind::tools {

Result<nlohmann::json> tool_request_full_power(const nlohmann::json& args) {
    std::string reason;
    if (args.is_object())
        if (auto it = args.find("reason"); it != args.end() && it->is_string())
            reason = text::trim(it->get_ref<const std::string&>());
    if (reason.empty()) reason = k_full_power_default_reason;
    return nlohmann::json{{"shown", true}, {"reason", std::move(reason)}, {"next", k_full_power_next}};
}

}  // namespace brind::tools
