// The device views: the menu's list, and the three emulation calls a switch sends, from the
// checks on the interface's size to the user agent made from the page's own.
#include "pane/commands/device_views.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

#include <gtest/gtest.h>

namespace brind::testing {
namespace {

using nlohmann::json;

TEST(DeviceViews, ListInTableOrder) {
    const json list = pane::device_list();
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0], (json{{"id", "desktop"}, {"label", "Desktop"}, {"width", 0}, {"height", 0}, {"mobile", false},
                             {"platform", "desktop"}}));
    EXPECT_EQ(list[4], (json{{"id", "ipad"}, {"label", "iPad mini"}, {"width", 768}, {"height", 1024}, {"mobile", true},
                             {"platform", "ios"}}));
    EXPECT_EQ(list[8]["platform"], "android");
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i]["mobile"], true) << i;
    // browser_open's device choices are the same ids, in the same order.
    auto ids = tools::device_preset_ids();
    ASSERT_EQ(ids.size(), list.size());
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list[i]["id"], ids[i]);
}

TEST(DeviceViews, ChecksBeforeThePane) {
    const std::pair<std::tuple<std::string, double, double>, std::string> refusals[] = {
        {{"iPhone 16", 390, 844}, "unknown device view: iPhone 16"},
        {{" nope ", 390, 844}, "unknown device view:  nope "},
        {{"pixel", 0, 844}, "the device view has no room"},
        {{"pixel", 390, -1}, "the device view has no room"},
        {{"pixel", std::numeric_limits<double>::infinity(), 10}, "the device view has no room"},
        {{"pixel", std::nan(""), 10}, "the device view has no room"},
    };
    for (const auto& [args, text] : refusals) {
        auto [device, w, h] = args;
        auto r = pane::device_view_calls(device, w, h, {});
        ASSERT_FALSE(r) << device;
        EXPECT_EQ(r.error().message(), text);
        // A closed pane hears the same refusal.
        auto closed = pane::switch_device_view(pane::PaneEnv{}, device, w, h);
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), text);
    }
    // Known and roomy while there is no pane: nothing is sent and nothing fails.
    EXPECT_TRUE(pane::switch_device_view(pane::PaneEnv{}, "pixel", 390, 844));
    EXPECT_TRUE(pane::switch_device_view(pane::PaneEnv{}, "desktop", 0, 0));
}

TEST(DeviceViews, CallsOfASwitch) {
    auto desktop = pane::device_view_calls("desktop", 0, 0, {});
    ASSERT_TRUE(desktop);
    ASSERT_EQ(desktop->size(), 3u);
    EXPECT_EQ((*desktop)[0].method, "Emulation.clearDeviceMetricsOverride");
    EXPECT_EQ((*desktop)[1].params, (json{{"userAgent", ""}, {"platform", ""}}));
    EXPECT_EQ((*desktop)[2].params, (json{{"enabled", false}}));

    struct Case {
        std::string device;
        double w, h;
        pane::PageProbe probe;
        json metrics;
        std::string ua;
        std::string platform;
    };
    const std::string ios_phone =
        "Mozilla/5.0 (iPhone; CPU iPhone OS 18_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
        "Version/18.5 Mobile/15E148 Safari/604.1";
    const std::string ios_tablet =
        "Mozilla/5.0 (iPad; CPU OS 18_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.5 "
        "Mobile/15E148 Safari/604.1";
    auto android = [](const std::string& version, bool phone) {
        return "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + version +
               (phone ? " Mobile" : "") + " Safari/537.36";
    };
    auto metrics = [](int w, int h, double scale) {
        return json{{"width", w}, {"height", h}, {"deviceScaleFactor", scale}, {"mobile", true}};
    };
    const std::string chrome_ua = "Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/131.0.6778.85 Safari/537.36";
    const Case cases[] = {
        {"  IPhone-SE ", 375, 667, {}, metrics(375, 667, 1), ios_phone, "iPhone"},
        {"ipad", 768, 1024, {"", 2}, metrics(768, 1024, 2), ios_tablet, "iPad"},
        {"pixel", 30, 10000.4, {"", 3}, metrics(64, 8000, 3), android("124.0.0.0", true), "Android"},
        {"pixel", 390.5, 844.5, {"", 0.25}, metrics(391, 845, 1), android("124.0.0.0", true), "Android"},
        {"galaxy-s24", 360, 780, {chrome_ua, 9}, metrics(360, 780, 1), android("131.0.6778.85", true), "Android"},
        {"galaxy-tab", 800, 1280, {chrome_ua, 0.5}, metrics(800, 1280, 0.5), android("131.0.6778.85", false), "Android"},
        {"galaxy-a", 384, 832, {"Chrome/;x", 8}, metrics(384, 832, 8), android("124.0.0.0", true), "Android"},
    };
    for (const auto& c : cases) {
        auto calls = pane::device_view_calls(c.device, c.w, c.h, c.probe);
        ASSERT_TRUE(calls) << c.device;
        ASSERT_EQ(calls->size(), 3u);
        EXPECT_EQ((*calls)[0].method, "Emulation.setDeviceMetricsOverride");
        EXPECT_EQ((*calls)[0].params, c.metrics) << c.device;
        EXPECT_EQ((*calls)[1].params, (json{{"userAgent", c.ua}, {"platform", c.platform}})) << c.device;
        EXPECT_EQ((*calls)[2].params, (json{{"enabled", true}, {"maxTouchPoints", 5}}));
    }

    const std::pair<std::string, std::string> versions[] = {
        {"a Chrome/120.0.1 b", "120.0.1"},
        {"Chrome/1.2Chrome/3.4", "1.2"},
        {"no marker", "124.0.0.0"},
        {"Chrome/ 5", "124.0.0.0"},
    };
    for (const auto& [ua, want] : versions) EXPECT_EQ(pane::chrome_version(ua), want) << ua;

    // What the probe gives: a failed probe or odd fields keep the defaults.
    EXPECT_EQ(pane::probe_of(fail("late")).dpr, 1);
    auto odd = pane::probe_of(json{{"ua", 5}, {"dpr", "2"}});
    EXPECT_EQ(odd.ua, "");
    EXPECT_EQ(odd.dpr, 1);
    auto whole = pane::probe_of(json{{"ua", "x"}, {"dpr", 2}});
    EXPECT_EQ(whole.ua, "x");
    EXPECT_EQ(whole.dpr, 2);
}

}  // namespace
}  // namespace brind::testing
