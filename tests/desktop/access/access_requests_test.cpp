// The desktop tools' accessibility requests with worker bodies swapped in (answering at once,
// late, never, or finding a control and then falling silent): what each request answers, when
// it gives up, which windows the scan table marks and for how long; the point request's probe
// ring and its snapping onto a small control beside the click.
#include "desktop/access/access_requests.hpp"

#include "a11y/desk.hpp"
#include "a11y/scan_table.hpp"
#include "desktop/tools/desktop_find.hpp"
#include "desktop/display/x11.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace access_requests_cases {

namespace a11y = brind::a11y;
namespace desktop = brind::desktop;
namespace runtime = brind::runtime;
using namespace std::chrono_literals;

// A stand-in worker body, run on a detached thread of its own like the real ones.
template <class Request, class Body>
std::function<bool(Request)> ar_worker(std::atomic<int>& starts, Body body) {
    return [&starts, body](Request request) {
        ++starts;
        auto held = std::make_shared<Request>(std::move(request));
        return runtime::spawn_thread("atspi-test", [held, body] { body(*held); });
    };
}

a11y::ListedControl ar_control(std::string name, std::string role, std::int32_t x = 10, std::int32_t y = 10,
                               std::int32_t w = 80, std::int32_t h = 24, bool enabled = true) {
    return a11y::ListedControl{std::move(name), std::move(role), "", x, y, w, h, enabled};
}

// Waits for the request's cancel flag (the starter gave up) and for the request to have
// answered, then tries its late answer.
template <class Request>
void ar_hang_until_cancelled(Request& r, std::atomic<int>& late_sent) {
    r.cancel->wait_for(20s);
    (void)brind::testing::eventually([&] { return r.reply.receiver_gone(); }, 20s);
    late_sent = r.reply.send(brind::fail(std::string("late"))) ? 1 : 0;
}

bool ar_marked(std::uint32_t window) {
    auto entry = a11y::window_scan_entry(window);
    return entry && entry->blocked_until.has_value();
}

class AccessRequestsRig : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = desktop::access_starters();
        desktop::access_starters().facts = [] { return a11y::DesktopFacts{}; };
        a11y::reset_window_scan_table_for_tests();
    }
    void TearDown() override { desktop::access_starters() = saved_; }

    desktop::AccessStarters saved_;
    std::atomic<int> starts_{0};
    std::atomic<int> late_sent_{-1};
};

class AccessRequests : public AccessRequestsRig {};
class AccessRequestsTimeouts : public AccessRequestsRig {};

TEST_F(AccessRequests, TheListKeepsTheControlsWorthListingInWalkOrder) {
    std::vector<a11y::ListedControl> walked;
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // Every fourth is a nameless label without an id, or a separator: not worth listing.
        if (i % 4 == 3) walked.push_back(ar_control("", i % 8 == 3 ? "text" : "separator"));
        else {
            walked.push_back(ar_control("Item " + std::to_string(i), "button"));
            expected.push_back("Item " + std::to_string(i));
        }
    }
    desktop::access_starters().list = ar_worker<a11y::ListRequest>(starts_, [walked](a11y::ListRequest& r) {
        std::this_thread::sleep_for(100ms);
        r.reply.send(walked);
    });
    auto listed = desktop::request_control_list(0x5101);
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    std::vector<std::string> names;
    for (const auto& c : *listed) names.push_back(c.name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(names.size(), 30u);
    EXPECT_FALSE(ar_marked(0x5101));
}

