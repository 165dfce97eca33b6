#include "a11y/workers.hpp"

#include "a11y/atspi_detail.hpp"
#include "a11y/matching.hpp"

#include <map>
#include <memory>
#include <utility>

namespace brind::a11y {

namespace {

bool cancelled(const runtime::CancelToken& cancel) { return cancel && cancel->raised(); }

std::optional<AccessibleRef> object_at(const AtspiConnection& c, const AccessibleRef& o, std::int32_t x,
                                       std::int32_t y) {
    auto reply = c.call(o.bus_name, o.path, "org.a11y.atspi.Component", "GetAccessibleAtPoint",
                        [&](dbus::Writer& w) { w.int32(x).int32(y).uint32(k_coords_window); });
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    auto ref = detail::read_ref(r);
    return ref ? std::optional(std::move(*ref)) : std::nullopt;
}

std::optional<AccessibleRef> parent_of(const AtspiConnection& c, const AccessibleRef& o) {
    auto reply = c.call(o.bus_name, o.path, "org.freedesktop.DBus.Properties", "Get",
                        [](dbus::Writer& w) { w.string("org.a11y.atspi.Accessible").string("Parent"); });
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    auto v = r.variant("(so)");
    if (!v) return std::nullopt;
    auto ref = detail::read_ref(*v);
    return ref ? std::optional(std::move(*ref)) : std::nullopt;
}

using WindowCache = std::map<std::uint32_t, std::optional<WalkTarget>>;

std::optional<PointHit> control_at(const AtspiConnection& c, const PointRequest& request, WindowCache& cache,
                                   DeskPoint point) {
    const DesktopFacts& facts = request.facts;
    if (!facts.window_at_point) return std::nullopt;
    const auto window = facts.window_at_point(point.x, point.y);
    if (!window) return std::nullopt;
    auto cached = cache.find(*window);
    if (cached == cache.end()) {
        auto targets = resolve_window_targets(c, facts, *window);
        std::optional<WalkTarget> main;
        if (targets) main = targets->back();
        cached = cache.emplace(*window, std::move(main)).first;
    }
    if (!cached->second) return std::nullopt;
    const WalkTarget& target = *cached->second;
    const auto wx = static_cast<std::int32_t>(static_cast<std::uint32_t>(point.x) - static_cast<std::uint32_t>(target.offset_x));
    const auto wy = static_cast<std::int32_t>(static_cast<std::uint32_t>(point.y) - static_cast<std::uint32_t>(target.offset_y));

    AccessibleRef current = target.object;
    for (std::size_t i = 0; i < k_point_descent_limit; ++i) {
        if (cancelled(request.cancel)) return std::nullopt;
        auto next = object_at(c, current, wx, wy);
        if (!next || next->path == k_null_object_path || *next == current) break;
        current = std::move(*next);
    }
    if (current == target.object) return std::nullopt;

    const auto hit = describe_accessible(c, current, target.offset_x, target.offset_y);
    if (!hit) return std::nullopt;
    AccessibleRef examined = current;
    std::optional<ListedControl> record = hit;
    for (std::size_t round = 0; round < k_point_climb_limit; ++round) {
        if (record && is_clickable_role(record->role)) return PointHit{*record, true};
        if (round + 1 == k_point_climb_limit) break;
        if (cancelled(request.cancel)) return std::nullopt;
        auto parent = parent_of(c, examined);
        if (!parent || parent->path == k_null_object_path || *parent == target.object) break;
        examined = std::move(*parent);
        record = describe_accessible(c, examined, target.offset_x, target.offset_y);
    }
    return PointHit{*hit, false};
}

}  // namespace

std::optional<ListedControl> describe_accessible(const AtspiConnection& c, const AccessibleRef& object,
                                                 std::int32_t offset_x, std::int32_t offset_y) {
    const auto properties = atspi_properties(c, object);
    if (!properties) return std::nullopt;
    const auto states = atspi_states(c, object);
    auto record = build_ui_control(c, object, object, states, *properties, offset_x, offset_y, k_coords_window);
    if (!record) return std::nullopt;
    return std::move(record->control);
}

void uia_control_at_point(PointRequest request) {
    PointAnswer answer = [&]() -> PointAnswer {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        WindowCache cache;
        std::vector<std::optional<PointHit>> entries;
        entries.reserve(request.points.size());
        for (const auto& p : request.points) {
            if (cancelled(request.cancel)) break;
            entries.push_back(control_at(c, request, cache, p));
        }
        return entries;
    }();
    // The connection is closed by now; a starter that gave up has its answer dropped.
    if (cancelled(request.cancel)) return;
    request.reply.send(std::move(answer));
}

bool start_point_worker(PointRequest request) {
    auto shared = std::make_shared<PointRequest>(std::move(request));
    return runtime::spawn_thread("atspi", [shared] { uia_control_at_point(std::move(*shared)); });
}

void walk_window_worker(WalkRequest request) {
    WalkAnswer answer = [&]() -> WalkAnswer {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        return walk_window_controls(c, request.facts, request.window, request.cancel.get());
    }();
    if (cancelled(request.cancel)) return;
    request.reply.send(std::move(answer));
}

bool start_walk_worker(WalkRequest request) {
    auto shared = std::make_shared<WalkRequest>(std::move(request));
    return runtime::spawn_thread("atspi", [shared] { walk_window_worker(std::move(*shared)); });
}

}  // namespace brind::a11y
