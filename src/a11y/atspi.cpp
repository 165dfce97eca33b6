#include "a11y/atspi.hpp"

#include "a11y/atspi_detail.hpp"

#include "platform/text.hpp"

#include <array>
#include <cstdlib>
#include <utility>

namespace brind::a11y {

namespace {

constexpr std::string_view k_accessible = "org.a11y.atspi.Accessible";
constexpr std::string_view k_component = "org.a11y.atspi.Component";
constexpr std::string_view k_properties = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t k_relation_labelled_by = 2;
constexpr std::int32_t k_min_extent = 2;

// Texts on the bus are UTF-8 by the protocol; a peer that gets one past us anyway is replaced,
// not trusted.
std::string clean(std::string s) {
    if (text::is_valid_utf8(s)) return s;
    return text::lossy_utf8(s);
}

using detail::read_ref;

// Elements of an array of (so), up to the first of another type.
std::vector<AccessibleRef> read_refs(dbus::Reader& array) {
    std::vector<AccessibleRef> out;
    while (!array.at_end()) {
        auto ref = read_ref(array);
        if (!ref) break;
        out.push_back(std::move(*ref));
    }
    return out;
}

}  // namespace

namespace detail {

Result<AccessibleRef> read_ref(dbus::Reader& r) {
    if (r.signature() != "(so)") return fail(dbus::make_error(dbus::k_error_bad_reply, "expected (so)"));
    dbus::Reader s = TRY(r.enter());
    AccessibleRef ref;
    ref.bus_name = TRY(s.string());
    ref.path = TRY(s.object_path());
    return ref;
}

}  // namespace detail

// ---- connection ----

AtspiConnection::AtspiConnection(std::unique_ptr<dbus::Connection> connection, std::chrono::milliseconds call_timeout)
    : connection_(std::move(connection)), call_timeout_(call_timeout) {}
AtspiConnection::~AtspiConnection() = default;
AtspiConnection::AtspiConnection(AtspiConnection&&) noexcept = default;
AtspiConnection& AtspiConnection::operator=(AtspiConnection&&) noexcept = default;

Result<dbus::Message> AtspiConnection::call(std::string_view destination, std::string_view path,
                                            std::string_view interface, std::string_view member,
                                            const std::function<void(dbus::Writer&)>& args) const {
    return detail::reply_of(start(destination, path, interface, member, args));
}

Result<dbus::PendingCall> AtspiConnection::start(std::string_view destination, std::string_view path,
                                                 std::string_view interface, std::string_view member,
                                                 const std::function<void(dbus::Writer&)>& args) const {
    dbus::Message m = dbus::Message::method_call(destination, path, interface, member);
    dbus::Writer w(m);
    if (args) args(w);
    return connection_->start_call(m, w, call_timeout_);
}

Result<AtspiConnection> connect_accessibility_bus_via(std::string_view session_address,
                                                      std::chrono::milliseconds call_timeout) {
    auto refused = [] { return fail(std::string(k_no_accessibility_service)); };
    std::string address;
    {
        auto session = session_address.empty() ? dbus::Connection::open_session()
                                               : dbus::Connection::open_address(session_address);
        if (!session) return refused();
        dbus::Message m = dbus::Message::method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
        auto reply = (*session)->call(m, call_timeout);
        if (!reply) return refused();
        dbus::Reader r(*reply);
        auto text = r.string();
        if (!text || text->empty()) return refused();
        address = std::move(*text);
        // The session connection closes here: it is used for nothing else.
    }
    auto bus = dbus::Connection::open_address(address);
    if (!bus) return refused();
    return AtspiConnection(std::move(*bus), call_timeout);
}

Result<AtspiConnection> connect_accessibility_bus(std::chrono::milliseconds call_timeout) {
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return connect_accessibility_bus_via(env ? env : "", call_timeout);
}

// ---- readers ----

namespace detail {

Result<dbus::PendingCall> start_children(const AtspiConnection& c, const AccessibleRef& o) {
    return c.start(o.bus_name, o.path, k_accessible, "GetChildren");
}
Result<dbus::PendingCall> start_states(const AtspiConnection& c, const AccessibleRef& o) {
    return c.start(o.bus_name, o.path, k_accessible, "GetState");
}
Result<dbus::PendingCall> start_properties(const AtspiConnection& c, const AccessibleRef& o) {
    return c.start(o.bus_name, o.path, k_properties, "GetAll", [](dbus::Writer& w) { w.string(k_accessible); });
}
Result<dbus::PendingCall> start_role_name(const AtspiConnection& c, const AccessibleRef& o) {
    return c.start(o.bus_name, o.path, k_accessible, "GetRoleName");
}
Result<dbus::PendingCall> start_extents(const AtspiConnection& c, const AccessibleRef& o, std::uint32_t coordinate_type) {
    return c.start(o.bus_name, o.path, k_component, "GetExtents", [&](dbus::Writer& w) { w.uint32(coordinate_type); });
}

Result<dbus::Message> reply_of(Result<dbus::PendingCall> pending) {
    if (!pending) return fail(pending.error());
    return pending->wait();
}

std::vector<AccessibleRef> children_from(Result<dbus::Message> reply) {
    if (!reply) return {};
    dbus::Reader r(*reply);
    if (r.signature() != "a(so)") return {};
    auto items = r.enter();
    if (!items) return {};
    return read_refs(*items);
}

std::vector<std::uint32_t> states_from(Result<dbus::Message> reply) {
    if (!reply) return {};
    dbus::Reader r(*reply);
    if (r.signature() != "au") return {};
    auto items = r.enter();
    if (!items) return {};
    std::vector<std::uint32_t> out;
    while (!items->at_end()) {
        auto w = items->uint32();
        if (!w) break;
        out.push_back(*w);
    }
    return out;
}

std::optional<PropertyMap> properties_from(Result<dbus::Message> reply) {
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    if (r.signature() != "a{sv}") return std::nullopt;
    auto entries = r.enter();
    if (!entries) return std::nullopt;
    PropertyMap out;
    while (!entries->at_end()) {
        auto entry = entries->enter();
        if (!entry) break;
        auto key = entry->string();
        if (!key) break;
        if (*key == "Name" || *key == "AccessibleId") {
            auto v = entry->variant("s");
            if (!v) continue;
            auto s = v->string();
            if (!s) continue;
            (*key == "Name" ? out.name : out.accessible_id) = clean(std::move(*s));
        } else if (*key == "ChildCount") {
            auto v = entry->variant("i");
            if (!v) continue;
            if (auto n = v->int32()) out.child_count = *n;
        }
    }
    return out;
}

Result<std::string> role_name_from(Result<dbus::Message> reply) {
    dbus::Message m = TRY(std::move(reply));
    dbus::Reader r(m);
    return clean(TRY(r.string()));
}

std::optional<Extents> extents_from(Result<dbus::Message> reply) {
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    if (r.signature() != "(iiii)") return std::nullopt;
    auto s = r.enter();
    if (!s) return std::nullopt;
    Extents e;
    for (std::int32_t* field : {&e.x, &e.y, &e.width, &e.height}) {
        auto v = s->int32();
        if (!v) return std::nullopt;
        *field = *v;
    }
    return e;
}

}  // namespace detail

std::vector<AccessibleRef> atspi_children(const AtspiConnection& c, const AccessibleRef& o) {
    return detail::children_from(detail::reply_of(detail::start_children(c, o)));
}

std::vector<std::uint32_t> atspi_states(const AtspiConnection& c, const AccessibleRef& o) {
    return detail::states_from(detail::reply_of(detail::start_states(c, o)));
}

std::optional<PropertyMap> atspi_properties(const AtspiConnection& c, const AccessibleRef& o) {
    return detail::properties_from(detail::reply_of(detail::start_properties(c, o)));
}

Result<std::string> atspi_role_name(const AtspiConnection& c, const AccessibleRef& o) {
    return detail::role_name_from(detail::reply_of(detail::start_role_name(c, o)));
}

std::string atspi_name(const AtspiConnection& c, const AccessibleRef& o) {
    auto reply = c.call(o.bus_name, o.path, k_properties, "Get",
                        [](dbus::Writer& w) { w.string(k_accessible).string("Name"); });
    if (!reply) return {};
    dbus::Reader r(*reply);
    auto v = r.variant("s");
    if (!v) return {};
    auto s = v->string();
    return s ? clean(std::move(*s)) : std::string();
}

std::optional<Extents> atspi_extents(const AtspiConnection& c, const AccessibleRef& o, std::uint32_t coordinate_type) {
    return detail::extents_from(detail::reply_of(detail::start_extents(c, o, coordinate_type)));
}

std::optional<std::string> property_string(const PropertyMap& properties, std::string_view key) {
    if (key == "Name") return properties.name;
    if (key == "AccessibleId") return properties.accessible_id;
    return std::nullopt;
}

bool has_state(const std::vector<std::uint32_t>& states, std::uint32_t bit) {
    return !states.empty() && (states[0] >> bit) & 1U;
}

namespace {

// The name of the first LABELLED_BY target, or nothing.
std::optional<std::string> label_name(const AtspiConnection& c, const AccessibleRef& o) {
    auto reply = c.call(o.bus_name, o.path, k_accessible, "GetRelationSet");
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    if (r.signature() != "a(ua(so))") return std::nullopt;
    auto relations = r.enter();
    if (!relations) return std::nullopt;
    while (!relations->at_end()) {
        auto relation = relations->enter();
        if (!relation) return std::nullopt;
        auto type = relation->uint32();
        if (!type) return std::nullopt;
        if (*type != k_relation_labelled_by) continue;
        auto targets = relation->enter();
        if (!targets) return std::nullopt;
        auto refs = read_refs(*targets);
        if (refs.empty()) return std::nullopt;
        return atspi_name(c, refs.front());
    }
    return std::nullopt;
}

bool takes_label(std::string_view role) { return text::is_one_of(role, {"edit", "slider", "spinner", "combobox"}); }

}  // namespace

namespace detail {

std::optional<UiControl> ui_control_from(const AtspiConnection& c, const AccessibleRef& object,
                                         const AccessibleRef& parent, const std::vector<std::uint32_t>& states,
                                         const PropertyMap& properties, const Result<std::string>& role_name,
                                         const std::optional<Extents>& extents, std::int32_t offset_x,
                                         std::int32_t offset_y) {
    std::string role = role_name ? control_type_for_role(*role_name) : std::string();
    if (!extents || extents->width < k_min_extent || extents->height < k_min_extent) return std::nullopt;
    UiControl out{object, parent, {}};
    ListedControl& lc = out.control;
    lc.name = property_string(properties, "Name").value_or("");
    if (text::trim(lc.name).empty() && takes_label(role)) {
        if (auto label = label_name(c, object)) lc.name = std::move(*label);
    }
    lc.role = std::move(role);
    lc.automation_id = property_string(properties, "AccessibleId").value_or("");
    // Wrapping 32-bit sums, as the peer's own arithmetic would give them.
    lc.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(extents->x) + static_cast<std::uint32_t>(offset_x));
    lc.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(extents->y) + static_cast<std::uint32_t>(offset_y));
    lc.width = extents->width;
    lc.height = extents->height;
    lc.enabled = has_state(states, k_state_enabled) || has_state(states, k_state_sensitive);
    return out;
}

}  // namespace detail

