// The desktop tools that name a control instead of a point, with the real accessibility
// workers: a GTK button clicked by its name, a field typed into by its name, and a sequence
// of named clicks on one window walked once. They run on the accessibility tests' desk (a
// private session bus whose accessibility service starts on demand).
#include "a11y/desk.hpp"
#include "desktop/tools_fixture.hpp"
#include "desktop/x_fixture.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using NamedJson = nlohmann::json;
constexpr const char* k_named_title = "Named tools";

class DesktopNamedTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        use_ = new brind::testing::UseDisplay(a11y_test::desk().display);
        watch_ = new brind::testing::EscapeWatchThread(a11y_test::desk().display);
        peer_ = a11y_test::Peer::start({a11y_test::a11y_window_path(), "--title", k_named_title, "--tree"}, failure_).release();
        if (peer_ && !a11y_test::wait_for_application(peer_->pid(), k_named_title))
            failure_ = "the window never showed on the accessibility bus";
        data_ = new brind::testing::TempDir("brind-desktop-named");
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete data_;
        // The desk outlives the process, so the watch is left to it.
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_) << failure_;
        ASSERT_TRUE(failure_.empty()) << failure_;
        ASSERT_TRUE(brind::testing::EscapeWatchThread::watching());
        harness_ = std::make_unique<brind::testing::DesktopToolsHarness>(data_->path());
    }

    inline static brind::testing::UseDisplay* use_ = nullptr;
    inline static brind::testing::EscapeWatchThread* watch_ = nullptr;
    inline static a11y_test::Peer* peer_ = nullptr;
    inline static brind::testing::TempDir* data_ = nullptr;
    inline static std::string failure_;
    std::unique_ptr<brind::testing::DesktopToolsHarness> harness_;
};

TEST_F(DesktopNamedTools, AButtonIsClickedByItsName) {
    const NamedJson clicked = harness_->call("desktop_click", {{"element", "Apply"}, {"window", k_named_title}});
    ASSERT_FALSE(clicked.contains("error")) << clicked.dump();
    EXPECT_NE(clicked.value("did", "").find("\"Apply\" in \"Named tools\""), std::string::npos) << clicked.dump();
    EXPECT_EQ(clicked["control"]["name"], "Apply");
    EXPECT_TRUE(peer_->wait_line("\"widget\":\"apply\""));
}

TEST_F(DesktopNamedTools, AFieldIsTypedIntoByItsName) {
    const NamedJson typed =
        harness_->call("desktop_type", {{"element", "Search"}, {"role", "edit"}, {"text", "tulips"}, {"window", k_named_title}});
    ASSERT_FALSE(typed.contains("error")) << typed.dump();
    EXPECT_EQ(typed.value("typed", ""), "tulips");
    EXPECT_TRUE(peer_->wait_line("\"text\":\"tulips\""));
}

// A tree view's rows are table cells that offer "expand or contract": a click by name selects
// the row (folding it is not a click).
TEST_F(DesktopNamedTools, ARowOfATreeViewIsSelectedByItsName) {
    const NamedJson clicked = harness_->call("desktop_click", {{"element", "Clipboard"}, {"window", k_named_title}});
    ASSERT_FALSE(clicked.contains("error")) << clicked.dump();
    EXPECT_TRUE(peer_->wait_line(R"("event":"row","name":"Clipboard")")) << clicked.dump();
    EXPECT_EQ(clicked.value("did", "").find("collapsed"), std::string::npos) << clicked.dump();
    EXPECT_EQ(clicked.value("did", "").find("expanded"), std::string::npos) << clicked.dump();
}

// Only fields take typing: the menu named "Replace" is not typed into, and the answer names
// the field that has no name, as desktop_find lists it.
TEST_F(DesktopNamedTools, TypingByNameNeverGoesIntoAMenu) {
    const NamedJson typed =
        harness_->call("desktop_type", {{"element", "Replace"}, {"text", "tulips"}, {"window", k_named_title}});
    ASSERT_TRUE(typed.contains("error")) << typed.dump();
    const std::string error = typed["error"];
    EXPECT_TRUE(error.starts_with("no field named \"Replace\" in that window")) << error;
    EXPECT_NE(error.find("Its fields without a name: "), std::string::npos) << error;
    EXPECT_FALSE(peer_->wait_line("\"text\":\"tulips\"", std::chrono::milliseconds(500)));
}

// The window's editable fields with no name, tallest first (the text view above the entries),
// given the keyboard focus through the bus as a click would; and a field's text read back.
struct FocusedField {
    brind::a11y::AtspiConnection connection;
    brind::a11y::AccessibleRef object;
    std::string text() const {
        auto reply = connection.call(object.bus_name, object.path, "org.a11y.atspi.Text", "GetText",
                                     [](brind::dbus::Writer& w) { w.int32(0).int32(-1); });
        if (!reply) return "(unread)";
        brind::dbus::Reader r(*reply);
        return r.string().value_or("(unread)");
    }
};

