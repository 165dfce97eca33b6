// The walk, its limits and fallbacks, and the control at a point against crafted trees
// (tests/a11y/crafted_app.py), which count the calls they get.
#include "a11y/desk.hpp"
#include "a11y/walk.hpp"
#include "a11y/workers.hpp"
#include "fixtures/eventually.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

namespace a11y = brind::a11y;
using a11y_test::Peer;

constexpr const char* k_shadowed_title = "Shadowed peer";

class Crafted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        peer_ = Peer::start({"/usr/bin/python3", a11y_test::crafted_app_path(), "--frame-title",
                             std::string("shadow=") + k_shadowed_title, "deep", "wide", "odd", "slow", "cancel",
                             "endless", "slowpoint", "shadow", "points", "cycle"},
                            failure_)
                    .release();
        if (!peer_) return;
        auto ready = nlohmann::json::parse(peer_->ready_line());
        for (auto& [k, v] : ready["windows"].items()) windows_[k] = v.get<std::uint32_t>();
        if (!a11y_test::wait_for_application(peer_->pid(), "Crafted deep")) failure_ = "the crafted app never joined";
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_ && failure_.empty()) << failure_;
        auto c = a11y::connect_accessibility_bus();
        ASSERT_TRUE(c.has_value());
        conn_.emplace(std::move(*c));
        bus_name_ = find_bus_name();
        ASSERT_FALSE(bus_name_.empty());
        call_counter("Reset");
    }

    std::string find_bus_name() { return a11y_test::application_bus_name(*conn_, peer_->pid()); }

    // The crafted app's own counters: Reset(), or Count(member, path prefix).
    std::uint32_t call_counter(const char* member, std::string_view counted = {}, std::string_view prefix = {}) {
        return a11y_test::crafted_call(*conn_, bus_name_, member, counted, prefix);
    }
    std::uint32_t count(std::string_view member, std::string_view prefix) { return call_counter("Count", member, prefix); }

    std::vector<a11y::UiControl> walk(const std::string& scenario) {
        auto r = a11y::walk_window_controls(*conn_, a11y_test::desk_facts(), windows_.at(scenario));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return r ? *r : std::vector<a11y::UiControl>{};
    }

    static std::map<std::string, const a11y::ListedControl*> by_path(const std::vector<a11y::UiControl>& list) {
        std::map<std::string, const a11y::ListedControl*> out;
        for (const auto& c : list) out[c.object.path] = &c.control;
        return out;
    }

    static inline Peer* peer_ = nullptr;
    static inline std::string failure_;
    static inline std::map<std::string, std::uint32_t> windows_;
    std::optional<a11y::AtspiConnection> conn_;
    std::string bus_name_;
};

TEST_F(Crafted, AWalkExaminesExactlyTheNodeLimitInPreOrder) {
    auto controls = walk("deep");
    ASSERT_EQ(controls.size(), a11y::k_walk_node_limit);
    EXPECT_EQ(count("GetState", "/deep/"), a11y::k_walk_node_limit);
    EXPECT_EQ(controls[0].control.name, "P0");
    EXPECT_EQ(controls[1].control.name, "L0.0");
    EXPECT_EQ(controls[1].parent.path, "/deep/p0");
    EXPECT_EQ(controls[300].control.name, "P1");
    EXPECT_EQ(controls.back().control.name, "L9.298");
}

