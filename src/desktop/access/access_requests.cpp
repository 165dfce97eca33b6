#include "desktop/access/access_requests.hpp"

#include "a11y/matching.hpp"
#include "a11y/scan_table.hpp"
#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"
#include "platform/channel.hpp"
#include "platform/files.hpp"
#include "tools/call/tool_context.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace brind::desktop {
namespace {

std::int32_t probe_coordinate(double v) {
    if (std::isnan(v)) return 0;
    const double rounded = std::round(v);  // halves away from zero
    return static_cast<std::int32_t>(std::clamp(rounded, double(std::numeric_limits<std::int32_t>::min()),
                                                double(std::numeric_limits<std::int32_t>::max())));
}

double snap_gap(double v, double start, double length) { return std::max({v - (start + length), start - v, 0.0}); }

// v held to the middle half of [start, start + length]; the lower bound wins when they cross.
double snap_middle_half(double v, double start, double length) {
    const double low = start + 0.25 * length, high = start + 0.75 * length;
    if (high < low) return low;
    return std::clamp(v, low, high);
}

bool snaps_on_centre(const a11y::PointHit& hit) {
    static constexpr std::string_view k_centre_roles[] = {"edit", "thumb", "slider", "spinner", "combobox", "scrollbar"};
    return hit.clickable || std::find(std::begin(k_centre_roles), std::end(k_centre_roles), hit.control.role) !=
                                std::end(k_centre_roles);
}

// A window request under way: the answer's receiving end and the scan's cancel flag.
template <class Reply>
struct StartedScan {
    runtime::Receiver<Reply> reply;
    runtime::CancelToken cancel;
};

// The common start of the window requests: the claim (its refusal is the answer), the reply
// channel, the request's shared fields, and the worker thread.
template <class Reply, class Request>
Result<StartedScan<Reply>> start_scan(std::uint32_t window, Request request,
                                      const std::function<bool(Request)>& starter) {
    a11y::DesktopFacts facts = access_starters().facts();
    a11y::WindowScanClaim claimed = TRY(a11y::claim_window_scan(window, facts));
    auto [sender, receiver] = runtime::Channel<Reply>::make();
    request.guard = std::move(claimed.guard);
    request.window = window;
    request.cancel = claimed.cancel;
    request.facts = std::move(facts);
    request.reply = std::move(sender);
    // A thread that cannot start drops the request, and the guard with it.
    if (!starter(std::move(request))) return fail(std::string(k_worker_start_failed_text));
    return StartedScan<Reply>{std::move(receiver), std::move(claimed.cancel)};
}

// The one reply of a list or typing worker. A wait that runs out marks the window: no new scan
// of it until the stuck one is done and the mark has passed.
template <class T>
Result<T> await_scan_reply(StartedScan<Result<T>>& scan, std::uint32_t window) {
    auto got = scan.reply.recv_until(std::chrono::steady_clock::now() + k_list_request_wait);
    if (got.status != runtime::RecvStatus::value) {
        a11y::mark_window_scan_timed_out(window, scan.cancel);
        return fail(std::string(k_list_timeout_text));
    }
    return std::move(*got.value);
}

}  // namespace

AccessStarters& access_starters() {
    static AccessStarters starters;
    return starters;
}

Result<std::vector<a11y::ListedControl>> request_control_list(std::uint32_t window) {
    auto scan = TRY(start_scan<a11y::ListReply>(window, a11y::ListRequest{}, access_starters().list));
    std::vector<a11y::ListedControl> controls = TRY(await_scan_reply(scan, window));
    std::erase_if(controls, [](const a11y::ListedControl& c) { return !a11y::control_worth_listing(c); });
    return controls;
}

Result<a11y::TypedControl> request_type_into_control(std::uint32_t window, std::string_view wanted_name,
                                                     std::optional<std::string> wanted_role, std::string_view text) {
    a11y::TypeRequest request;
    request.wanted_name = std::string(wanted_name);
    request.text = std::string(text);
    request.wanted_role = std::move(wanted_role);
    auto scan = TRY(start_scan<a11y::TypeReply>(window, std::move(request), access_starters().type));
    return await_scan_reply(scan, window);
}

Result<std::optional<a11y::FieldText>> request_field_text(std::uint32_t window,
                                                          std::optional<a11y::AccessibleRef> object) {
    a11y::FieldRequest request;
    request.object = std::move(object);
    const bool walks = !request.object;
    auto scan = TRY(start_scan<a11y::FieldReply>(window, std::move(request), access_starters().field));
    if (!walks) return await_scan_reply(scan, window);
    // Looking for the focused field only checks typing: a window slow to walk is not marked
    // for it, and the typing goes ahead unchecked.
    auto got = scan.reply.recv_until(std::chrono::steady_clock::now() + k_field_walk_wait);
    if (got.status != runtime::RecvStatus::value) {
        if (scan.cancel) scan.cancel->raise();
        return std::optional<a11y::FieldText>{};
    }
    return std::move(*got.value);
}

