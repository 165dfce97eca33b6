#pragma once
// The desktop tools' requests to the accessibility bus: each runs its worker on a detached
// thread of its own and waits for the answer with a deadline on the tool's thread, so that a
// busy application never holds a tool call longer than the request's budget.

#include "a11y/atspi.hpp"
#include "a11y/control_workers.hpp"
#include "desktop/access/desktop_facts.hpp"
#include "a11y/workers.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::desktop {

// The waits on the tool's thread: the control list and typing; the invoke's found control and
// then its outcome; the control under a point.
inline constexpr std::chrono::milliseconds k_list_request_wait{5000};
inline constexpr std::chrono::milliseconds k_invoke_found_wait{5000};
inline constexpr std::chrono::milliseconds k_invoke_outcome_wait{1500};
inline constexpr std::chrono::milliseconds k_point_request_wait{700};
// The wait for the walk that finds the focused field before typing is checked.
inline constexpr std::chrono::milliseconds k_field_walk_wait{2000};

// The probe rings around a clicked point, how far a click may be moved onto a control, and the
// largest control it may be moved onto.
inline constexpr std::int32_t k_probe_near = 11;
inline constexpr std::int32_t k_probe_far = 22;
inline constexpr double k_snap_reach = 22.0;
inline constexpr std::int32_t k_snap_max_width = 900;
inline constexpr std::int32_t k_snap_max_height = 300;

inline constexpr std::string_view k_list_timeout_text =
    "that window's control list did not answer in time - it may be busy or too large. Use take_screenshot target "
    "\"screen\" and click by x/y instead.";
inline constexpr std::string_view k_invoke_timeout_text =
    "that window's control list did not answer in time. Use take_screenshot target \"screen\" and click by x/y "
    "instead.";
inline constexpr std::string_view k_assumed_invoke_word = "invoked";
inline constexpr std::string_view k_worker_start_failed_text = "could not start the accessibility worker thread";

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
// What `object` holds, or without one the window's focused editable field; nothing when
// there is none or it cannot be read.
Result<std::optional<a11y::FieldText>> request_field_text(std::uint32_t window,
                                                          std::optional<a11y::AccessibleRef> object);
Result<InvokeResult> request_invoke_control(std::uint32_t window, std::string_view wanted_name,
                                            std::optional<std::string> wanted_role);
// Never fails: without an answer in time it gives no control at the given point.
PointResult request_control_at_point(double x, double y);

// The 17 points the point request probes around (x, y): the point itself, then the near ring,
// then the far one (rounded half away from zero; held to the 32-bit range; not a number is 0).
std::vector<a11y::DeskPoint> control_probe_points(double x, double y);
// The point result for the point worker's entries, one per probe point in probe order.
PointResult snap_to_probed_control(double x, double y, const std::vector<std::optional<a11y::PointHit>>& entries);

// How each request starts its worker thread; each starter answers false when no thread could
// be made (the request is then dropped). Tests swap in bodies of their own.
struct AccessStarters {
    std::function<bool(a11y::ListRequest)> list = a11y::start_list_worker;
    std::function<bool(a11y::TypeRequest)> type = a11y::start_type_worker;
    std::function<bool(a11y::InvokeRequest)> invoke = a11y::start_invoke_worker;
    std::function<bool(a11y::FieldRequest)> field = a11y::start_field_worker;
    std::function<bool(a11y::PointRequest)> point = a11y::start_point_worker;
    std::function<a11y::DesktopFacts()> facts = desktop_facts;
};

// The starters in use; set them before any request runs (tests), never while one does.
AccessStarters& access_starters();

}  // namespace brind::desktop