// A tree whose node names its own ancestors as children is walked once through: each node
// examined and listed once, and the walk ends there instead of at the node limit.
TEST_F(Crafted, ATreeThatLoopsIsWalkedOnce) {
    const auto controls = walk("cycle");
    std::vector<std::string> paths;
    for (const auto& c : controls) paths.push_back(c.object.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/cycle/panel", "/cycle/panel/button", "/cycle/panel/button/last"}));
    EXPECT_EQ(count("GetState", "/cycle"), 3u);
}

TEST_F(Crafted, ANodeHasAtMostTheChildLimitWalked) {
    auto controls = walk("wide");
    ASSERT_EQ(controls.size(), 1 + a11y::k_walk_child_limit);
    EXPECT_EQ(count("GetState", "/wide/list/"), a11y::k_walk_child_limit);
    EXPECT_EQ(controls.back().control.name, "Item 299");
    EXPECT_EQ(controls.back().control.role, "listitem");
}

TEST_F(Crafted, OddNodesGetTheirFallbacks) {
    auto controls = walk("odd");
    auto at = by_path(controls);
    auto has = [&](const char* path) { return at.count(std::string("/odd/") + path) == 1; };
    auto rec = [&](const char* path) { return *at.at(std::string("/odd/") + path); };

    EXPECT_FALSE(has("hidden")) << "not showing";
    EXPECT_FALSE(has("hidden/child"));
    EXPECT_EQ(count("GetState", "/odd/hidden/child"), 0u) << "a hidden node hides its whole subtree";
    EXPECT_TRUE(has("typed"));
    EXPECT_EQ(count("GetChildren", "/odd/typed"), 0u) << "a ChildCount of another type means no children";

    struct Named {
        const char* path;
        const char* name;
        const char* role;
    };
    for (const Named& n : {Named{"labelled", "Search", "edit"}, Named{"no_targets", " ", "edit"},
                           Named{"no_relations", "", "edit"}, Named{"blank_button", "  ", "button"},
                           Named{"tiny", "Tiny", "button"}, Named{"bad_role", "Bad role", ""},
                           Named{"bad_name", "", "button"}, Named{"bad_children", "Bad children", "pane"}}) {
        ASSERT_TRUE(has(n.path)) << n.path;
        EXPECT_EQ(rec(n.path).name, n.name) << n.path;
        EXPECT_EQ(rec(n.path).role, n.role) << n.path;
    }
    EXPECT_EQ(count("GetRelationSet", "/odd/blank_button"), 0u) << "only edit-like roles take a label";
    for (const char* gone : {"thin", "bad_state", "bad_props", "bad_extents", "bad_children/child"})
        EXPECT_FALSE(has(gone)) << gone;
    EXPECT_TRUE(rec("sensitive").enabled);
    EXPECT_FALSE(rec("disabled").enabled);
    EXPECT_EQ(rec("last").automation_id, "last-id");
    EXPECT_EQ(controls.back().object.path, "/odd/last") << "the walk goes on past every failure";
}

TEST_F(Crafted, RecordsOfSingleNodes) {
    const a11y::AccessibleRef plain{bus_name_, "/points/plain"};
    const a11y::AccessibleRef frame{bus_name_, "/points"};
    auto props = a11y::atspi_properties(*conn_, plain);
    ASSERT_TRUE(props.has_value());
    const std::vector<std::uint32_t> showing{1u << a11y::k_state_showing | 1u << a11y::k_state_enabled};
    auto moved = a11y::build_ui_control(*conn_, plain, frame, showing, *props, 100, 50, a11y::k_coords_window);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->control.x, 120);
    EXPECT_EQ(moved->control.y, 150);
    EXPECT_TRUE(moved->control.enabled);
    EXPECT_EQ(moved->parent, frame);
    auto unknown = a11y::build_ui_control(*conn_, plain, frame, {}, *props, 0, 0, a11y::k_coords_window);
    ASSERT_TRUE(unknown.has_value());
    EXPECT_FALSE(unknown->control.enabled) << "no states known";
}

TEST_F(Crafted, ASilentApplicationCostsOneTimeOutPerCall) {
    auto at = by_path(walk("slow"));
    EXPECT_EQ(at.count("/slow/late"), 0u) << "an answer after 3 s comes after the call gave up";
    EXPECT_EQ(at.count("/slow/prompt"), 1u);
}

TEST_F(Crafted, ACancelledWalkStopsCallingAndAnswersNothing) {
    auto [tx, rx] = brind::runtime::make_channel<a11y::WalkAnswer>();
    auto cancel = brind::runtime::make_cancel_token();
    ASSERT_TRUE(a11y::start_walk_worker({tx, windows_.at("cancel"), cancel, a11y_test::desk_facts()}));
    tx.reset();
    ASSERT_TRUE(brind::testing::eventually([&] { return count("GetState", "/cancel/") >= 3; }));
    cancel->raise();
    const auto at_raise = count("GetState", "/cancel/");
    // 200 nodes of 0.2 s each: a walk that went on would still be running long after this.
    auto got = rx.recv_for(std::chrono::seconds(25));
    EXPECT_EQ(got.status, brind::runtime::RecvStatus::closed);
    EXPECT_LE(count("GetState", "/cancel/"), at_raise + 1);
}

TEST_F(Crafted, TheTitleFallbackTakesOnlyAnObjectOverTheWindow) {
    std::string failure;
    auto gtk = Peer::start({a11y_test::a11y_window_path(), "--title", k_shadowed_title}, failure);
    ASSERT_TRUE(gtk) << failure;
    ASSERT_TRUE(a11y_test::wait_for_application(gtk->pid(), k_shadowed_title));
    auto facts = a11y_test::desk_facts();
    facts.window_pid = [](std::uint32_t) { return 0u; };  // found only by its title
    auto targets = a11y::resolve_window_targets(*conn_, facts, gtk->window());
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_NE(targets->back().object.bus_name, bus_name_) << "the crafted frame of that title lies elsewhere";
}

class CraftedPoints : public Crafted {
protected:
    std::vector<std::optional<a11y::PointHit>> at_points(std::vector<a11y::DeskPoint> points,
                                                         a11y::DesktopFacts facts = a11y_test::desk_facts()) {
        auto [tx, rx] = brind::runtime::make_channel<a11y::PointAnswer>();
        // A roomy call limit: these cases are about which control a point finds, and on a loaded
        // machine the crafted app can take longer than the real limit to answer. The cases about
        // the limit start their workers themselves.
        EXPECT_TRUE(a11y::start_point_worker(
            {tx, std::move(points), brind::runtime::make_cancel_token(), facts, std::chrono::seconds(5)}));
        tx.reset();
        auto got = rx.recv_for(std::chrono::seconds(25));
        EXPECT_EQ(got.status, brind::runtime::RecvStatus::value);
        if (!got.value || !got.value->has_value()) return {};
        return **got.value;
    }
    a11y::DeskPoint on(const std::string& scenario, std::int32_t x, std::int32_t y) {
        auto o = a11y_test::desk_facts().window_origin(windows_.at(scenario));
        EXPECT_TRUE(o.has_value());
        return {o->x + x, o->y + y};
    }
    a11y::DesktopFacts only(const std::string& scenario) {
        auto facts = a11y_test::desk_facts();
        const std::uint32_t w = windows_.at(scenario);
        facts.window_at_point = [w](double, double) { return std::optional<std::uint32_t>(w); };
        return facts;
    }
};

