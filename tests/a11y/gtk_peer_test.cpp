// The walk, the window resolution and the control at a point against a real GTK 3 window
// (tests/programs/a11y_window) on the test desk, with pyatspi's reading of the same window as
// the oracle for names, roles and rectangles.
#include "a11y/desk.hpp"
#include "a11y/matching.hpp"
#include "a11y/walk.hpp"
#include "a11y/workers.hpp"
#include "a11y/xcb_facts.hpp"
#include "fixtures/eventually.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <tuple>
#include <filesystem>
#include <cstdio>
#include <unistd.h>

namespace {

namespace a11y = brind::a11y;
using a11y_test::Peer;

constexpr const char* k_title = "Accessibility peer";

class GtkPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        peer_ = a11y_test::start_listed_window(k_title, {"--popup", "--frames"}, failure_).release();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_ && failure_.empty()) << failure_;
    }

    static std::vector<a11y::UiControl> walk(const a11y::DesktopFacts& facts) {
        auto c = a11y::connect_accessibility_bus();
        EXPECT_TRUE(c.has_value());
        if (!c) return {};
        auto controls = a11y::walk_window_controls(*c, facts, peer_->window());
        EXPECT_TRUE(controls.has_value()) << (controls ? "" : controls.error().message());
        return controls ? *controls : std::vector<a11y::UiControl>{};
    }

    static inline Peer* peer_ = nullptr;
    static inline std::string failure_;
};

const a11y::ListedControl* find(const std::vector<a11y::UiControl>& list, std::string_view name,
                                std::string_view role) {
    for (const auto& c : list)
        if (c.control.name == name && c.control.role == role) return &c.control;
    return nullptr;
}

using Row = std::tuple<std::string, std::string, int, int, int, int>;

// pyatspi's reading of the top-level object named `title` of process `pid`.
std::multiset<Row> oracle_rows(std::uint32_t pid, const std::string& title) {
    auto out = brind::process::run({.argv = {"/usr/bin/python3", BRIND_SOURCE_DIR + "/tests/a11y/oracle_walk.py",
                                             std::to_string(pid), title}},
                                   std::chrono::seconds(60), nullptr);
    EXPECT_TRUE(out.has_value());
    if (!out) return {};
    EXPECT_TRUE(out->status.success()) << out->err;
    std::multiset<Row> rows;
    std::size_t start = 0;
    while (start < out->out.size()) {
        auto nl = out->out.find('\n', start);
        auto j = nlohmann::json::parse(out->out.substr(start, nl - start));
        start = nl + 1;
        rows.emplace(j["name"], a11y::control_type_for_role(j["role"].get<std::string>()), j["x"], j["y"],
                     j["width"], j["height"]);
    }
    return rows;
}

std::multiset<Row> rows_of(std::vector<a11y::UiControl>::const_iterator begin,
                           std::vector<a11y::UiControl>::const_iterator end) {
    std::multiset<Row> rows;
    for (auto it = begin; it != end; ++it)
        rows.emplace(it->control.name, it->control.role, it->control.x, it->control.y, it->control.width,
                     it->control.height);
    return rows;
}

TEST_F(GtkPeer, TheWalkAgreesWithPyatspiOnNamesRolesAndRectangles) {
    auto controls = walk(a11y_test::desk_facts());
    auto expected = oracle_rows(peer_->pid(), k_title);
    ASSERT_FALSE(expected.empty());
    // The oracle reads the main frame only; the extra targets come first in our walk.
    auto main_begin = std::find_if(controls.begin(), controls.end(),
                                   [](const a11y::UiControl& c) { return c.control.name == "Unnamed frame button"; });
    ASSERT_NE(main_begin, controls.end());
    EXPECT_EQ(rows_of(main_begin + 1, controls.end()), expected);
}