Result<InvokeResult> request_invoke_control(std::uint32_t window, std::string_view wanted_name,
                                            std::optional<std::string> wanted_role) {
    auto [found_sender, found] = runtime::Channel<a11y::ListedControl>::make();
    a11y::InvokeRequest request;
    request.found = std::move(found_sender);
    request.wanted_name = std::string(wanted_name);
    request.wanted_role = std::move(wanted_role);
    auto scan = TRY(start_scan<a11y::InvokeOutcome>(window, std::move(request), access_starters().invoke));
    runtime::Receiver<a11y::InvokeOutcome>& reply = scan.reply;

    auto control = found.recv_until(std::chrono::steady_clock::now() + k_invoke_found_wait);
    if (control.status == runtime::RecvStatus::value) {
        auto outcome = reply.recv_until(std::chrono::steady_clock::now() + k_invoke_outcome_wait);
        if (outcome.status == runtime::RecvStatus::value) {
            a11y::InvokeAction action = TRY(std::move(*outcome.value));
            return InvokeResult{std::move(*control.value), std::move(action)};
        }
        // The control was there; a slow action most likely went through.
        a11y::InvokeAction assumed;
        assumed.unconfirmed = true;
        assumed.word = std::string(k_assumed_invoke_word);
        return InvokeResult{std::move(*control.value), std::move(assumed)};
    }
    // A worker that ended without finding the control has left its reason behind.
    auto waiting = [&reply]() -> std::optional<Error> {
        auto left = reply.try_recv();
        if (left.status == runtime::RecvStatus::value && !*left.value) return left.value->error();
        return std::nullopt;
    };
    if (control.status == runtime::RecvStatus::closed)
        if (auto reason = waiting()) return fail(std::move(*reason));
    a11y::mark_window_scan_timed_out(window, scan.cancel);
    if (auto reason = waiting()) return fail(std::move(*reason));
    return fail(std::string(k_invoke_timeout_text));
}

std::vector<a11y::DeskPoint> control_probe_points(double x, double y) {
    const std::int32_t px = probe_coordinate(x), py = probe_coordinate(y);
    std::vector<a11y::DeskPoint> points{{px, py}};
    for (const std::int32_t d : {k_probe_near, k_probe_far}) {
        const std::int64_t offsets[8][2] = {{d, 0}, {-d, 0}, {0, d}, {0, -d}, {d, d}, {d, -d}, {-d, d}, {-d, -d}};
        for (const auto& o : offsets) {
            // Held to the 32-bit range where a probe would step over its edge.
            const auto at = [](std::int64_t v) {
                return static_cast<std::int32_t>(std::clamp<std::int64_t>(
                    v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
            };
            points.push_back({at(std::int64_t(px) + o[0]), at(std::int64_t(py) + o[1])});
        }
    }
    return points;
}

PointResult snap_to_probed_control(double x, double y, const std::vector<std::optional<a11y::PointHit>>& entries) {
    const std::optional<a11y::PointHit> centre = entries.empty() ? std::nullopt : entries.front();
    if (centre && snaps_on_centre(*centre)) return PointResult{centre->control, x, y, false};
    const a11y::PointHit* winner = nullptr;
    double best = 0;
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const a11y::PointHit& hit = *entries[i];
        const a11y::ListedControl& c = hit.control;
        if (!hit.clickable || !c.enabled || c.width > k_snap_max_width || c.height > k_snap_max_height) continue;
        const double dx = snap_gap(x, c.x, c.width), dy = snap_gap(y, c.y, c.height);
        const double distance = std::sqrt(dx * dx + dy * dy);
        if (distance > k_snap_reach) continue;
        if (!winner || distance < best) {
            winner = &hit;
            best = distance;
        }
    }
    if (winner) {
        const a11y::ListedControl& c = winner->control;
        return PointResult{c, snap_middle_half(x, c.x, c.width), snap_middle_half(y, c.y, c.height), true};
    }
    if (centre) return PointResult{centre->control, x, y, false};
    return PointResult{std::nullopt, x, y, false};
}

PointResult request_control_at_point(double x, double y) {
    const AccessStarters& starters = access_starters();
    const PointResult nothing{std::nullopt, x, y, false};
    auto [sender, receiver] = runtime::Channel<a11y::PointAnswer>::make();
    const runtime::CancelToken cancel = runtime::make_cancel_token();
    a11y::PointRequest request;
    request.reply = std::move(sender);
    request.points = control_probe_points(x, y);
    request.cancel = cancel;
    request.facts = starters.facts();
    if (!starters.point(std::move(request))) return nothing;
    auto got = receiver.recv_until(std::chrono::steady_clock::now() + k_point_request_wait);
    if (got.status != runtime::RecvStatus::value) {
        cancel->raise();
        return nothing;
    }
    if (!*got.value) return nothing;
    return snap_to_probed_control(x, y, **got.value);
}

}  // namespace brind::desktop