TEST_F(AccessRequests, WorkerFailuresAndTypingRepliesPassUnchanged) {
    desktop::access_starters().list = ar_worker<a11y::ListRequest>(
        starts_, [](a11y::ListRequest& r) { r.reply.send(brind::fail(std::string("that window is gone"))); });
    auto listed = desktop::request_control_list(0x5102);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), "that window is gone");

    std::string seen_name, seen_text;
    std::optional<std::string> seen_role = "unset";
    desktop::access_starters().type = ar_worker<a11y::TypeRequest>(starts_, [&](a11y::TypeRequest& r) {
        seen_name = r.wanted_name;
        seen_text = r.text;
        seen_role = r.wanted_role;
        r.reply.send(a11y::TypedControl{ar_control("Search", "edit"), false});
    });
    auto typed = desktop::request_type_into_control(0x5103, " Search ", std::nullopt, "hello");
    ASSERT_TRUE(typed.has_value()) << typed.error().message();
    EXPECT_EQ(typed->control.name, "Search");
    EXPECT_FALSE(typed->typed);
    // The agent's wording reaches the worker as given; no role stays no role.
    EXPECT_EQ(seen_name, " Search ");
    EXPECT_EQ(seen_text, "hello");
    EXPECT_EQ(seen_role, std::nullopt);
}

TEST_F(AccessRequests, AWorkerThatCannotStartAnswersAndReleasesTheWindow) {
    desktop::access_starters().list = [](a11y::ListRequest) { return false; };
    auto listed = desktop::request_control_list(0x5104);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), desktop::k_worker_start_failed_text);
    auto entry = a11y::window_scan_entry(0x5104);
    EXPECT_TRUE(!entry || (entry->active == 0 && !entry->blocked_until));
    // Released: the next request starts a worker.
    desktop::access_starters().list = ar_worker<a11y::ListRequest>(
        starts_, [](a11y::ListRequest& r) { r.reply.send(std::vector<a11y::ListedControl>{}); });
    EXPECT_TRUE(desktop::request_control_list(0x5104).has_value());
}

TEST_F(AccessRequests, ANotFoundInvokeAnswersAtOnceAndMarksNothing) {
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(starts_, [](a11y::InvokeRequest& r) {
        r.reply.send(brind::fail(std::string("no control named \"Nope\"")));
        r.found.reset();
        r.reply.reset();
        r.guard.release();
    });
    const auto asked = std::chrono::steady_clock::now();
    auto first = desktop::request_invoke_control(0x5105, "Nope", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), "no control named \"Nope\"");
    EXPECT_FALSE(ar_marked(0x5105));
    auto second = desktop::request_invoke_control(0x5105, "Nope", std::string("button"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "no control named \"Nope\"");
    EXPECT_EQ(starts_, 2);
}

TEST_F(AccessRequests, AFoundControlWithALateActionGivesThatAction) {
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(starts_, [](a11y::InvokeRequest& r) {
        std::this_thread::sleep_for(300ms);
        r.found.send(ar_control("Apply", "button"));
        std::this_thread::sleep_for(300ms);
        r.reply.send(a11y::InvokeAction{false, false, std::string("pressed")});
    });
    auto result = desktop::request_invoke_control(0x5106, "Apply", std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->control.name, "Apply");
    EXPECT_EQ(result->action.word, "pressed");
    EXPECT_FALSE(result->action.unconfirmed);
    EXPECT_FALSE(ar_marked(0x5106));
}

TEST_F(AccessRequests, AFoundControlWhoseActionFailsGivesTheFailure) {
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(starts_, [](a11y::InvokeRequest& r) {
        r.found.send(ar_control("Apply", "button"));
        r.reply.send(brind::fail(std::string("that control changed")));
    });
    auto result = desktop::request_invoke_control(0x5107, "Apply", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "that control changed");
}

