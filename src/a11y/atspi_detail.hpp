#pragma once
// The readers of atspi.hpp cut in two, the call sent and its reply read, so that the walk can
// have a node's calls on their way together. Private to this module.

#include "a11y/atspi.hpp"

namespace brind::a11y::detail {

Result<dbus::PendingCall> start_children(const AtspiConnection& c, const AccessibleRef& o);
Result<dbus::PendingCall> start_states(const AtspiConnection& c, const AccessibleRef& o);
Result<dbus::PendingCall> start_properties(const AtspiConnection& c, const AccessibleRef& o);
Result<dbus::PendingCall> start_role_name(const AtspiConnection& c, const AccessibleRef& o);
Result<dbus::PendingCall> start_extents(const AtspiConnection& c, const AccessibleRef& o, std::uint32_t coordinate_type);

// The (so) at the reader's position, which moves past it.
Result<AccessibleRef> read_ref(dbus::Reader& r);

// The reply of a started call (the start's failure when it could not be sent).
Result<dbus::Message> reply_of(Result<dbus::PendingCall> pending);

std::vector<AccessibleRef> children_from(Result<dbus::Message> reply);
std::vector<std::uint32_t> states_from(Result<dbus::Message> reply);
std::optional<PropertyMap> properties_from(Result<dbus::Message> reply);
Result<std::string> role_name_from(Result<dbus::Message> reply);
std::optional<Extents> extents_from(Result<dbus::Message> reply);

// build_ui_control with its role name and extents already read.
std::optional<UiControl> ui_control_from(const AtspiConnection& c, const AccessibleRef& object,
                                         const AccessibleRef& parent, const std::vector<std::uint32_t>& states,
                                         const PropertyMap& properties, const Result<std::string>& role_name,
                                         const std::optional<Extents>& extents, std::int32_t offset_x,
                                         std::int32_t offset_y);

}  // namespace brind::a11y::detail
