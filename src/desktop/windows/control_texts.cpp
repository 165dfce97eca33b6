// The desktop's texts and targets of named controls: a click step of a sequence that names a
// control, and the short description of a control in results.
#include "desktop/windows/user_windows.hpp"

#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>

namespace brind::desktop {

std::optional<ElementTarget> element_click_target(const nlohmann::json& step) {
    if (!step.is_object()) return std::nullopt;
    if (json_arg_text(step, "action") != std::optional<std::string>("click")) return std::nullopt;
    std::optional<std::string> name;
    for (std::string_view key : {"element", "text", "name"})
        if ((name = json_arg_text(step, key))) break;
    if (!name) return std::nullopt;
    if (auto button = json_arg_text(step, "button"); button && *button != "left") return std::nullopt;
    if (auto clicks = tools::json_arg_u64(step, "clicks"); clicks && *clicks >= 2) return std::nullopt;
    return ElementTarget{std::move(*name), json_arg_text(step, "window"), json_arg_text(step, "role")};
}

std::string describe_control(const ListedControl& control) {
    const std::string_view name = text::trim(control.name);
    std::string out;
    if (name.empty() && !control.automation_id.empty())
        out = control.role + " (id " + control.automation_id + ")";
    else
        out = control.role + " \"" + std::string(name) + "\"";
    if (!control.enabled) out += " [disabled]";
    return out;
}

}  // namespace brind::desktop
