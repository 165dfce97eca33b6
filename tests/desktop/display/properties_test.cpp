// The property readers and the frame arithmetic against properties a test writes raw.

#include "desktop/display/window_list.hpp"
#include "desktop/display/x11.hpp"
#include "desktop/x_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using brind::testing::RawX;
using brind::testing::UseDisplay;
using brind::testing::XServer;
namespace desktop = brind::desktop;

class X11Properties : public brind::testing::OnSharedXServer<X11Properties> {
public:
    static std::vector<std::string> window_manager() { return {}; }

protected:
    UseDisplay use_{server_->display()};
    RawX raw_{server_->display()};
};

TEST_F(X11Properties, TitlesOfOtherFormatsReadEmpty) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window();
    const std::uint16_t wide[] = {'a', 'b', 'c'};
    raw_.set(w, "_NET_WM_NAME", raw_.atom("UTF8_STRING"), 16, wide, 3);
    EXPECT_EQ(desktop::x11_get_string_property(x, w, "_NET_WM_NAME"), "");
    raw_.set_u32s(w, "_NET_WM_NAME", {0x61, 0x62});
    EXPECT_EQ(desktop::x11_get_string_property(x, w, "_NET_WM_NAME"), "");
    raw_.set_text(w, "_NET_WM_NAME", "  Report \xff draft\t\n");
    EXPECT_EQ(desktop::x11_get_string_property(x, w, "_NET_WM_NAME"), "Report \xEF\xBF\xBD draft");
    EXPECT_EQ(desktop::x11_get_string_property(x, w, "NO_SUCH_PROPERTY_HERE"), "");
}

TEST_F(X11Properties, LongTitlesAreCutAt4096BytesWithTheCutCharacterReplaced) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window();
    // 4095 bytes of 'a', then "é" (two bytes) across the edge, then more.
    std::string title(4095, 'a');
    title += "\xC3\xA9";
    title += std::string(5000 - title.size(), 'b');
    raw_.set_text(w, "_NET_WM_NAME", title);
    const std::string read = desktop::x11_get_string_property(x, w, "_NET_WM_NAME");
    EXPECT_EQ(read, std::string(4095, 'a') + "\xEF\xBF\xBD");
}

TEST_F(X11Properties, ListsStopAt64Values) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window();
    std::vector<std::uint32_t> values(100);
    for (std::uint32_t i = 0; i < 100; ++i) values[i] = i + 1;
    raw_.set_u32s(w, "_NET_WM_STATE", values, XCB_ATOM_ATOM);
    const auto read = desktop::x11_get_property_u32s(x, w, "_NET_WM_STATE");
    ASSERT_EQ(read.size(), 64u);
    EXPECT_EQ(read.front(), 1u);
    EXPECT_EQ(read.back(), 64u);
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    raw_.set(w, "_NET_WM_STATE", XCB_ATOM_CARDINAL, 8, bytes, 4);
    EXPECT_TRUE(desktop::x11_get_property_u32s(x, w, "_NET_WM_STATE").empty());
}

TEST_F(X11Properties, FrameExtentsCountOnlyWithAllFour) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window(30, 40, 200, 100);
    raw_.set_u32s(w, "_NET_FRAME_EXTENTS", {5, 5, 20});
    auto frame = desktop::window_frame_rect(x, w);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (desktop::FrameRect{30, 40, 200, 100}));
    raw_.set_u32s(w, "_NET_FRAME_EXTENTS", {4, 6, 20, 2});
    frame = desktop::window_frame_rect(x, w);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (desktop::FrameRect{26, 20, 210, 122}));
}

TEST_F(X11Properties, HostileFrameExtentsStayInRange) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window(30, 40, 200, 100);
    raw_.set_u32s(w, "_NET_FRAME_EXTENTS", {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
    const auto frame = desktop::window_frame_rect(x, w);
    ASSERT_TRUE(frame);
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(*frame, (desktop::FrameRect{lo, lo, hi, hi}));
    raw_.set_u32s(w, "_NET_FRAME_EXTENTS", {0x7FFFFFFF, 0x7FFFFFFF, 0, 0});
    EXPECT_EQ(desktop::window_frame_rect(x, w)->width, hi);
}

TEST_F(X11Properties, AGoneWindowHasNoFrame) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t w = raw_.create_window();
    xcb_destroy_window(raw_.get(), w);
    raw_.sync();
    EXPECT_FALSE(desktop::window_frame_rect(x, w));
    EXPECT_FALSE(desktop::read_x11_window(x, w, std::nullopt));
}

TEST_F(X11Properties, AtomsAreInternedOnceAndKept) {
    const auto& x = brind::testing::shared_x();
    const std::uint32_t atom = desktop::x11_atom(x, "BRIND_TEST_ATOM");
    EXPECT_NE(atom, 0u);
    EXPECT_EQ(atom, raw_.atom("BRIND_TEST_ATOM"));
    EXPECT_EQ(desktop::x11_atom(x, "BRIND_TEST_ATOM"), atom);
    std::lock_guard lock(x.atoms_mutex);
    EXPECT_EQ(x.atoms.count("BRIND_TEST_ATOM"), 1u);
}

}  // namespace