TEST_F(AccessRequests, TheProbeRingHasSeventeenPointsInOrder) {
    const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {
        {100, 200}, {111, 200}, {89, 200},  {100, 211}, {100, 189}, {111, 211}, {111, 189}, {89, 211}, {89, 189},
        {122, 200}, {78, 200},  {100, 222}, {100, 178}, {122, 222}, {122, 178}, {78, 222},  {78, 178}};
    std::vector<std::pair<std::int32_t, std::int32_t>> got;
    for (const auto& p : desktop::control_probe_points(99.5, 200.4)) got.emplace_back(p.x, p.y);
    EXPECT_EQ(got, expected);

    // Halves round away from zero; a value that is not a number is 0; the range holds.
    const auto neg = desktop::control_probe_points(-0.5, std::nan(""));
    EXPECT_EQ(neg.front().x, -1);
    EXPECT_EQ(neg.front().y, 0);
    const auto huge = desktop::control_probe_points(1e12, -1e12);
    EXPECT_EQ(huge.front().x, INT32_MAX);
    EXPECT_EQ(huge.front().y, INT32_MIN);
    EXPECT_EQ(huge[1].x, INT32_MAX);  // +11 does not wrap
}

struct ArSnapCase {
    const char* what;
    std::vector<std::optional<a11y::PointHit>> entries;
    std::optional<std::string> control;
    double x, y;
    bool snapped;
};

std::optional<a11y::PointHit> ar_hit(a11y::ListedControl c, bool clickable) { return a11y::PointHit{std::move(c), clickable}; }

std::vector<std::optional<a11y::PointHit>> ar_entries(std::optional<a11y::PointHit> centre,
                                                      std::vector<std::pair<std::size_t, a11y::PointHit>> others) {
    std::vector<std::optional<a11y::PointHit>> out(17);
    out[0] = std::move(centre);
    for (auto& [i, hit] : others) out[i] = std::move(hit);
    return out;
}

TEST_F(AccessRequests, SnappingTable) {
    // The click is at (500, 300) throughout.
    const auto label = ar_hit(ar_control("Total", "label", 450, 290, 40, 20), false);
    const auto button_right = *ar_hit(ar_control("OK", "button", 515, 290, 60, 24), true);  // left edge 15 px away
    const std::vector<ArSnapCase> cases = {
        {"centre on a clickable button", ar_entries(ar_hit(ar_control("Go", "button", 480, 290, 40, 20), true), {}),
         "Go", 500, 300, false},
        {"centre on an edit field, a button beside it",
         ar_entries(ar_hit(ar_control("Field", "edit", 400, 290, 100, 20), false), {{1, button_right}}), "Field", 500,
         300, false},
        {"label at the centre, button 15 px right", ar_entries(label, {{1, button_right}}), "OK", 515 + 0.25 * 60, 300,
         true},
        {"button 30 px away", ar_entries(label, {{9, *ar_hit(ar_control("Far", "button", 530, 290, 60, 24), true)}}),
         "Total", 500, 300, false},
        {"button wider than 900 px",
         ar_entries(label, {{1, *ar_hit(ar_control("Wide", "button", 505, 290, 901, 24), true)}}), "Total", 500, 300,
         false},
        {"disabled button",
         ar_entries(label, {{1, *ar_hit(ar_control("Off", "button", 505, 290, 60, 24, false), true)}}), "Total", 500,
         300, false},
        {"nothing at the centre, nothing near", ar_entries(std::nullopt, {}), std::nullopt, 500, 300, false},
        {"nearest wins over the earlier probe",
         ar_entries(std::nullopt, {{1, *ar_hit(ar_control("Twenty", "button", 520, 295, 40, 10), true)},
                                   {3, *ar_hit(ar_control("Five", "button", 490, 305, 20, 10), true)}}),
         "Five", 500, 307.5, true},
        {"equal distances: the earlier probe",
         ar_entries(std::nullopt, {{1, *ar_hit(ar_control("Right", "button", 510, 280, 40, 40), true)},
                                   {2, *ar_hit(ar_control("Left", "button", 450, 280, 40, 40), true)}}),
         "Right", 520, 300, true},
        {"below the click, y moved into the middle half",
         ar_entries(label, {{3, *ar_hit(ar_control("Below", "button", 470, 310, 60, 40), true)}}), "Below", 500, 320,
         true},
    };
    for (const auto& c : cases) {
        const auto r = desktop::snap_to_probed_control(500, 300, c.entries);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(r.control ? std::optional<std::string>(r.control->name) : std::nullopt, c.control);
        EXPECT_DOUBLE_EQ(r.x, c.x);
        EXPECT_DOUBLE_EQ(r.y, c.y);
        EXPECT_EQ(r.snapped, c.snapped);
    }
}

