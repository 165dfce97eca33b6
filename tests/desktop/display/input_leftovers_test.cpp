// What a killed process held on the X server, let go of at the next start: the journal
// text of the held input, and a real holder killed at each of its journal writes (and while
// its drag holds the button) on an X server of the test's own, then the start-up sweep.
#include "desktop/display/input_leftovers.hpp"

#include "desktop/x_fixture.hpp"
#include "fixtures/kill_points.hpp"
#include "platform/temp_files.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::testing;

namespace {

const std::string k_input_holder = std::string(BRIND_BINARY_DIR) + "/tests/programs/input_holder";

std::vector<std::uint32_t> keyboard_map(RawX& x) {
    const xcb_setup_t* setup = xcb_get_setup(x.get());
    auto* reply = xcb_get_keyboard_mapping_reply(
        x.get(), xcb_get_keyboard_mapping(x.get(), setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    std::vector<std::uint32_t> out;
    if (reply) {
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    }
    std::free(reply);
    return out;
}

std::vector<int> keys_held(RawX& x) {
    auto* reply = xcb_query_keymap_reply(x.get(), xcb_query_keymap(x.get()), nullptr);
    std::vector<int> out;
    for (int k = 0; reply && k < 256; ++k)
        if (reply->keys[k / 8] >> (k % 8) & 1) out.push_back(k);
    std::free(reply);
    return out;
}

unsigned buttons_held(RawX& x) {
    auto* reply = xcb_query_pointer_reply(x.get(), xcb_query_pointer(x.get(), x.root()), nullptr);
    const unsigned mask = reply ? reply->mask & 0x1f00 : 0xffff;
    std::free(reply);
    return mask;
}

}  // namespace

TEST(HeldInputText, ReadsBackWhatWasWrittenAndNothingElse) {
    const desktop::HeldXInput full{.display = ":12;x=y", .keys = {50, 38}, .buttons = {1}, .bound = {{229, 0x10020AC, 2}, {230, 0xFC, 7}}};
    const std::string text = desktop::held_input_text(full);
    EXPECT_EQ(desktop::parse_held_input(text), full);
    EXPECT_EQ(desktop::held_input_text({.display = ":3"}), "");
    const desktop::HeldXInput only_button{.display = ":3", .buttons = {3}};
    EXPECT_EQ(desktop::parse_held_input(desktop::held_input_text(only_button)), only_button);
    for (const std::string bad : {"", "keys=1;buttons=;bound=;", "keys=x;buttons=;bound=;display=:1",
                                  "keys=300;buttons=;bound=;display=:1", "keys=;buttons=;bound=1/2;display=:1",
                                  "buttons=;keys=;bound=;display=:1"})
        EXPECT_FALSE(desktop::parse_held_input(bad)) << bad;
}

// The holder presses shift+a, drags with the left button and types characters that borrow
// spare keycodes, journaling what it holds; killed at every one of its journal writes (and
// while the drag's button is down), it leaves a journal from which the start-up sweep lets go
// of everything: no key or button down, and the keyboard map as it was.
TEST(HeldInputLeftovers, ASweepAfterAKillLeavesNothingHeldAndTheMapAsItWas) {
    XServer server(k_no_wm);
    ASSERT_TRUE(server.ready(false));
    RawX raw(server.display());
    ASSERT_TRUE(raw.ok());
    TempDir dir("brind-held-input");
    const fs::path journals = dir.path() / "journals";
    fs::create_directories(journals);
    const auto map_before = keyboard_map(raw);
    const auto keys_before = keys_held(raw);
    ASSERT_EQ(buttons_held(raw), 0u);

    process::SpawnOptions holder;
    holder.argv = {k_input_holder, journals.string()};
    holder.env_set = {{"DISPLAY", server.display()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    holder.err = process::SpawnOptions::Stdio::null;
    std::string problem;
    const auto events = kill_points::trace(holder, journals, problem);
    ASSERT_FALSE(events.empty()) << problem;
    (void)files::remove_journaled_leftovers(journals);  // the traced round's, which let go of all
    ASSERT_EQ(keyboard_map(raw), map_before);

    kill_points::Writer writer(holder, journals);
    bool caught_button = false, caught_keys = false, caught_bound = false;
    for (const auto& point : kill_points::points_of(events)) {
        SCOPED_TRACE(point.describe());
        ASSERT_EQ(writer.kill_at(point), "");
        caught_button |= buttons_held(raw) != 0;
        caught_keys |= keys_held(raw) != keys_before;
        caught_bound |= keyboard_map(raw) != map_before;
        (void)files::remove_journaled_leftovers(journals, desktop::release_journaled_input);
        EXPECT_EQ(buttons_held(raw), 0u);
        EXPECT_EQ(keys_held(raw), keys_before);
        EXPECT_EQ(keyboard_map(raw), map_before);
        fs::remove(journals / "mid-drag");
    }
    // The kills did catch the holder holding each kind.
    EXPECT_TRUE(caught_button);
    EXPECT_TRUE(caught_keys);
    EXPECT_TRUE(caught_bound);
}
