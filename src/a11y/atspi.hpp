#pragma once
// The client side of the desktop's accessibility bus (AT-SPI over D-Bus): opening a private
// connection for one worker, the small readers every worker uses, and the records that
// describe one control of another application.
//
// Every call is a blocking method call on the worker's own connection that waits at most the
// connection's call timeout (k_atspi_call_timeout unless a test shortens it). A failed call
// (not sent, no reply in time, an error reply, a reply of another type) gives the reader's
// empty answer: the walk goes on without it.

#include "platform/dbus.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::a11y {

inline constexpr std::chrono::milliseconds k_atspi_call_timeout{800};

inline constexpr std::string_view k_no_accessibility_service =
    "named controls need the desktop's accessibility service (AT-SPI), which did not answer: look at the screen "
    "and click by position instead";

// State bits of word 0 of GetState.
inline constexpr std::uint32_t k_state_enabled = 8;
inline constexpr std::uint32_t k_state_sensitive = 24;
inline constexpr std::uint32_t k_state_showing = 25;

// AT-SPI coordinate types of GetExtents and GetAccessibleAtPoint.
inline constexpr std::uint32_t k_coords_screen = 0;
inline constexpr std::uint32_t k_coords_window = 1;

// The reference to one accessible object, as the bus passes it: (so).
struct AccessibleRef {
    std::string bus_name;
    std::string path;
    bool operator==(const AccessibleRef&) const = default;
};

// A control as the desktop tools see it.
struct ListedControl {
    std::string name;
    std::string role;
    std::string automation_id;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool enabled = false;
    bool operator==(const ListedControl&) const = default;
};

// One control found in a window's tree: where it lives on the bus (itself and the object whose
// children list held it) and what it is.
struct UiControl {
    AccessibleRef object;
    AccessibleRef parent;
    ListedControl control;
};

// A private blocking connection to the accessibility bus, owned by one worker for one request.
// Dropping it closes the connection.
class AtspiConnection {
public:
    AtspiConnection(std::unique_ptr<dbus::Connection> connection, std::chrono::milliseconds call_timeout);
    ~AtspiConnection();
    AtspiConnection(AtspiConnection&&) noexcept;
    AtspiConnection& operator=(AtspiConnection&&) noexcept;

    // One method call waiting at most the call timeout; `args` appends the arguments.
    Result<dbus::Message> call(std::string_view destination, std::string_view path, std::string_view interface,
                               std::string_view member,
                               const std::function<void(dbus::Writer&)>& args = {}) const;
    // The same call sent without waiting: its reply is taken with wait(), so a node's calls can
    // all be on their way at once.
    Result<dbus::PendingCall> start(std::string_view destination, std::string_view path, std::string_view interface,
                                    std::string_view member,
                                    const std::function<void(dbus::Writer&)>& args = {}) const;
    std::chrono::milliseconds call_timeout() const { return call_timeout_; }
    dbus::Connection& raw() const { return *connection_; }

private:
    std::unique_ptr<dbus::Connection> connection_;
    std::chrono::milliseconds call_timeout_;
};

// The session bus from DBUS_SESSION_BUS_ADDRESS, asked for the accessibility bus's address;
// a private, registered connection to that bus. Any failure is k_no_accessibility_service,
// with nothing left open.
Result<AtspiConnection> connect_accessibility_bus(std::chrono::milliseconds call_timeout = k_atspi_call_timeout);
// The same through the session bus at `session_address` (an empty one: the library's default).
Result<AtspiConnection> connect_accessibility_bus_via(std::string_view session_address,
                                                      std::chrono::milliseconds call_timeout = k_atspi_call_timeout);

// The answer of GetAll on org.a11y.atspi.Accessible: the three entries the walk reads, each
// absent when missing or of another type.
struct PropertyMap {
    std::optional<std::string> name;
    std::optional<std::string> accessible_id;
    std::optional<std::int32_t> child_count;
};

std::vector<AccessibleRef> atspi_children(const AtspiConnection& connection, const AccessibleRef& object);
std::vector<std::uint32_t> atspi_states(const AtspiConnection& connection, const AccessibleRef& object);
std::optional<PropertyMap> atspi_properties(const AtspiConnection& connection, const AccessibleRef& object);
Result<std::string> atspi_role_name(const AtspiConnection& connection, const AccessibleRef& object);
std::string atspi_name(const AtspiConnection& connection, const AccessibleRef& object);

struct Extents {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<Extents> atspi_extents(const AtspiConnection& connection, const AccessibleRef& object,
                                     std::uint32_t coordinate_type);

// The text under `key` ("Name" or "AccessibleId"), or nothing when absent.
std::optional<std::string> property_string(const PropertyMap& properties, std::string_view key);

// Bit `bit` of word 0; false for an empty list.
bool has_state(const std::vector<std::uint32_t>& states, std::uint32_t bit);

// The record of one node, or nothing when its extents are unreadable or under 2 by 2.
std::optional<UiControl> build_ui_control(const AtspiConnection& connection, const AccessibleRef& object,
                                          const AccessibleRef& parent, const std::vector<std::uint32_t>& states,
                                          const PropertyMap& properties, std::int32_t offset_x,
                                          std::int32_t offset_y, std::uint32_t coordinate_type);

// The short control-type word of an AT-SPI role name; unknown names pass through unchanged.
std::string control_type_for_role(std::string_view role_name);

}  // namespace brind::a11y
