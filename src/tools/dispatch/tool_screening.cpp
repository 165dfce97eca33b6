#include "tools/dispatch/tool_screening.hpp"

#include "platform/text.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>

namespace brind::tools {

bool tool_call_filtered_out(const ScreeningContext& context, std::string_view tool) {
    if (context.model_id == k_skill_house_model && (tool == "use_skill" || tool == "save_skill")) {
        std::string_view prompt = text::trim_start(context.prompt);
        if (!prompt.starts_with('/')) return true;
    }
    if (context.chat_side) return !context.chat_accepts || !context.chat_accepts(tool);
    return false;
}

bool is_desktop_screenshot_call(std::string_view tool, const nlohmann::json& args) {
    return tool == "take_screenshot" && targets_desktop(args);
}

std::string normalize_step_text(std::string_view text) {
    return text::unicode_lower(text::collapse_white_space(text));
}

nlohmann::json desktop_screenshot_args(const nlohmann::json& args) {
    nlohmann::json aimed = args.is_object() ? args : nlohmann::json::object();
    aimed["target"] = "screen";
    return aimed;
}

}  // namespace brind::tools
