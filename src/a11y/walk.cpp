#include "a11y/walk.hpp"

#include "a11y/atspi_detail.hpp"

#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace brind::a11y {

namespace {

const AccessibleRef k_registry_root{"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"};

// Role names of top-level objects walked beside the window's own.
constexpr std::string_view k_extra_roles[] = {"menu", "alert", "dialog", "window", "popup menu", "file chooser"};

bool same_trimmed(std::string_view a, std::string_view b) { return text::trim(a) == text::trim(b); }

std::optional<std::uint32_t> process_of(const AtspiConnection& c, const std::string& bus_name) {
    auto reply = c.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID", [&](dbus::Writer& w) { w.string(bus_name); });
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    auto pid = r.uint32();
    if (!pid) return std::nullopt;
    return *pid;
}

struct Candidate {
    AccessibleRef object;
    std::string role_name;
    std::string name;
};

bool overlaps(const Extents& e, const DeskRect& r) {
    auto lo = [](std::int64_t a, std::int64_t b) { return std::max(a, b); };
    auto hi = [](std::int64_t a, std::int64_t b) { return std::min(a, b); };
    const std::int64_t left = lo(e.x, r.x), right = hi(std::int64_t{e.x} + e.width, std::int64_t{r.x} + r.width);
    const std::int64_t top = lo(e.y, r.y), bottom = hi(std::int64_t{e.y} + e.height, std::int64_t{r.y} + r.height);
    return left < right && top < bottom;
}

// The one object of another application named like the window and lying over it: a
// same-titled window of some other program elsewhere on the desk is not this window.
Result<AccessibleRef> fallback_by_title(const AtspiConnection& c, const DesktopFacts& facts, std::uint32_t window,
                                        const std::string& title, const std::vector<AccessibleRef>& others) {
    if (text::trim(title).empty()) return fail(std::string(k_no_shared_controls));
    const std::optional<DeskRect> frame = facts.window_frame ? facts.window_frame(window) : std::nullopt;
    std::vector<AccessibleRef> found;
    for (const auto& app : others) {
        for (const auto& object : atspi_children(c, app)) {
            if (!same_trimmed(atspi_name(c, object), title)) continue;
            auto extents = atspi_extents(c, object, k_coords_screen);
            if (!frame || !extents || !overlaps(*extents, *frame)) continue;
            found.push_back(object);
            if (found.size() == 2) break;
        }
        if (found.size() == 2) break;
    }
    if (found.size() != 1) return fail(std::string(k_no_shared_controls));
    return found.front();
}

}  // namespace

Result<std::vector<WalkTarget>> resolve_window_targets(const AtspiConnection& c, const DesktopFacts& facts,
                                                       std::uint32_t window) {
    const std::optional<DeskPoint> origin = facts.window_origin ? facts.window_origin(window) : std::nullopt;
    if (!origin) return fail(std::string(k_window_gone));
    const std::uint32_t pid = facts.window_pid ? facts.window_pid(window) : 0;
    const std::string title = facts.window_title ? facts.window_title(window) : std::string();

    const std::vector<AccessibleRef> apps = atspi_children(c, k_registry_root);
    if (apps.empty()) return fail(std::string(k_no_accessibility_service));

    std::vector<AccessibleRef> matching, others;
    for (const auto& app : apps) {
        auto app_pid = process_of(c, app.bus_name);
        if (app_pid && *app_pid == facts.own_pid) continue;
        if (app_pid && pid != 0 && *app_pid == pid)
            matching.push_back(app);
        else
            others.push_back(app);
    }

    std::vector<Candidate> candidates;
    for (const auto& app : matching)
        for (auto& object : atspi_children(c, app)) {
            Candidate cand{std::move(object), {}, {}};
            cand.name = atspi_name(c, cand.object);
            cand.role_name = atspi_role_name(c, cand.object).value_or("");
            candidates.push_back(std::move(cand));
        }

    const Candidate* main = nullptr;
    for (const auto& cand : candidates)
        if (same_trimmed(cand.name, title)) {
            main = &cand;
            break;
        }
    if (!main && candidates.size() == 1) main = &candidates.front();

    const WalkTarget main_at = [&] { return WalkTarget{{}, origin->x, origin->y, k_coords_window}; }();
    if (!main) {
        AccessibleRef object = TRY(fallback_by_title(c, facts, window, title, others));
        WalkTarget t = main_at;
        t.object = std::move(object);
        return std::vector<WalkTarget>{std::move(t)};
    }

    std::vector<WalkTarget> targets;
    for (const auto& cand : candidates) {
        if (cand.object == main->object) continue;
        const bool extra = text::is_one_of(cand.role_name, k_extra_roles) ||
                           (cand.role_name == "frame" && text::trim(cand.name).empty());
        if (!extra || !has_state(atspi_states(c, cand.object), k_state_showing)) continue;
        targets.push_back(WalkTarget{cand.object, 0, 0, k_coords_screen});
    }
    WalkTarget t = main_at;
    t.object = main->object;
    targets.push_back(std::move(t));
    return targets;
}

namespace {

struct WalkEntry {
    AccessibleRef node;
    AccessibleRef parent;
};

void push_children(std::vector<WalkEntry>& stack, std::vector<AccessibleRef> children, const AccessibleRef& parent,
                   std::size_t limit) {
    if (children.size() > limit) children.resize(limit);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({std::move(*it), parent});
}

}  // namespace

Result<std::vector<UiControl>> walk_window_controls(const AtspiConnection& c, const DesktopFacts& facts,
                                                    std::uint32_t window, const runtime::CancelFlag* cancel) {
    const std::vector<WalkTarget> targets = TRY(resolve_window_targets(c, facts, window));
    std::vector<UiControl> out;
    std::size_t examined = 0;
    std::vector<WalkEntry> stack;
    // Every node once: an application whose child names an ancestor (or a node two parents
    // share) would otherwise spend the node limit going round.
    std::set<std::pair<std::string, std::string>> visited;
    const auto first_visit = [&](const AccessibleRef& node) { return visited.emplace(node.bus_name, node.path).second; };
    for (const auto& target : targets) {
        stack.clear();
        if (!first_visit(target.object)) continue;
        push_children(stack, atspi_children(c, target.object), target.object, SIZE_MAX);
        while (!stack.empty()) {
            if (cancel && cancel->raised()) return out;
            WalkEntry entry = std::move(stack.back());
            stack.pop_back();
            if (!first_visit(entry.node)) continue;
            if (++examined > k_walk_node_limit) return out;
            // The node's four calls travel together; the replies of a node that is not
            // showing are dropped unread.
            auto states_call = detail::start_states(c, entry.node);
            auto properties_call = detail::start_properties(c, entry.node);
            auto role_call = detail::start_role_name(c, entry.node);
            auto extents_call = detail::start_extents(c, entry.node, target.coordinate_type);
            const auto states = detail::states_from(detail::reply_of(std::move(states_call)));
            if (!has_state(states, k_state_showing)) continue;
            const auto properties = detail::properties_from(detail::reply_of(std::move(properties_call)));
            if (!properties) continue;
            const auto role_name = detail::role_name_from(detail::reply_of(std::move(role_call)));
            const auto extents = detail::extents_from(detail::reply_of(std::move(extents_call)));
            if (auto record = detail::ui_control_from(c, entry.node, entry.parent, states, *properties, role_name,
                                                      extents, target.offset_x, target.offset_y))
                out.push_back(std::move(*record));
            if (properties->child_count.value_or(0) >= 1)
                push_children(stack, atspi_children(c, entry.node), entry.node, k_walk_child_limit);
        }
    }
    return out;
}

}  // namespace brind::a11y