TEST_F(AccessRequests, ThePointRequestAsksAllProbesOfOneWorkerAndSnaps) {
    std::vector<a11y::DeskPoint> asked;
    desktop::access_starters().point = ar_worker<a11y::PointRequest>(starts_, [&asked](a11y::PointRequest& r) {
        asked = r.points;
        std::vector<std::optional<a11y::PointHit>> entries(r.points.size());
        entries[1] = a11y::PointHit{ar_control("OK", "button", 515, 290, 60, 24), true};
        r.reply.send(entries);
    });
    const auto r = desktop::request_control_at_point(500, 300);
    EXPECT_EQ(starts_, 1);
    EXPECT_EQ(asked.size(), 17u);
    ASSERT_TRUE(r.control.has_value());
    EXPECT_EQ(r.control->name, "OK");
    EXPECT_TRUE(r.snapped);
    EXPECT_DOUBLE_EQ(r.x, 530);

    // A failure answer, and no thread, both give the point itself.
    desktop::access_starters().point = ar_worker<a11y::PointRequest>(
        starts_, [](a11y::PointRequest& r) { r.reply.send(brind::fail(std::string("no bus"))); });
    const auto failed = desktop::request_control_at_point(12.5, 7);
    EXPECT_FALSE(failed.control.has_value());
    EXPECT_DOUBLE_EQ(failed.x, 12.5);
    EXPECT_FALSE(failed.snapped);
    desktop::access_starters().point = [](a11y::PointRequest) { return false; };
    EXPECT_FALSE(desktop::request_control_at_point(1, 2).control.has_value());
}

TEST_F(AccessRequests, ASlowPointWorkerGivesThePointAndIsCancelled) {
    std::atomic<bool> cancelled{false};
    desktop::access_starters().point = ar_worker<a11y::PointRequest>(starts_, [&](a11y::PointRequest& r) {
        cancelled = r.cancel->wait_for(20s);
        (void)brind::testing::eventually([&] { return r.reply.receiver_gone(); }, 20s);
        late_sent_ = r.reply.send(std::vector<std::optional<a11y::PointHit>>(17)) ? 1 : 0;
    });
    const auto asked = std::chrono::steady_clock::now();
    const auto r = desktop::request_control_at_point(40, 50);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 650ms);
    EXPECT_LT(waited, 5s);
    EXPECT_FALSE(r.control.has_value());
    EXPECT_DOUBLE_EQ(r.x, 40);
    EXPECT_DOUBLE_EQ(r.y, 50);
    EXPECT_TRUE(brind::testing::eventually([&] { return late_sent_ >= 0; }, 20s));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(late_sent_, 0);  // the late answer found nobody listening
}

TEST_F(AccessRequestsTimeouts, AHungListTimesOutMarksTheWindowAndRefusesTheNextScan) {
    desktop::access_starters().list = ar_worker<a11y::ListRequest>(
        starts_, [this](a11y::ListRequest& r) { ar_hang_until_cancelled(r, late_sent_); });
    const auto asked = std::chrono::steady_clock::now();
    auto listed = desktop::request_control_list(0x5201);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 4900ms);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().message(), desktop::k_list_timeout_text);
    EXPECT_TRUE(ar_marked(0x5201));
    EXPECT_TRUE(brind::testing::eventually([&] { return late_sent_ >= 0; }, 20s));
    EXPECT_EQ(late_sent_, 0);

    // Every window request for it is refused at once, without a worker.
    const int before = starts_;
    desktop::access_starters().type = ar_worker<a11y::TypeRequest>(starts_, [](a11y::TypeRequest&) {});
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(starts_, [](a11y::InvokeRequest&) {});
    const auto again = std::chrono::steady_clock::now();
    auto list2 = desktop::request_control_list(0x5201);
    auto type2 = desktop::request_type_into_control(0x5201, "Search", std::nullopt, "x");
    auto invoke2 = desktop::request_invoke_control(0x5201, "OK", std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
    ASSERT_FALSE(list2.has_value() || type2.has_value() || invoke2.has_value());
    for (const auto* r : {&list2.error(), &type2.error(), &invoke2.error()})
        EXPECT_EQ(r->message(), a11y::k_window_scan_busy_text);
    EXPECT_EQ(starts_, before);
}

