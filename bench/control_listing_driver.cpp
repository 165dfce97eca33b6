// The control listing of one window (the walk and control_worth_listing), for
// bench/compare_control_listing.sh:
//   bench_control_listing check WINDOW ORACLE   compares our walk's (name, role, rectangle) set
//                                               with the oracle's JSON lines (raw role names);
//                                               exit 1 when they differ
//   bench_control_listing time WINDOW N         prints the median seconds of N listings
// The window's origin, pid and title come from the tests' small X11 reader.

#include "a11y/matching.hpp"
#include "a11y/walk.hpp"
#include "a11y/xcb_facts.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Row = std::tuple<std::string, std::string, int, int, int, int>;

std::size_t list_once(const brind::a11y::AtspiConnection& c, const brind::a11y::DesktopFacts& facts,
                      std::uint32_t window, std::multiset<Row>* rows) {
    auto controls = brind::a11y::walk_window_controls(c, facts, window);
    if (!controls) {
        std::cerr << controls.error().message() << "\n";
        std::exit(1);
    }
    std::size_t listed = 0;
    for (const auto& u : *controls) {
        if (rows) rows->emplace(u.control.name, u.control.role, u.control.x, u.control.y, u.control.width, u.control.height);
        if (brind::a11y::control_worth_listing(u.control)) ++listed;
    }
    return listed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: bench_control_listing check WINDOW ORACLE | time WINDOW N\n";
        return 2;
    }
    const std::string mode = argv[1];
    const auto window = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
    auto facts = a11y_test::xcb_desktop_facts(static_cast<std::uint32_t>(getpid()));
    auto c = brind::a11y::connect_accessibility_bus();
    if (!c) {
        std::cerr << c.error().message() << "\n";
        return 1;
    }
    if (mode == "check") {
        std::multiset<Row> ours, theirs;
        list_once(*c, facts, window, &ours);
        std::ifstream in(argv[3]);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line);
            theirs.emplace(j["name"], brind::a11y::control_type_for_role(j["role"].get<std::string>()), j["x"], j["y"],
                           j["width"], j["height"]);
        }
        std::cout << "controls: ours " << ours.size() << ", pyatspi " << theirs.size() << "\n";
        return ours == theirs ? 0 : 1;
    }
    if (mode == "time") {
        std::vector<double> times;
        std::size_t listed = 0;
        for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) {
            auto start = std::chrono::steady_clock::now();
            listed = list_once(*c, facts, window, nullptr);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("%.6f %zu\n", times.empty() ? 0.0 : times[times.size() / 2], listed);
        return 0;
    }
    return 2;
}