TEST(ThirdPartyTree, TheWalkOfTheGtkDemoAgreesWithPyatspi) {
    A11Y_NEED_DESK();
    if (access("/usr/bin/gtk3-demo", X_OK) != 0) GTEST_SKIP() << "gtk3-demo is not installed (gtk-3-examples)";
    brind::process::SpawnOptions o;
    o.argv = {"/usr/bin/gtk3-demo"};
    o.out = o.err = brind::process::SpawnOptions::Stdio::null;
    o.kill_on_parent_death = true;
    auto demo = brind::process::spawn(std::move(o));
    ASSERT_TRUE(demo.has_value());
    const auto pid = static_cast<std::uint32_t>((*demo)->pid());
    std::optional<std::uint32_t> window;
    ASSERT_TRUE(brind::testing::eventually([&] { return (window = a11y_test::window_of_process(pid)).has_value(); }));
    auto facts = a11y_test::desk_facts();
    std::string title;
    ASSERT_TRUE(brind::testing::eventually([&] { return !(title = facts.window_title(*window)).empty(); }));
    ASSERT_TRUE(a11y_test::wait_for_application(pid, title));
    auto c = a11y::connect_accessibility_bus();
    ASSERT_TRUE(c.has_value());
    auto targets = a11y::resolve_window_targets(*c, facts, *window);
    ASSERT_TRUE(targets.has_value()) << targets.error().message();
    ASSERT_EQ(targets->size(), 1u);
    auto controls = a11y::walk_window_controls(*c, facts, *window);
    ASSERT_TRUE(controls.has_value());
    EXPECT_GT(controls->size(), 10u);
    // GTK gives cells scrolled out of view INT_MIN as their position, which the window offset
    // then moves by 32-bit arithmetic: those are compared by name and size only.
    auto off_desk = [](std::multiset<Row> rows) {
        std::multiset<Row> out;
        for (auto r : rows) {
            if (std::get<2>(r) < -(1 << 30) || std::get<3>(r) < -(1 << 30)) std::get<2>(r) = std::get<3>(r) = 0;
            out.insert(r);
        }
        return out;
    };
    EXPECT_EQ(off_desk(rows_of(controls->begin(), controls->end())), off_desk(oracle_rows(pid, title)));
    brind::process::kill_process_group(**demo);
}

TEST_F(GtkPeer, LabelsEnabledStatesAndAutomationIds) {
    auto controls = walk(a11y_test::desk_facts());
    const auto* field = find(controls, "Search", "edit");
    ASSERT_NE(field, nullptr) << "the blank field takes the name of its label";
    EXPECT_TRUE(field->enabled);
    EXPECT_NE(find(controls, "Search", "button"), nullptr);
    const auto* del = find(controls, "Delete", "button");
    ASSERT_NE(del, nullptr);
    EXPECT_FALSE(del->enabled);
    const auto* apply = find(controls, "Apply", "button");
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(apply->automation_id, "apply-button");
    for (auto [name, role] : {std::pair{"Remember me", "checkbox"}, {"Small", "radio"}, {"Large", "radio"},
                              {"Red", "combobox"}, {"General", "tab"}, {"", "tabs"}, {"", "menubar"}})
        EXPECT_NE(find(controls, name, role), nullptr) << name << " " << role;
    // A closed menu is not showing: its items are not walked.
    EXPECT_EQ(find(controls, "Save As\u2026", "menuitem"), nullptr);
    // Typing prefers the field, pressing the button.
    std::vector<a11y::ListedControl> listed;
    for (const auto& c : controls) listed.push_back(c.control);
    auto typed = a11y::best_control_match(listed, "search", std::nullopt, true);
    auto pressed = a11y::best_control_match(listed, "search", std::nullopt, false);
    ASSERT_TRUE(typed && pressed);
    EXPECT_EQ(listed[*typed].role, "edit");
    EXPECT_EQ(listed[*pressed].role, "button");
}

TEST_F(GtkPeer, ExtraTargetsComeFirstInScreenCoordinatesAndANamedSecondFrameIsLeftOut) {
    auto controls = walk(a11y_test::desk_facts());
    ASSERT_GE(controls.size(), 3u);
    EXPECT_EQ(controls[0].control.name, "Popup action");
    // The popup sits at (900, 600) on the desk; read in window coordinates it would move by
    // the main window's origin.
    EXPECT_EQ(controls[0].control.x, 900);
    EXPECT_EQ(controls[0].control.y, 600);
    EXPECT_EQ(controls[1].control.name, "Unnamed frame button");
    EXPECT_EQ(find(controls, "Second frame button", "button"), nullptr);
    // Every record names the object whose children list held it.
    EXPECT_FALSE(controls[0].parent.path.empty());
    EXPECT_NE(controls[0].parent, controls[0].object);
}

TEST_F(GtkPeer, WindowsThatCannotBeWalkedGiveTheirTexts) {
    auto c = a11y::connect_accessibility_bus();
    ASSERT_TRUE(c.has_value());
    struct Case {
        const char* what;
        a11y::DesktopFacts facts;
        std::uint32_t window;
        std::string_view text;
    };
    auto own = a11y_test::desk_facts();
    own.own_pid = peer_->pid();  // the peer's windows count as this program's own
    auto no_pid = a11y_test::desk_facts();
    no_pid.window_pid = [](std::uint32_t) { return 0u; };
    no_pid.window_title = [](std::uint32_t) { return std::string("  "); };
    const Case cases[] = {
        {"a window of this process", own, peer_->window(), a11y::k_no_shared_controls},
        {"no pid and no title", no_pid, peer_->window(), a11y::k_no_shared_controls},
        {"a window that is gone", a11y_test::desk_facts(), 0x7ffffff0u, a11y::k_window_gone},
    };
    for (const auto& k : cases) {
        auto r = a11y::walk_window_controls(*c, k.facts, k.window);
        ASSERT_FALSE(r.has_value()) << k.what;
        EXPECT_EQ(r.error().message(), k.text) << k.what;
    }
}