TEST_F(CraftedPoints, HitsClimbToAClickableAncestorWithinFourObjects) {
    // The window manager may still be placing the crafted windows when the first case runs: the
    // points are taken once the window has stayed put.
    std::optional<a11y::DeskPoint> last;
    ASSERT_TRUE(brind::testing::eventually(
        [&] {
            auto now = a11y_test::desk_facts().window_origin(windows_.at("points"));
            const bool still = now && last && now->x == last->x && now->y == last->y;
            last = now;
            if (!still) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return still;
        },
        std::chrono::seconds(20)));
    auto got = at_points({on("points", 40, 35), on("points", 30, 110), on("points", 20, 150), on("points", 165, 160),
                          on("points", 300, 250)});
    ASSERT_EQ(got.size(), 5u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->control.name, "Go");
    EXPECT_EQ(got[0]->control.role, "button") << "the label's button is taken";
    EXPECT_TRUE(got[0]->clickable);
    EXPECT_EQ(got[0]->control.x, on("points", 20, 20).x);
    ASSERT_TRUE(got[1].has_value());
    EXPECT_EQ(got[1]->control.name, "Plain text");
    EXPECT_FALSE(got[1]->clickable);
    EXPECT_FALSE(got[2].has_value()) << "a hit without usable extents";
    ASSERT_TRUE(got[3].has_value());
    EXPECT_EQ(got[3]->control.name, "Leaf") << "an ancestor without a record is passed over, not taken";
    EXPECT_FALSE(got[3]->clickable);
    EXPECT_FALSE(got[4].has_value()) << "on the window but on no object under it";
    EXPECT_EQ(count("GetChildren", "/org/a11y/atspi/accessible/root"), 1u) << "one resolution per window";
}

TEST_F(CraftedPoints, AWindowThatSharesNoControlsIsResolvedOncePerRequest) {
    std::string failure;
    auto silent = Peer::start({"/usr/bin/env", "NO_AT_BRIDGE=1", a11y_test::a11y_window_path(), "--title", "Silent peer"},
                              failure);
    ASSERT_TRUE(silent) << failure;
    auto facts = a11y_test::desk_facts();
    const std::uint32_t w = silent->window();
    facts.window_at_point = [w](double, double) { return std::optional<std::uint32_t>(w); };
    auto got = at_points({{10, 10}, {20, 20}, {30, 30}}, facts);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& entry : got) EXPECT_FALSE(entry.has_value());
    // The failed resolution looked through the other applications' objects by title once.
    EXPECT_EQ(count("GetChildren", "/org/a11y/atspi/accessible/root"), 1u);
}

TEST_F(CraftedPoints, ADescentThatNeverEndsStopsAfterFortyCalls) {
    auto got = at_points({{5, 5}}, only("endless"));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->control.name, "Depth 40");
    EXPECT_FALSE(got[0]->clickable);
    EXPECT_EQ(count("GetAccessibleAtPoint", "/endless"), a11y::k_point_descent_limit);
}

TEST_F(CraftedPoints, ACancelledPointRequestStopsCallingAndAnswersNothing) {
    auto [tx, rx] = brind::runtime::make_channel<a11y::PointAnswer>();
    auto cancel = brind::runtime::make_cancel_token();
    ASSERT_TRUE(a11y::start_point_worker({tx, {{5, 5}, {6, 6}, {7, 7}, {8, 8}}, cancel, only("slowpoint")}));
    tx.reset();
    ASSERT_TRUE(brind::testing::eventually([&] { return count("GetAccessibleAtPoint", "/slowpoint") >= 2; }));
    cancel->raise();
    const auto at_raise = count("GetAccessibleAtPoint", "/slowpoint");
    // Four points of 40 calls of 0.2 s: a request that went on would still be running.
    auto got = rx.recv_for(std::chrono::seconds(25));
    EXPECT_EQ(got.status, brind::runtime::RecvStatus::closed);
    EXPECT_LE(count("GetAccessibleAtPoint", "/slowpoint"), at_raise + 1);
}

TEST_F(CraftedPoints, AnEmptyPointListIsAnEmptyAnswer) {
    auto [tx, rx] = brind::runtime::make_channel<a11y::PointAnswer>();
    a11y::uia_control_at_point({tx, {}, brind::runtime::make_cancel_token(), a11y_test::desk_facts()});
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, brind::runtime::RecvStatus::value);
    ASSERT_TRUE(got.value->has_value());
    EXPECT_TRUE((*got.value)->empty());
}

}  // namespace