std::optional<UiControl> build_ui_control(const AtspiConnection& c, const AccessibleRef& object,
                                          const AccessibleRef& parent, const std::vector<std::uint32_t>& states,
                                          const PropertyMap& properties, std::int32_t offset_x,
                                          std::int32_t offset_y, std::uint32_t coordinate_type) {
    auto role_name = atspi_role_name(c, object);
    auto extents = atspi_extents(c, object, coordinate_type);
    return detail::ui_control_from(c, object, parent, states, properties, role_name, extents, offset_x, offset_y);
}

// ---- roles ----

namespace {

struct RoleWords {
    std::string_view type;
    std::array<std::string_view, 11> names;  // unused slots are empty
};

// AT-SPI role names and the control-type word each stands for.
constexpr RoleWords k_role_table[] = {
    {"edit", {"text", "entry", "editbar", "text box", "password text"}},
    {"text", {"label", "static", "caption", "heading", "paragraph"}},
    {"button", {"button", "push button", "toggle button", "push button menu"}},
    {"checkbox", {"check box"}},
    {"radio", {"radio button"}},
    {"combobox", {"combo box"}},
    {"list", {"list", "list box"}},
    {"listitem", {"list item"}},
    {"menu", {"menu"}},
    {"menubar", {"menu bar"}},
    {"menuitem", {"menu item", "check menu item", "radio menu item", "tearoff menu item"}},
    {"tree", {"tree", "tree table"}},
    {"treeitem", {"tree item"}},
    {"table", {"table"}},
    {"dataitem", {"table cell"}},
    {"headeritem", {"row header", "column header", "table row header", "table column header"}},
    {"tab", {"page tab"}},
    {"tabs", {"page tab list"}},
    {"slider", {"slider"}},
    {"spinner", {"spin button"}},
    {"progressbar", {"progress bar"}},
    {"scrollbar", {"scroll bar"}},
    {"statusbar", {"status bar"}},
    {"toolbar", {"tool bar"}},
    {"tooltip", {"tool tip"}},
    {"separator", {"separator"}},
    {"image", {"image", "icon"}},
    {"link", {"link"}},
    {"document", {"terminal", "document web", "document text", "document frame"}},
    {"window", {"frame", "window", "dialog", "alert", "file chooser"}},
    {"pane",
     {"form", "panel", "filler", "section", "grouping", "viewport", "root pane", "split pane", "scroll pane",
      "layered pane", "internal frame"}},
};

}  // namespace

std::string control_type_for_role(std::string_view role_name) {
    if (role_name.empty()) return {};
    for (const auto& row : k_role_table)
        for (std::string_view n : row.names)
            if (!n.empty() && n == role_name) return std::string(row.type);
    return std::string(role_name);
}

}  // namespace brind::a11y
