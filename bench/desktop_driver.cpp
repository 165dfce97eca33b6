// The desktop's window list once per start, for bench/compare_window_list.sh (beside wmctrl):
//
//   bench_desktop list      prints list_user_windows as one JSON array on standard output
//
// On the display of DISPLAY.

#include "desktop/user_windows.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "list") != 0) {
        std::fprintf(stderr, "usage: bench_desktop list\n");
        return 2;
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& w : brind::desktop::list_user_windows())
        out.push_back({{"window", w.window_id}, {"title", w.title}, {"app", w.app_name}, {"left", w.left},
                       {"top", w.top}, {"width", w.width}, {"height", w.height}, {"minimized", w.minimized},
                       {"maximized", w.maximized}, {"active", w.active}, {"covered", w.covered}});
    std::puts(out.dump().c_str());
    return 0;
}
