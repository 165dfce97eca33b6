#include "a11y/acting.hpp"

#include "platform/text.hpp"

#include <algorithm>
#include <utility>

namespace brind::a11y {

namespace {

constexpr std::string_view k_accessible_interface = "org.a11y.atspi.Accessible";

thread_local runtime::CancelToken t_current_cancel;

bool has_interface(const std::vector<std::string>& interfaces, std::string_view name) {
    return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

// The first value of a reply when it has the wanted signature.
std::optional<bool> boolean_reply(const Result<dbus::Message>& reply) {
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    if (r.signature() != "b") return std::nullopt;
    auto v = r.boolean();
    return v ? std::optional(*v) : std::nullopt;
}

std::optional<std::int32_t> int32_reply(const Result<dbus::Message>& reply) {
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    if (r.signature() != "i") return std::nullopt;
    auto v = r.int32();
    return v ? std::optional(*v) : std::nullopt;
}

std::string action_name(const AtspiConnection& c, const AccessibleRef& o) {
    auto reply = c.call(o.bus_name, o.path, k_action_interface, "GetName", [](dbus::Writer& w) { w.int32(0); });
    if (!reply) return {};
    dbus::Reader r(*reply);
    if (r.signature() != "s") return {};
    auto name = r.string();
    return name ? text::unicode_lower(*name) : std::string();
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

bool toggled(const std::vector<std::uint32_t>& states) {
    return has_state(states, k_state_checked) || has_state(states, k_state_pressed);
}

// The reply word after action 0 ran, by the first row that matches.
std::string word_after_action(const AtspiConnection& c, const AccessibleRef& o, std::string_view role,
                              std::string_view name) {
    if (role == "checkbox" || contains(name, "toggle"))
        return std::string(toggled(atspi_states(c, o)) ? k_word_toggled_on : k_word_toggled_off);
    if (contains(name, "expand") || role == "menu" || role == "combobox")
        return std::string(has_state(atspi_states(c, o), k_state_expanded) ? k_word_expanded : k_word_collapsed);
    if (contains(name, "select")) return std::string(k_word_selected);
    if (role == "button") return std::string(toggled(atspi_states(c, o)) ? k_word_toggled_on : k_word_invoked);
    return std::string(k_word_invoked);
}

}  // namespace

const runtime::CancelToken& current_cancel_flag() { return t_current_cancel; }

CurrentCancelScope::CurrentCancelScope(runtime::CancelToken flag)
    : previous_(std::exchange(t_current_cancel, std::move(flag))) {}
CurrentCancelScope::~CurrentCancelScope() { t_current_cancel = std::move(previous_); }

Result<void> check_go_ahead(const DesktopFacts& facts) {
    const runtime::CancelToken& cancel = current_cancel_flag();
    const bool engaged = facts.computer_use_engaged && facts.computer_use_engaged();
    if ((cancel && cancel->raised()) || !engaged) return fail(std::string(k_stopped_before_acting_text));
    return {};
}

bool control_unchanged(const AtspiConnection& c, const UiControl& chosen) {
    const auto states = atspi_states(c, chosen.object);
    if (!has_state(states, k_state_showing)) return false;
    const auto properties = atspi_properties(c, chosen.object);
    if (!properties) return false;
    // Read the way the walk read it, so a name taken from a label compares like for like.
    const auto now = build_ui_control(c, chosen.object, chosen.parent, states, *properties, 0, 0, k_coords_window);
    return now && now->control.role == chosen.control.role && now->control.name == chosen.control.name;
}

std::vector<std::string> atspi_interfaces(const AtspiConnection& c, const AccessibleRef& o) {
    auto reply = c.call(o.bus_name, o.path, k_accessible_interface, "GetInterfaces");
    if (!reply) return {};
    dbus::Reader r(*reply);
    if (r.signature() != "as") return {};
    auto names = r.string_array();
    return names ? std::move(*names) : std::vector<std::string>{};
}

Result<bool> atspi_set_text_contents(const AtspiConnection& c, const AccessibleRef& o, std::string_view text) {
    auto reply =
        c.call(o.bus_name, o.path, k_editable_text_interface, "SetTextContents", [&](dbus::Writer& w) { w.string(text); });
    if (!reply) return fail(reply.error());
    auto answer = boolean_reply(reply);
    if (!answer) return fail(dbus::make_error(dbus::k_error_bad_reply, "SetTextContents answered no boolean"));
    return *answer;
}

bool select_in_parent(const AtspiConnection& c, const AccessibleRef& object, const AccessibleRef& parent) {
    if (!has_interface(atspi_interfaces(c, parent), k_selection_interface)) return false;
    const auto index = int32_reply(c.call(object.bus_name, object.path, k_accessible_interface, "GetIndexInParent"));
    if (!index) return false;
    const auto selected = boolean_reply(c.call(parent.bus_name, parent.path, k_selection_interface, "SelectChild",
                                               [&](dbus::Writer& w) { w.int32(*index); }));
    return selected.value_or(false);
}

std::optional<std::string> act_on_control(const AtspiConnection& c, const AccessibleRef& object,
                                          const AccessibleRef& parent, std::string_view role) {
    if (text::is_one_of(role, {"document", "spinner", "edit"})) return std::nullopt;
    // A table cell is a row of a list or tree as much as a tree item is (GTK's tree views
    // give their rows' cells this role).
    const bool row = text::is_one_of(role, {"listitem", "treeitem", "dataitem"});
    const bool selects_first = row || text::is_one_of(role, {"tab", "radio"});
    if (selects_first && select_in_parent(c, object, parent)) return std::string(k_word_selected);

    if (has_interface(atspi_interfaces(c, object), k_action_interface)) {
        const std::string name = action_name(c, object);
        // Opening a row is not clicking it, and neither is folding it ("expand or contract"):
        // a click selects a row, which the pointer does when selection failed.
        const bool opens_item =
            row && (contains(name, "activate") || contains(name, "open") || contains(name, "expand"));
        if (!opens_item) {
            const auto ran = boolean_reply(
                c.call(object.bus_name, object.path, k_action_interface, "DoAction", [](dbus::Writer& w) { w.int32(0); }));
            if (ran.value_or(false)) return word_after_action(c, object, role, name);
        }
    }
    // Selection was already tried for the selecting roles and is not repeated.
    if (selects_first) return std::nullopt;
    if (select_in_parent(c, object, parent)) return std::string(k_word_selected);
    return std::nullopt;
}

}  // namespace brind::a11y
