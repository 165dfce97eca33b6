// The desktop's window list and keyboard once per start, for bench/compare_window_list.sh
// (beside wmctrl) and bench/compare_typing.sh (beside xdotool):
//
//   bench_desktop list                    prints list_user_windows as one JSON array
//   bench_desktop type [--stop-after MS]  types standard input into the focused window
//   bench_desktop keys COMBO [--stop-after MS]   presses a combination such as ctrl+shift+t
//   bench_desktop shot FILE               writes the whole root as a PNG file
//
// On the display of DISPLAY. --stop-after raises the stop flag that many milliseconds after
// the start. A failure prints its text on standard error and exits 1.

#include "desktop/input/keyboard_input.hpp"
#include "desktop/display/screen_capture.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: bench_desktop list | type [--stop-after MS] | keys COMBO [--stop-after MS] | shot FILE\n");
    return 2;
}

int list_windows() {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& w : brind::desktop::list_user_windows())
        out.push_back({{"window", w.window_id}, {"title", w.title}, {"app", w.app_name}, {"left", w.left},
                       {"top", w.top}, {"width", w.width}, {"height", w.height}, {"minimized", w.minimized},
                       {"maximized", w.maximized}, {"active", w.active}, {"covered", w.covered}});
    std::puts(out.dump().c_str());
    return 0;
}

brind::Result<void> press_combo(const std::string& combo, const brind::runtime::CancelToken& stop) {
    std::vector<std::uint16_t> keys;
    for (const std::string& name : brind::desktop::combo_key_tokens(combo)) {
        if (name.empty()) continue;
        auto code = brind::desktop::key_code_for_name(name);
        if (!code) return std::unexpected(code.error());
        if (std::find(keys.begin(), keys.end(), *code) == keys.end()) keys.push_back(*code);
    }
    return brind::desktop::press_key_combo(keys, stop);
}

// The whole root as the capture facility reads it, written as a PNG file.
int write_shot(const std::string& path) {
    auto picture = brind::desktop::capture_root_area(0, 0, 65535, 65535);
    if (!picture) {
        std::fprintf(stderr, "%s\n", picture.error().message().c_str());
        return 1;
    }
    auto png = brind::images::encode_png_rgb(picture->width, picture->height, picture->rgb.data());
    if (!png) {
        std::fprintf(stderr, "%s\n", png.error().message().c_str());
        return 1;
    }
    if (auto written = brind::files::write_file_atomically(path, *png); !written) {
        std::fprintf(stderr, "%s\n", written.error().message().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    if (mode == "list") return argc == 2 ? list_windows() : usage();
    if (mode == "shot") return argc == 3 ? write_shot(argv[2]) : usage();
    std::string combo;
    long stop_after = -1;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stop-after") == 0 && i + 1 < argc)
            stop_after = std::strtol(argv[++i], nullptr, 10);
        else if (mode == "keys" && combo.empty())
            combo = argv[i];
        else
            return usage();
    }
    if (mode != "type" && !(mode == "keys" && !combo.empty())) return usage();
    auto stop = brind::runtime::make_cancel_token();
    std::thread stopper;
    if (stop_after >= 0)
        stopper = std::thread([stop, stop_after] {
            (void)stop->wait_for(std::chrono::milliseconds(stop_after));
            stop->raise();
        });
    brind::Result<void> done;
    if (mode == "type") {
        const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        done = brind::desktop::type_text(text, stop);
    } else {
        done = press_combo(combo, stop);
    }
    stop->raise();
    if (stopper.joinable()) stopper.join();
    if (!done) {
        std::fprintf(stderr, "%s\n", done.error().message().c_str());
        return 1;
    }
    return 0;
}
