// Holds input on the X server over and over: a key combination, a drag of the left button
// (with a note written to the watched folder while the button is down) and a line of text that
// borrows spare keycodes. The program that the held-input kill test stops at each of its
// journal writes and kills there (see tests/desktop/display/input_leftovers_test.cpp and
// kill_points.cpp).
//
//   input_holder JOURNAL_FOLDER
#include <cstdio>
#include <filesystem>

#include "desktop/input/keyboard_input.hpp"
#include "desktop/display/synthetic_input.hpp"
#include "fixtures/kill_points.hpp"
#include "platform/files.hpp"
#include "platform/temp_files.hpp"

int main(int argc, char** argv) {
    using namespace brind;
    testing::kill_points::arm();
    if (argc != 2) return std::fprintf(stderr, "usage: input_holder JOURNAL_FOLDER\n"), 1;
    const std::filesystem::path folder = argv[1];
    auto journal = files::TempJournal::open(folder);
    if (!journal) return std::fprintf(stderr, "input_holder: %s\n", journal.error().long_form().c_str()), 1;
    const std::uint16_t combo[] = {160, 0x41};  // shift+a
    for (;;) {
        if (!desktop::press_key_combo(combo, nullptr)) return 1;
        desktop::hold_button(desktop::MouseButton::left);
        if (!desktop::send_button_event(desktop::MouseButton::left, true)) return 1;
        // The moment of a drag with the button down.
        if (!files::write_file_plain(folder / "mid-drag", "down")) return 1;
        if (!desktop::xtest_fake_input(desktop::k_motion_event, 0, 300, 200)) return 1;
        desktop::drop_button(desktop::MouseButton::left);
        if (!desktop::send_button_event(desktop::MouseButton::left, false)) return 1;
        if (!desktop::type_text("\xE2\x82\xAC\xC3\xBC", nullptr)) return 1;
        testing::kill_points::round_done();
    }
}
