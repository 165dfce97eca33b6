#pragma once
// What the desk picture cases share: windows of flat coloured blocks painted straight on an
// Xvfb, the xwd oracle (a crop of the root as xwd and ImageMagick read it), the mean
// difference of two pictures, and a capture facility whose monitors a case chooses while the
// pixels come from the real root (Xvfb here cannot be given two RandR monitors).

#include "desktop/control/desk_pictures.hpp"
#include "desktop/control/desktop_env.hpp"
#include "desktop/display/screen_capture.hpp"
#include "platform/images.hpp"
#include "platform/process.hpp"
#include "x_fixture.hpp"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace brind::testing {

struct ColourBlock {
    int x, y, width, height;
    std::uint32_t rgb;  // 0xRRGGBB
};

// Mapped override-redirect windows of one flat colour each, kept while the object lives.
class ColourBlocks {
public:
    ColourBlocks(const std::string& display, const std::vector<ColourBlock>& blocks) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        for (const ColourBlock& b : blocks) {
            const std::uint32_t w = xcb_generate_id(c_);
            const std::uint32_t values[] = {b.rgb, 1};
            xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen->root, std::int16_t(b.x), std::int16_t(b.y),
                              std::uint16_t(b.width), std::uint16_t(b.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
            xcb_map_window(c_, w);
            windows_.push_back(w);
        }
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }
    ~ColourBlocks() { xcb_disconnect(c_); }
    ColourBlocks(const ColourBlocks&) = delete;
    ColourBlocks& operator=(const ColourBlocks&) = delete;
    const std::vector<std::uint32_t>& windows() const { return windows_; }

private:
    xcb_connection_t* c_ = nullptr;
    std::vector<std::uint32_t> windows_;
};

// The root's rectangle as `xwd -root` shows it, read by ImageMagick (Debian's own, named by its path);
// empty when the tools fail.
inline images::RgbImage xwd_crop(const std::string& display, int x, int y, int width, int height) {
    process::SpawnOptions o;
    o.argv = {"sh", "-c",
              "xwd -root -silent | /usr/bin/convert xwd:- -crop " + std::to_string(width) + "x" + std::to_string(height) + "+" +
                  std::to_string(x) + "+" + std::to_string(y) + " +repage ppm:-"};
    o.env_set = {{"DISPLAY", display}};
    auto out = process::run(std::move(o), std::chrono::seconds(30), nullptr);
    images::RgbImage image;
    if (!out) return image;
    const std::string& ppm = out->out;
    // P6, comment lines, width, height, maxval, one white space, then the pixels.
    std::size_t at = 0;
    std::vector<long> numbers;
    auto skip = [&] {
        for (;;) {
            while (at < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[at]))) ++at;
            if (at < ppm.size() && ppm[at] == '#')
                while (at < ppm.size() && ppm[at] != '\n') ++at;
            else
                return;
        }
    };
    if (!ppm.starts_with("P6")) return image;
    at = 2;
    while (numbers.size() < 3) {
        skip();
        std::size_t end = at;
        while (end < ppm.size() && std::isdigit(static_cast<unsigned char>(ppm[end]))) ++end;
        if (end == at) return image;
        numbers.push_back(std::stol(ppm.substr(at, end - at)));
        at = end;
    }
    ++at;
    const std::size_t bytes = std::size_t(numbers[0]) * std::size_t(numbers[1]) * 3;
    if (numbers[2] != 255 || ppm.size() < at + bytes) return image;
    image.width = std::uint32_t(numbers[0]);
    image.height = std::uint32_t(numbers[1]);
    image.rgb.assign(ppm.begin() + std::ptrdiff_t(at), ppm.begin() + std::ptrdiff_t(at + bytes));
    return image;
}

// The mean absolute difference per channel; 255 when the sizes differ.
inline double mean_difference(const images::RgbImage& a, const images::RgbImage& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return sum / double(a.rgb.size());
}

// A facility with the given monitors whose pixels are the root's under each monitor.
inline desktop::DesktopEnv env_with_monitors(std::vector<desktop::MonitorInfo> monitors) {
    desktop::DesktopEnv env;
    env.monitors = [monitors]() -> Result<std::vector<desktop::MonitorInfo>> { return monitors; };
    env.capture_monitor = [](const desktop::MonitorInfo& m) {
        return desktop::capture_root_area(m.x, m.y, m.width, m.height);
    };
    return env;
}

// 1920x1080 primary at (0, 0) and 1280x1024 at (1920, 0).
inline std::vector<desktop::MonitorInfo> two_screens(double second_scale = 1.0) {
    return {desktop::MonitorInfo{101, std::nullopt, 0, 0, 1920, 1080, true, 1.0},
            desktop::MonitorInfo{102, std::nullopt, 1920, 0, 1280, 1024, false, second_scale}};
}

}  // namespace brind::testing
