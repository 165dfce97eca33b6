#include "desktop/tools/desktop_find.hpp"

#include "a11y/matching.hpp"
#include "desktop/access/access_requests.hpp"
#include "desktop/tools/desktop_context.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/tools/picture_points.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace brind::desktop {
std::string find_control_line(const a11y::ListedControl& control) {
    std::string line = describe_control(listed_control(control));
    const double cx = control.x + control.width * 0.5, cy = control.y + control.height * 0.5;
    if (const auto at = picture_point_for_screen(cx, cy))
        line += " at (" + std::to_string(at->first) + ", " + std::to_string(at->second) + ")";
    return line;
}

Result<nlohmann::json> desktop_find(const DesktopEnv& env, const tools::ToolContext&, const nlohmann::json& args) {
    const UserWindow window = TRY(resolve_window_target(args, false));
    const std::vector<a11y::ListedControl> controls = TRY(request_control_list(window.window_id));
    const std::optional<std::string> role = json_arg_text(args, "role");
    const std::optional<std::string> name = json_arg_text(args, "name");

    std::vector<const a11y::ListedControl*> matches;
    if (name) {
        const std::optional<std::string_view> wanted_role = role ? std::optional<std::string_view>(*role) : std::nullopt;
        for (const auto& c : controls)
            if (a11y::score_control_match(c, *name, wanted_role, false) > 0) matches.push_back(&c);
    } else if (role) {
        // "Menu" finds menus, menu bars and menu items alike.
        const std::string lowered = text::unicode_lower(*role);
        for (const auto& c : controls)
            if (c.role.find(lowered) != std::string::npos) matches.push_back(&c);
    } else {
        for (const auto& c : controls) matches.push_back(&c);
    }

    const std::uint64_t limit =
        std::clamp<std::uint64_t>(tools::json_arg_u64(args, "limit").value_or(k_find_default_limit), 1, k_find_max_limit);
    const std::size_t shown = std::min<std::size_t>(matches.size(), limit);
    nlohmann::json lines = nlohmann::json::array();
    for (std::size_t i = 0; i < shown; ++i) lines.push_back(find_control_line(*matches[i]));

    std::string note;
    if (matches.empty()) {
        note = k_find_nothing_note;
    } else {
        note = k_find_matched_note;
        if (shown < matches.size())
            note += " Only the first " + std::to_string(shown) + " of " + std::to_string(matches.size()) +
                    " are shown; pass name or role to narrow the list.";
    }
    nlohmann::json out{{"ok", true}};
    out["window"] = window.title;
    out["app"] = window.app_name;
    out["count"] = matches.size();
    out["controls"] = std::move(lines);
    out["note"] = std::move(note);
    out["state"] = desktop_state_for_result(env);
    return out;
}

}  // namespace brind::desktop