// The walk that finds the focused field only checks typing: a slow one is stopped and
// answers nothing, and the window is not marked for the tools that name its controls.
TEST_F(AccessRequestsTimeouts, ASlowFocusedFieldWalkIsStoppedWithoutAMark) {
    std::atomic<bool> cancelled{false};
    desktop::access_starters().field = ar_worker<a11y::FieldRequest>(starts_, [&](a11y::FieldRequest& r) {
        cancelled = r.cancel->wait_for(20s);
        r.reply.send(std::optional<a11y::FieldText>{});
    });
    auto field = desktop::request_field_text(0x5205, std::nullopt);
    ASSERT_TRUE(field.has_value()) << field.error().message();
    EXPECT_FALSE(field->has_value());
    EXPECT_FALSE(ar_marked(0x5205));
    EXPECT_TRUE(brind::testing::eventually([&] { return cancelled.load(); }, 20s));
}

TEST_F(AccessRequestsTimeouts, TheMarkLastsTenSeconds) {
    brind::testing::ScopedManualClock clock;
    desktop::access_starters().type = ar_worker<a11y::TypeRequest>(
        starts_, [this](a11y::TypeRequest& r) { ar_hang_until_cancelled(r, late_sent_); });
    auto typed = desktop::request_type_into_control(0x5202, "Search", std::nullopt, "x");
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(typed.error().message(), desktop::k_list_timeout_text);
    // The stuck worker ends; its window stays marked until ten seconds after the mark.
    ASSERT_TRUE(brind::testing::eventually(
        [] {
            auto entry = a11y::window_scan_entry(0x5202);
            return entry && entry->active == 0;
        },
        20s));
    desktop::access_starters().list = ar_worker<a11y::ListRequest>(
        starts_, [](a11y::ListRequest& r) { r.reply.send(std::vector<a11y::ListedControl>{}); });
    clock.advance(9'999ms);
    auto early = desktop::request_control_list(0x5202);
    ASSERT_FALSE(early.has_value());
    EXPECT_EQ(early.error().message(), a11y::k_window_scan_busy_text);
    clock.advance(2ms);
    auto later = desktop::request_control_list(0x5202);
    ASSERT_TRUE(later.has_value()) << later.error().message();
    EXPECT_TRUE(later->empty());
}

TEST_F(AccessRequestsTimeouts, AnInvokeFoundButSilentIsAssumedInvokedWithoutAMark) {
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(starts_, [](a11y::InvokeRequest& r) {
        r.found.send(ar_control("Apply", "button"));
        // Silent past the request: the outcome never comes.
        (void)r.cancel->wait_for(8s);
    });
    const auto asked = std::chrono::steady_clock::now();
    auto result = desktop::request_invoke_control(0x5203, "Apply", std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, 1400ms);
    EXPECT_LT(waited, 4s);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->control.name, "Apply");
    EXPECT_EQ(result->action.word, desktop::k_assumed_invoke_word);
    EXPECT_TRUE(result->action.unconfirmed);
    EXPECT_FALSE(result->action.nothing_done);
    EXPECT_FALSE(ar_marked(0x5203));
}

