#pragma once
// The preview tools the helper server offers a bridged agent: open a page in the browser pane
// beside its chat, then look at it, read it and act in it. One chat at a time owns the pane's
// preview; the other tools work only for that chat.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brind::bridge {

struct BridgeServices;

// The event that asks the page to show a chat's pane with an address.
inline constexpr std::string_view k_open_preview_event = "bridge-open-preview";
// How long open_preview watches the pane for the page, and how often it looks.
inline constexpr std::chrono::milliseconds k_open_preview_deadline{8000};
inline constexpr std::chrono::milliseconds k_open_preview_pass{150};
inline constexpr std::size_t k_longest_preview_address = 2048;

inline constexpr std::string_view k_preview_bad_address_text = "Give a full http:// or https:// address.";
inline constexpr std::string_view k_preview_not_ready_text = "The app's side panel is not ready.";
inline constexpr std::string_view k_preview_inactive_text = "This chat is not active.";
inline constexpr std::string_view k_preview_not_opened_text = "The side panel did not open that page.";
inline constexpr std::string_view k_preview_nothing_open_text =
    "Nothing is open in the side panel for this chat. Call open_preview with the page's address first.";
inline constexpr std::string_view k_preview_empty_picture_text = "The side panel gave an empty picture.";

// The eight tool definitions, in order, as tools/list sends them.
nlohmann::json preview_tool_defs();
bool is_preview_tool(std::string_view name);

// Runs one preview tool for the chat `session_id` (never on the main thread: it waits for
// the pane). A failure is a result with "isError" true.
nlohmann::json call_preview_tool(const std::string& name, const nlohmann::json& args, const std::string& session_id);

nlohmann::json mcp_text_content(std::string_view text);
// "image/png", "image/webp" or "image/jpeg" by the data URL's head.
std::string data_url_image_mime(std::string_view data_url);

// The services the tools reach the pane and the window through; until set-up gives them the
// tools answer that the side panel is not ready.
void set_preview_services(std::shared_ptr<const BridgeServices> services);

// The chat whose open_preview last took the pane, and the lock that runs one tool call at a
// time. PANE_TOOL_LOCK is taken before the owner's lock and never on the main thread.
struct PreviewOwner {
    std::mutex mutex;
    std::optional<std::string> session_id;
};
PreviewOwner& preview_owner();
std::mutex& pane_tool_lock();
#define PREVIEW_OWNER (::brind::bridge::preview_owner())
#define PANE_TOOL_LOCK (::brind::bridge::pane_tool_lock())

}  // namespace brind::bridge