std::optional<FocusedField> focus_unnamed_field(std::uint32_t window, bool tallest) {
    auto c = brind::a11y::connect_accessibility_bus();
    if (!c) return std::nullopt;
    auto controls = brind::a11y::walk_window_controls(*c, a11y_test::desk_facts(), window);
    if (!controls) return std::nullopt;
    std::vector<brind::a11y::UiControl> fields;
    for (const auto& e : *controls)
        if (e.control.role == "edit" && e.control.name.empty()) fields.push_back(e);
    if (fields.empty()) return std::nullopt;
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.control.height > b.control.height; });
    const brind::a11y::UiControl chosen = tallest ? fields.front() : fields.back();
    (void)c->call(chosen.object.bus_name, chosen.object.path, "org.a11y.atspi.Component", "GrabFocus");
    return FocusedField{std::move(*c), chosen.object};
}

// Long non-ASCII typing into a real GTK text view arrives whole, is read back and reported
// so, and the next desktop call goes through.
TEST_F(DesktopNamedTools, LongTypingIntoATextViewArrivesWholeAndIsCheckedInTheField) {
    ASSERT_FALSE(harness_->call("desktop_focus", {{"window", k_named_title}}).contains("error"));
    auto field = focus_unnamed_field(peer_->window(), true);
    ASSERT_TRUE(field);
    std::string text;
    while (brind::text::char_count(text) < 2500) text += "\u20ac\u00e5 \u00dcn\u00ef ";
    text = std::string(brind::text::take_chars(text, 2500));
    const NamedJson typed = harness_->call("desktop_type", {{"text", text}});
    ASSERT_FALSE(typed.contains("error")) << typed.dump();
    EXPECT_EQ(typed.value("did", ""), "typed 2500 characters");
    EXPECT_EQ(typed.value("arrived", 0), 2500) << typed.dump();
    EXPECT_EQ(typed.value("inPlace", 0), 2500) << typed.dump();
    EXPECT_NE(field->text().find(text), std::string::npos);
    const NamedJson next = harness_->call("desktop_find", {{"window", k_named_title}});
    EXPECT_FALSE(next.contains("error")) << next.dump();
}

// Keys that do not all reach the field (a tab moves the focus out of an entry) are reported
// as what the field got, never as all typed.
TEST_F(DesktopNamedTools, TypingThatTheFieldDoesNotWhollyGetIsReportedAsWhatArrived) {
    ASSERT_FALSE(harness_->call("desktop_focus", {{"window", k_named_title}}).contains("error"));
    auto field = focus_unnamed_field(peer_->window(), false);
    ASSERT_TRUE(field);
    const NamedJson typed = harness_->call("desktop_type", {{"text", "a\u00e9\t"}});
    ASSERT_FALSE(typed.contains("error")) << typed.dump();
    EXPECT_EQ(field->text(), "a\u00e9");
    EXPECT_TRUE(typed.value("did", "").starts_with("sent 3 characters, but the field gained 2, 2 of them")) << typed.dump();
    EXPECT_EQ(typed.value("arrived", -1), 2);
}

TEST_F(DesktopNamedTools, NamedClicksOnOneWindowRunAsOneGroup) {
    const NamedJson ran = harness_->call(
        "desktop_sequence",
        {{"window", k_named_title},
         {"steps", {{{"action", "click"}, {"element", "Apply"}}, {{"action", "click"}, {"element", "Remember me"}}}}});
    ASSERT_FALSE(ran.contains("error")) << ran.dump();
    EXPECT_EQ(ran.value("did", ""), "ran 2 step(s)");
    EXPECT_TRUE(peer_->wait_line("\"widget\":\"apply\""));
    EXPECT_TRUE(peer_->wait_line("\"widget\":\"remember\""));
}

}  // namespace

namespace {

TEST_F(DesktopNamedTools, AGroupStopsAtAControlTheWindowDoesNotHave) {
    const NamedJson failed = harness_->call(
        "desktop_sequence",
        {{"window", k_named_title},
         {"steps", {{{"action", "click"}, {"element", "Apply"}}, {{"action", "click"}, {"element", "No such button"}}}}});
    const std::string error = failed.value("error", "");
    EXPECT_TRUE(error.starts_with("step 2 (click) failed after 1 completed step(s): no control named")) << failed.dump();
    // The first click was made before the group stopped.
    EXPECT_TRUE(peer_->wait_line("\"widget\":\"apply\""));
}

}  // namespace