TEST_F(GtkPeer, WithoutAPidTheWindowIsFoundByItsTitleWhereItLies) {
    auto c = a11y::connect_accessibility_bus();
    ASSERT_TRUE(c.has_value());
    auto facts = a11y_test::desk_facts();
    facts.window_pid = [](std::uint32_t) { return 0u; };
    auto found = a11y::resolve_window_targets(*c, facts, peer_->window());
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->size(), 1u);
    // The same title on a window elsewhere on the desk is not this window.
    facts.window_frame = [](std::uint32_t) { return a11y::DeskRect{1400, 900, 100, 50}; };
    auto elsewhere = a11y::resolve_window_targets(*c, facts, peer_->window());
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().message(), a11y::k_no_shared_controls);
}

TEST_F(GtkPeer, ControlsAtPoints) {
    auto c = a11y::connect_accessibility_bus();
    ASSERT_TRUE(c.has_value());
    auto controls = walk(a11y_test::desk_facts());
    const auto* apply = find(controls, "Apply", "button");
    const auto* label = find(controls, "Search", "text");
    const auto* check = find(controls, "Remember me", "checkbox");
    ASSERT_TRUE(apply && label && check);
    auto centre = [](const a11y::ListedControl& k) { return a11y::DeskPoint{k.x + k.width / 2, k.y + k.height / 2}; };

    auto [tx, rx] = brind::runtime::make_channel<a11y::PointAnswer>();
    a11y::PointRequest req{tx, {centre(*apply), centre(*label), centre(*check), {1590, 990}}, brind::runtime::make_cancel_token(),
                           a11y_test::desk_facts()};
    ASSERT_TRUE(a11y::start_point_worker(std::move(req)));
    tx.reset();
    auto got = rx.recv_for(std::chrono::seconds(30));
    ASSERT_EQ(got.status, brind::runtime::RecvStatus::value);
    ASSERT_TRUE(got.value->has_value()) << got.value->error().message();
    const auto& entries = **got.value;
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries[0].has_value());
    EXPECT_EQ(entries[0]->control, *apply);
    EXPECT_TRUE(entries[0]->clickable);
    ASSERT_TRUE(entries[1].has_value());
    EXPECT_EQ(entries[1]->control, *label);
    EXPECT_FALSE(entries[1]->clickable) << "a plain label with no clickable ancestor is given as it is";
    ASSERT_TRUE(entries[2].has_value());
    EXPECT_EQ(entries[2]->control, *check);
    EXPECT_TRUE(entries[2]->clickable);
    EXPECT_FALSE(entries[3].has_value()) << "the bare desk";
}

TEST(NoAccessibilityBus, ABusWithoutTheServiceGivesTheTextAndLeavesNothingOpen) {
    char dir[] = "/tmp/brind-nobus-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        std::FILE* f = std::fopen((std::string(dir) + "/bus.conf").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f,
                     "<busconfig><type>session</type><listen>unix:dir=%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                     "</busconfig>\n",
                     dir);
        std::fclose(f);
    }
    brind::process::SpawnOptions o;
    o.argv = {"dbus-daemon", "--nofork", "--config-file=" + std::string(dir) + "/bus.conf", "--print-address=1"};
    o.err = brind::process::SpawnOptions::Stdio::null;
    auto daemon = brind::process::spawn(std::move(o));
    ASSERT_TRUE(daemon.has_value());
    auto out = (*daemon)->take_stdout();
    std::string address;
    char ch;
    while (read(out.get(), &ch, 1) == 1 && ch != '\n') address += ch;
    ASSERT_FALSE(address.empty());

    // libdbus keeps a few descriptors of its own after its first connection; count after one.
    (void)a11y::connect_accessibility_bus_via(address);
    const auto before = a11y_test::open_descriptor_count();
    for (int i = 0; i < 3; ++i) {
        auto c = a11y::connect_accessibility_bus_via(address);
        ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().message(), a11y::k_no_accessibility_service);
    }
    EXPECT_EQ(a11y_test::open_descriptor_count(), before);
    brind::process::kill_process_group(**daemon);
    std::filesystem::remove_all(dir);
}

}  // namespace
