#include "bridge/session/preview_tools.hpp"

#include <array>

#include "bridge/session/helper_server.hpp"
#include "bridge/session/live_sessions.hpp"
#include "bridge/session/session_records.hpp"
#include "pane/actions/browser_action.hpp"
#include "pane/tools/browser_tools.hpp"
#include "pane/view/capture.hpp"
#include "pane/view/pane_facade.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view k_screenshot_property = "Also attach a fresh screenshot of the panel after the action";

struct PreviewServicesSlot {
    std::mutex mutex;
    std::shared_ptr<const BridgeServices> services;
};

PreviewServicesSlot& preview_services_slot() {
    static auto* slot = new PreviewServicesSlot;
    return *slot;
}

std::shared_ptr<const BridgeServices> preview_services() {
    auto& slot = preview_services_slot();
    std::lock_guard lock(slot.mutex);
    return slot.services;
}

Json property(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

Json tool_def(std::string_view name, std::string_view description, Json properties, Json required) {
    return Json{{"name", name},
                {"description", description},
                {"inputSchema", {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

// The aiming properties of a click or a hover.
Json pointer_properties(std::string_view verb) {
    Json out = Json::object();
    out["selector"] = property("string", "CSS selector of the element to " + std::string(verb) + ", from preview_read");
    out["text"] = property("string", "Visible text of the element to " + std::string(verb));
    out["x"] = property("number", "Viewport x when aiming by position");
    out["y"] = property("number", "Viewport y when aiming by position");
    out["screenshot"] = property("boolean", k_screenshot_property);
    return out;
}

constexpr std::array<std::string_view, 8> k_preview_tool_names = {
    "open_preview", "preview_screenshot", "preview_read",   "preview_click",
    "preview_type", "preview_press",      "preview_scroll", "preview_hover",
};

Json tool_failure(std::string_view message) {
    return Json{{"content", Json::array({mcp_text_content(message)})}, {"isError", true}};
}

Json tool_success(Json content) { return Json{{"content", std::move(content)}, {"isError", false}}; }

bool chat_is_live(const std::string& session_id) {
    auto& table = live_bridge_sessions();
    std::lock_guard lock(table.mutex);
    return table.sessions.contains(session_id);
}

bool owns_preview(const std::string& session_id) {
    std::lock_guard lock(PREVIEW_OWNER.mutex);
    return PREVIEW_OWNER.session_id && same_token(*PREVIEW_OWNER.session_id, session_id);
}

// A C0 or C1 control character, or DEL, anywhere in the text.
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F are written C2 80 to C2 9F.
        if (c == 0xc2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

bool usable_address(std::string_view url) {
    const bool http = url.starts_with("http://") && url.size() > 7;
    const bool https = url.starts_with("https://") && url.size() > 8;
    return (http || https) && url.size() <= k_longest_preview_address && !has_control_character(url);
}

// The pane shows the requested page: the address with its trailing slashes removed begins the
// current one, which ends there or goes on with "/", "?" or "#".
bool shows_requested(std::string_view requested, std::string_view current) {
    while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
    if (!current.starts_with(requested)) return false;
    if (current.size() == requested.size()) return true;
    const char next = current[requested.size()];
    return next == '/' || next == '?' || next == '#';
}

std::string requested_address(const Json& args) {
    if (args.is_object() && args.contains("url") && args.at("url").is_string())
        return std::string(text::trim(args.at("url").get<std::string>()));
    return {};
}

Json open_preview(const BridgeServices& services, const std::string& url, const std::string& session_id) {
    if (!chat_is_live(session_id)) return tool_failure(k_preview_inactive_text);
    const pane::PaneEnv& env = *services.pane;
    std::lock_guard tool_lock(PANE_TOOL_LOCK);
    const std::optional<std::string> before = pane::pane_current_url(env);
    const bool shown_before = pane::pane_shown(env);
    {
        std::lock_guard lock(PREVIEW_OWNER.mutex);
        PREVIEW_OWNER.session_id = session_id;
    }
    try {
        services.bridge_app_handle(std::string(k_open_preview_event), Json{{"sessionId", session_id}, {"url", url}});
    } catch (...) {
        // The pane is watched below either way.
    }
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_open_preview_deadline;
    for (;;) {
        if (pane::pane_shown(env)) {
            const auto current = pane::pane_current_url(env);
            if (current) {
                if (shows_requested(url, *current))
                    return tool_success(Json::array({mcp_text_content("Opened " + url + " in the app's side panel.")}));
                // Another address than before, in a pane that was hidden or had none: the
                // page opened and went on (a redirect, a sign-in page).
                const bool opened = !current->empty() && (!shown_before || !before || *current != *before);
                if (opened)
                    return tool_success(Json::array({mcp_text_content("Opened " + url + " in the app's side panel.")}));
            }
        }
        // A pane that still shows its old page at the deadline did not open this one.
        if (clock.mono() >= deadline) {
            clear_pending_preview_url(session_id);
            return tool_failure(k_preview_not_opened_text);
        }
        clock.sleep_for(k_open_preview_pass, nullptr);
    }
}

Json pane_tool(const BridgeServices& services, const std::string& name, const Json& args, const std::string& session_id) {
    const pane::PaneEnv& env = *services.pane;
    std::lock_guard tool_lock(PANE_TOOL_LOCK);
    if (!chat_is_live(session_id) || !owns_preview(session_id) || !pane::pane_shown(env))
        return tool_failure(k_preview_nothing_open_text);
    Json content = Json::array();
    if (name != "preview_screenshot") {
        const std::string action = name.substr(std::string_view("preview_").size());
        auto result = pane::pane_browser_action(env, session_id, action, args);
        if (!result) return tool_failure(result.error().long_form());
        Json value = std::move(*result);
        if (value.is_object()) value.erase("hint");
        content.push_back(mcp_text_content(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
    }
    const bool wants_picture = name == "preview_screenshot" ||
                               (args.is_object() && args.contains("screenshot") && args.at("screenshot") == Json(true));
    if (wants_picture) {
        auto picture = pane::capture_pane_picture(env);
        if (!picture) return tool_failure(picture.error().long_form());
        const std::string_view data_url = *picture;
        const auto comma = data_url.find(',');
        const std::string data =
            comma == std::string_view::npos ? std::string() : std::string(text::trim(data_url.substr(comma + 1)));
        if (data.empty()) return tool_failure(k_preview_empty_picture_text);
        if (name == "preview_screenshot")
            content.push_back(mcp_text_content("The side panel's page now: " + pane::pane_current_url(env).value_or("")));
        content.push_back(Json{{"type", "image"}, {"data", data}, {"mimeType", data_url_image_mime(data_url)}});
    }
    return tool_success(std::move(content));
}

}  // namespace

PreviewOwner& preview_owner() {
    static auto* owner = new PreviewOwner;
    return *owner;
}

std::mutex& pane_tool_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

void set_preview_services(std::shared_ptr<const BridgeServices> services) {
    auto& slot = preview_services_slot();
    std::lock_guard lock(slot.mutex);
    slot.services = std::move(services);
}

void clear_pending_preview_url(const std::string& chat_id) {
    std::lock_guard lock(PREVIEW_OWNER.mutex);
    if (PREVIEW_OWNER.session_id && same_token(*PREVIEW_OWNER.session_id, chat_id)) PREVIEW_OWNER.session_id.reset();
}

Json mcp_text_content(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

std::string data_url_image_mime(std::string_view data_url) {
    const std::string head = text::ascii_lower(data_url.substr(0, data_url.find(',')));
    if (head.find("image/png") != std::string::npos) return "image/png";
    if (head.find("image/webp") != std::string::npos) return "image/webp";
    return "image/jpeg";
}

bool is_preview_tool(std::string_view name) {
    for (auto known : k_preview_tool_names)
        if (known == name) return true;
    return false;
}

Json preview_tool_defs() {
    Json tools = Json::array();
    tools.push_back(tool_def(
        "open_preview",
        "Open a web page in the BRINDLEMARSH app's side panel, next to this chat, where the user sees it. Use this to "
        "show a website or dev server you started (for example http://localhost:5173) or any page the user asks to "
        "open, instead of launching a separate browser. The other preview_ tools then work on that page.",
        Json{{"url", property("string", "The http or https address to open.")}}, Json::array({"url"})));
    tools.push_back(tool_def("preview_screenshot",
                             "See the page in the side panel exactly as it is now (scroll position, typed values, "
                             "animations). Use it to check how your work looks.",
                             Json::object(), Json::array()));
    tools.push_back(tool_def(
        "preview_read",
        "List what is on the side panel's page as text: url, title, visible text, each interactive element with a "
        "selector for preview_click or preview_type, and pageErrors (JavaScript errors, failed promises, console.error "
        "calls, failed file loads since it loaded). Read before clicking, and after trying the page to see what broke.",
        Json{{"max", property("number", "Most interactive elements to list (default 120)")}}, Json::array()));
    Json click = pointer_properties("click");
    click["clicks"] = property("number", "1 (default) to 3, e.g. 2 for a double click");
    click["button"] = Json{{"type", "string"}, {"enum", {"left", "right", "middle"}}};
    tools.push_back(tool_def("preview_click",
                             "Click in the side panel's page. The user sees the pointer move there. Prefer a selector "
                             "from preview_read; text also works; x/y click that exact spot (canvas content).",
                             std::move(click), Json::array()));
    tools.push_back(tool_def("preview_type",
                             "Type into the side panel's page: into the field a selector names, or into whatever has "
                             "focus.",
                             Json{{"text", property("string", "Text to type")},
                                  {"selector", property("string", "Field to focus first")},
                                  {"submit", property("boolean", "Press Enter after typing")},
                                  {"screenshot", property("boolean", k_screenshot_property)}},
                             Json::array({"text"})));
    tools.push_back(tool_def("preview_press",
                             "Press a key or shortcut in the side panel's page, e.g. Enter, Tab, Escape, ArrowDown or "
                             "Control+A.",
                             Json{{"key", property("string", "Key name, or a shortcut joined with +")},
                                  {"screenshot", property("boolean", k_screenshot_property)}},
                             Json::array({"key"})));
    tools.push_back(tool_def(
        "preview_scroll",
        "Scroll the side panel's page: bring the part with some text or a selector to the middle, or scroll dy pixels.",
        Json{{"text", property("string", "Words the part to show contains")},
             {"selector", property("string", "CSS selector of the part to show")},
             {"dy", property("number", "Pixels down when no text or selector (negative scrolls up; default 400)")},
             {"screenshot", property("boolean", k_screenshot_property)}},
        Json::array()));
    tools.push_back(tool_def("preview_hover",
                             "Move the pointer over an element in the side panel's page without clicking (menus, "
                             "tooltips).",
                             pointer_properties("hover"), Json::array()));
    return tools;
}

Json call_preview_tool(const std::string& name, const Json& args, const std::string& session_id) {
    std::string url;
    if (name == "open_preview") {
        url = requested_address(args);
        if (!usable_address(url)) return tool_failure(k_preview_bad_address_text);
    }
    const auto services = preview_services();
    if (!services || !services->bridge_app_handle || !services->pane) return tool_failure(k_preview_not_ready_text);
    if (name == "open_preview") return open_preview(*services, url, session_id);
    return pane_tool(*services, name, args, session_id);
}

}  // namespace brind::bridge
