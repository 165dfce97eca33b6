// The keys that name a desktop action for the loop guards, their 32-pixel snapping, and the
// per-task counter of recent sightings.
#include "desktop/dispatch/desktop_dispatch.hpp"
#include "desktop/tools/desktop_tools.hpp"
#include "desktop/dispatch/repeat_keys.hpp"

#include <gtest/gtest.h>

namespace {

namespace rk = brind::desktop;
using Json = nlohmann::json;
using rk_seconds = std::chrono::seconds;

std::optional<std::string> rk_snapped_key(std::string_view tool, Json args) {
    rk::snap_action_coordinates(args);
    return rk::repeat_action_key(tool, args);
}

TEST(RepeatKeys, KeysLeaveOutThePictureAndSequenceNoise) {
    EXPECT_EQ(rk::repeat_action_key("desktop_click", {{"x", 100}, {"y", 200}}),
              rk::repeat_action_key("desktop_click", {{"x", 100}, {"y", 200}, {"screenshot", true}}));
    // Compact JSON with sorted keys.
    EXPECT_EQ(rk::repeat_action_key("desktop_click", {{"y", 200}, {"x", 100}}),
              std::optional<std::string>(R"(desktop_click {"x":100,"y":200})"));
    EXPECT_EQ(rk::repeat_action_key("desktop_move", {{"x", 1}}), std::nullopt);
    EXPECT_EQ(rk::repeat_action_key("desktop_keys", {{"keys", "ctrl+z"}}), std::nullopt);
    EXPECT_EQ(rk::repeat_action_key("desktop_click", Json::array({1, 2})), std::nullopt);

    const Json quiet = {{"steps", {{{"action", "wait"}, {"ms", 100}}, {{"action", " focus "}, {"window", "a"}}, {{"action", "wait"}}}}};
    EXPECT_EQ(rk::repeat_action_key("desktop_sequence", quiet), std::nullopt);
    EXPECT_EQ(rk::repeat_action_key("desktop_sequence", {{"window", "x"}}), std::nullopt);
    const Json steps = {{"action", "wait"}}, click = {{"action", "click"}, {"x", 1}, {"y", 2}};
    const Json one = {{"steps", {steps, click, 5}}, {"window", "gimp"}, {"screen", "1"}};
    const Json two = {{"steps", {click, 5}}, {"window", "paint"}};
    EXPECT_EQ(rk::repeat_action_key("desktop_sequence", one), rk::repeat_action_key("desktop_sequence", two));
    EXPECT_EQ(rk::repeat_action_key("desktop_sequence", one),
              std::optional<std::string>(R"(desktop_sequence {"steps":[{"action":"click","x":1,"y":2},5]})"));
}

TEST(RepeatKeys, CoordinatesSnapToTheGridAtAnyDepth) {
    EXPECT_EQ(rk_snapped_key("desktop_click", {{"x", 100}}), rk_snapped_key("desktop_click", {{"x", 110}}));
    EXPECT_NE(rk_snapped_key("desktop_click", {{"x", 100}}), rk_snapped_key("desktop_click", {{"x", 120}}));
    struct Case {
        Json in, out;
    };
    const Case cases[] = {
        {{{"x", 100}, {"y", 16}, {"z", 100}}, {{"x", 96}, {"y", 32}, {"z", 100}}},
        {{{"x", -16}, {"toY", -48.0}, {"fromX", 15.9}}, {{"x", -32}, {"toY", -64}, {"fromX", 0}}},
        {{{"x", "100"}, {"y", nullptr}}, {{"x", "100"}, {"y", nullptr}}},
        {{{"points", {{33, 47}, {1, 2, 3}, {{"x", 65}}}}}, {{"points", {{32, 32}, {1, 2, 3}, {{"x", 64}}}}}},
        {{{"steps", {{{"action", "drag"}, {"fromX", 49}, {"toX", 1e300}}}}},
         {{"steps", {{{"action", "drag"}, {"fromX", 64}, {"toX", std::numeric_limits<std::int64_t>::max() / 32 * 32}}}}}},
    };
    for (const Case& c : cases) {
        Json v = c.in;
        rk::snap_action_coordinates(v);
        EXPECT_EQ(v, c.out) << c.in.dump();
        EXPECT_EQ(v.dump(), c.out.dump()) << "snapped numbers are integers: " << c.in.dump();
    }
}

TEST(RepeatKeys, TheCounterFiresWithinItsWindowAndForgetsOtherTasks) {
    rk::RepeatTable table;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto note = [&](std::uint64_t task, const char* key, rk_seconds at) {
        return rk::note_repeat(table, task, key, t0 + at, rk_seconds(600), 3);
    };
    EXPECT_FALSE(note(1, "a", rk_seconds(0)));
    EXPECT_FALSE(note(1, "b", rk_seconds(1)));
    EXPECT_FALSE(note(1, "a", rk_seconds(2)));
    EXPECT_TRUE(note(1, "a", rk_seconds(599)));
    // 600 s after the first two sightings they have aged out: only the one at 599 s is left.
    EXPECT_FALSE(note(1, "a", rk_seconds(602)));
    EXPECT_TRUE(note(1, "a", rk_seconds(603)));
    // Another task starts from nothing.
    EXPECT_FALSE(note(2, "a", rk_seconds(604)));
    EXPECT_FALSE(note(2, "a", rk_seconds(605)));
    EXPECT_TRUE(note(2, "a", rk_seconds(606)));
    EXPECT_EQ(table.task, 2u);
}

}  // namespace

namespace {

// The warning decoration on results of every shape, without a desk.
TEST(RepeatKeys, WarningsHeadAResultWithOrWithoutDid) {
    brind::desktop::detail::reset_loop_guards_for_tests();
    const Json args = {{"x", 5}, {"y", 5}};
    Json quiet = Json::object();
    for (int i = 0; i < 2; ++i) {
        Json r = Json::object();
        brind::desktop::apply_loop_guards(3, "desktop_click", args, r);
        EXPECT_EQ(r, quiet);
    }
    Json bare = Json::object();
    brind::desktop::apply_loop_guards(3, "desktop_click", args, bare);
    const std::string w1(brind::desktop::k_same_action_warning);
    EXPECT_EQ(bare["did"], "[WARNING] " + w1.substr(0, 140));
    EXPECT_EQ(bare["warning"], w1);
    // A did that is not a text is replaced too; the undo streak joins on its own line.
    brind::desktop::undo_streak_flag = true;
    Json odd = {{"did", 5}};
    brind::desktop::apply_loop_guards(3, "desktop_click", args, odd);
    EXPECT_EQ(odd["warning"], w1 + "\n" + std::string(brind::desktop::k_undo_streak_warning) + "\n" +
                                  brind::desktop::escalation_text(2));
    EXPECT_EQ(odd["did"], "[WARNING] " + w1.substr(0, 140));
    EXPECT_FALSE(brind::desktop::undo_streak_flag.load());
    // A new task counts from nothing, the escalation too.
    Json fresh = {{"did", "ok"}};
    brind::desktop::undo_streak_flag = true;
    brind::desktop::apply_loop_guards(4, "desktop_keys", {{"keys", "ctrl+z"}}, fresh);
    EXPECT_EQ(fresh["did"], "[WARNING] " + std::string(brind::desktop::k_undo_streak_warning).substr(0, 140) + " | ok");
    EXPECT_EQ(fresh["warning"], brind::desktop::k_undo_streak_warning);
    brind::desktop::detail::reset_loop_guards_for_tests();
}

}  // namespace
