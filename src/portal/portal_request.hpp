#pragma once
// Questions put to the desktop portal: a method whose reply only names a request object,
// answered later by that object's Response signal; the sessions opened that way; and the
// stop shortcut bound in a GlobalShortcuts session.

#include "platform/dbus.hpp"
#include "platform/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::portal {

inline constexpr std::string_view k_portal_bus_name = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view k_portal_path = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view k_request_interface = "org.freedesktop.portal.Request";
inline constexpr std::string_view k_session_interface = "org.freedesktop.portal.Session";
inline constexpr std::string_view k_global_shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr std::string_view k_remote_desktop_interface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr std::string_view k_screen_cast_interface = "org.freedesktop.portal.ScreenCast";

inline constexpr std::string_view k_stop_shortcut_id = "stop-computer-use";
inline constexpr std::string_view k_stop_shortcut_description = "Stop computer use";
inline constexpr std::string_view k_stop_shortcut_preferred_trigger = "SHIFT+Escape";

// How long the desktop may take to answer a question (the user may be asked first).
inline constexpr std::chrono::milliseconds k_portal_answer_limit{300'000};
// How long one input call may wait for the portal.
inline constexpr std::chrono::milliseconds k_portal_input_limit{5'000};

inline constexpr std::string_view k_not_answered_text =
    "the desktop's question was not answered in time. Turn full potential on again when you are at the computer.";
inline constexpr std::string_view k_bus_unreachable_text =
    "the desktop's message bus did not answer, so computer control cannot start.";
inline constexpr std::string_view k_stop_shortcut_not_added_text =
    "the stop shortcut was not added, so the AI is not given the controls: without a key that stops it from "
    "anywhere it would not be safe. Turn full potential on again and press Add when the desktop asks.";

// The waits of this module; tests shorten them. A portal question is timed on the process
// clock (runtime::clock()), the replies to method calls by the bus.
struct PortalLimits {
    std::atomic<std::chrono::milliseconds> answer{k_portal_answer_limit};
    std::atomic<std::chrono::milliseconds> reply{dbus::k_default_call_timeout};
    std::atomic<std::chrono::milliseconds> input{k_portal_input_limit};
};
PortalLimits& portal_limits();

// "brind" and the next value of the process's one token counter (the first is brind0).
std::string draw_portal_token();
void reset_portal_tokens_for_tests();

// The unique name without its leading colons and with "." as "_": ":1.42" gives "1_42".
std::string sender_component(std::string_view unique_name);
std::string request_path(std::string_view sender, std::string_view token);
std::string session_path(std::string_view sender, std::string_view token);

// The error of the bus being gone.
Error bus_unreachable_error();

// One interface of the portal endpoint on a connection.
struct PortalProxy {
    std::shared_ptr<dbus::Connection> connection;
    std::string path = std::string(k_portal_path);
    std::string interface;

    // Calls `member` with the arguments `write` appends, within the reply limit.
    Result<dbus::Message> call(std::string_view member, const std::function<void(dbus::Writer&)>& write) const;
};

Result<PortalProxy> portal_proxy(std::shared_ptr<dbus::Connection> connection, std::string_view interface,
                                 std::string_view path = k_portal_path);

// A method that answers through a request object. `arguments` appends everything before the
// options dictionary, which comes last; `options` appends the method's own entries to it,
// beside "handle_token".
struct PortalMethod {
    std::string member;
    std::function<void(dbus::Writer&)> arguments;
    std::function<void(dbus::Writer&)> options;
};

// Runs one question: subscribes to the predicted request object's Response (from the
// portal's owner only), calls the method, waits for the answer and reads its results with
// `read_results` (given the reader at the a{sv}) before the code is looked at.
Result<void> portal_request(const PortalProxy& proxy, const PortalMethod& method, std::string_view declined,
                            const std::function<Result<void>(dbus::Reader& results)>& read_results);

// CreateSession on `interface`; gives the predicted session path.
Result<std::string> open_portal_session(const std::shared_ptr<dbus::Connection>& connection,
                                        std::string_view interface, std::string_view declined);

struct ShortcutInfo {
    std::optional<std::string> trigger_description;
};
struct BoundShortcut {
    std::string id;
    ShortcutInfo info;
};
struct BindResults {
    std::optional<std::vector<BoundShortcut>> shortcuts;
};

// The two readers of the portal's shortcut dictionaries, at an a{sv}: a value of another type
// or the named key given twice makes the whole dictionary unreadable.
Result<ShortcutInfo> read_shortcut_info(dbus::Reader& reader);
Result<BindResults> read_bind_results(dbus::Reader& reader);
// An a(sa{sv}) list of shortcuts, as BindShortcuts answers and ShortcutsChanged tells.
Result<std::vector<BoundShortcut>> read_shortcut_list(dbus::Reader& reader);

namespace detail {
// A dictionary read by its named entries, at an a{sv}: every other key is skipped, a value is
// read by its entry's reader, and a named key given twice fails with `twice(key)`.
using EntryReaders = std::map<std::string, std::function<Result<void>(dbus::Reader&)>>;
Result<void> read_named_entries(dbus::Reader& reader, const EntryReaders& named,
                                const std::function<Error(const std::string& key)>& twice);
}  // namespace detail

// BindShortcuts of the stop shortcut in `session`: the answer's list, none without one.
Result<std::optional<std::vector<BoundShortcut>>> bind_stop_shortcut(const PortalProxy& shortcuts,
                                                                     std::string_view session);
// The first entry whose id is "stop-computer-use" byte for byte.
std::optional<BoundShortcut> find_stop_shortcut(std::vector<BoundShortcut> list);

}  // namespace brind::portal
