#pragma once
// The accessibility requests that run on worker threads of their own: the control at a set of
// desk points, and the walk of one window. Each worker opens its own bus connection, closes it
// before it answers, and answers once over the request's channel; an answer nobody waits for
// any more is dropped.

#include "a11y/atspi.hpp"
#include "a11y/walk.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brind::a11y {

inline constexpr std::size_t k_point_descent_limit = 40;
inline constexpr std::size_t k_point_climb_limit = 4;
inline constexpr std::string_view k_null_object_path = "/org/a11y/atspi/null";

struct PointHit {
    ListedControl control;
    bool clickable = false;
};

// One entry per requested point, in request order: none where no control was found.
using PointAnswer = Result<std::vector<std::optional<PointHit>>>;

struct PointRequest {
    runtime::Sender<PointAnswer> reply;
    std::vector<DeskPoint> points;
    // Raised by the starter when it stops waiting: the worker stops before its next point or
    // hit-test call, and its answer is dropped.
    runtime::CancelToken cancel;
    DesktopFacts facts;
    std::chrono::milliseconds call_timeout = k_atspi_call_timeout;
};

// The listing part of one object's record (window-relative extents moved by the offset), or
// nothing when it has no properties or no usable extents.
std::optional<ListedControl> describe_accessible(const AtspiConnection& connection, const AccessibleRef& object,
                                                 std::int32_t offset_x, std::int32_t offset_y);

// The body of the point worker: answers `request` once on its channel.
void uia_control_at_point(PointRequest request);

// Starts the point worker on a detached thread named "atspi"; false when no thread could be made
// (the request's sender is then dropped, which closes the channel).
bool start_point_worker(PointRequest request);

using WalkAnswer = Result<std::vector<UiControl>>;

struct WalkRequest {
    runtime::Sender<WalkAnswer> reply;
    std::uint32_t window = 0;
    runtime::CancelToken cancel;
    DesktopFacts facts;
    std::chrono::milliseconds call_timeout = k_atspi_call_timeout;
};

// The body of a walk worker: connects, walks the window and answers once; a cancelled walk
// sends nothing.
void walk_window_worker(WalkRequest request);
bool start_walk_worker(WalkRequest request);

}  // namespace brind::a11y