TEST_F(AccessRequestsTimeouts, AnInvokeThatNeverFindsTimesOutAndMarks) {
    desktop::access_starters().invoke = ar_worker<a11y::InvokeRequest>(
        starts_, [this](a11y::InvokeRequest& r) { ar_hang_until_cancelled(r, late_sent_); });
    auto result = desktop::request_invoke_control(0x5204, "Apply", std::nullopt);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), desktop::k_invoke_timeout_text);
    EXPECT_TRUE(ar_marked(0x5204));
    EXPECT_TRUE(brind::testing::eventually([&] { return late_sent_ >= 0; }, 20s));
    EXPECT_EQ(late_sent_, 0);
}

// The real workers on the real accessibility bus, against a GTK window of its own.
class AccessRequestsRealBus : public ::testing::Test {
protected:
    static constexpr const char* k_title = "Access requests peer";
    static void SetUpTestSuite() {
        if (!a11y_test::desk().failure.empty()) return;
        peer_ = a11y_test::start_listed_window(k_title, {}, failure_).release();
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        A11Y_NEED_DESK();
        ASSERT_TRUE(peer_ && failure_.empty()) << failure_;
        // The desk named its display after this process's first connection may have been tried.
        brind::desktop::detail::reset_x11_connection_for_tests();
        a11y::reset_window_scan_table_for_tests();
        brind::tools::computer_use_active = true;
    }
    void TearDown() override { brind::tools::computer_use_active = false; }

    static inline a11y_test::Peer* peer_ = nullptr;
    static inline std::string failure_;
};

TEST_F(AccessRequestsRealBus, AButtonIsInvokedByName) {
    auto result = desktop::request_invoke_control(peer_->window(), "Apply", std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->control.name, "Apply");
    EXPECT_EQ(result->control.role, "button");
    EXPECT_TRUE(peer_->wait_line(R"("event":"clicked","widget":"apply")"));
    EXPECT_FALSE(ar_marked(peer_->window()));
}

TEST_F(AccessRequestsRealBus, TextIsTypedIntoTheEntryByName) {
    auto typed = desktop::request_type_into_control(peer_->window(), "Search", std::nullopt, "lantern");
    ASSERT_TRUE(typed.has_value()) << typed.error().message();
    EXPECT_EQ(typed->control.role, "edit");
    EXPECT_TRUE(typed->typed);
    EXPECT_TRUE(peer_->wait_line(R"("event":"text","widget":"search-entry","text":"lantern")"));
}

TEST_F(AccessRequestsRealBus, ThePointOnAButtonNamesIt) {
    auto listed = desktop::request_control_list(peer_->window());
    ASSERT_TRUE(listed.has_value()) << listed.error().message();
    const a11y::ListedControl* apply = nullptr;
    for (const auto& c : *listed)
        if (c.name == "Apply") apply = &c;
    ASSERT_NE(apply, nullptr);
    const double x = apply->x + apply->width / 2.0, y = apply->y + apply->height / 2.0;
    // The request gives up after 0.7 s, which a loaded machine may need more than once.
    desktop::PointResult at;
    (void)brind::testing::eventually(
        [&] {
            at = desktop::request_control_at_point(x, y);
            return at.control.has_value();
        },
        20s);
    ASSERT_TRUE(at.control.has_value());
    EXPECT_EQ(at.control->name, "Apply");
    EXPECT_FALSE(at.snapped);
    EXPECT_DOUBLE_EQ(at.x, x);
}

TEST_F(AccessRequestsRealBus, DesktopFindFiltersTheWindowsControls) {
    auto out = desktop::desktop_find(desktop::DesktopEnv{}, brind::tools::ToolContext{},
                                     {{"window", k_title}, {"role", "Button"}});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ((*out)["window"], k_title);
    const std::string lines = (*out)["controls"].dump();
    EXPECT_NE(lines.find(R"(button \"Apply\")"), std::string::npos) << lines;
    EXPECT_NE(lines.find(R"(button \"Delete\" [disabled])"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("menuitem"), std::string::npos) << lines;
    EXPECT_EQ((*out)["count"].get<std::size_t>(), (*out)["controls"].size());
}

}  // namespace access_requests_cases
