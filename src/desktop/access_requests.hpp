#pragma once
// The desktop tools' requests to the accessibility bus: each runs its worker on a detached
// thread of its own and waits for the answer with a deadline on the tool's thread, so that a
// busy application never holds a tool call longer than the request's budget.

#include "a11y/atspi.hpp"
#include "a11y/control_workers.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::desktop {

// A found control and what invoking it did.
struct InvokeResult {
    a11y::ListedControl control;
    a11y::InvokeAction action;
};

// The control under a desk point, and the point to click: moved onto a small control beside
// it when `snapped`.
struct PointResult {
    std::optional<a11y::ListedControl> control;
    double x = 0;
    double y = 0;
    bool snapped = false;
};

// The window's controls worth listing, in walk order.
Result<std::vector<a11y::ListedControl>> request_control_list(std::uint32_t window);
Result<a11y::TypedControl> request_type_into_control(std::uint32_t window, std::string_view wanted_name,
                                                     std::optional<std::string> wanted_role, std::string_view text);
Result<InvokeResult> request_invoke_control(std::uint32_t window, std::string_view wanted_name,
                                            std::optional<std::string> wanted_role);
// Never fails: without an answer in time it gives no control at the given point.
PointResult request_control_at_point(double x, double y);

}  // namespace brind::desktop
