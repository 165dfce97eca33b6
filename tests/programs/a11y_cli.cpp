// Prints an accessibility worker's answer as JSON, for checks from outside the tests:
//   a11y_cli list WINDOW   the walk of one X11 window (decimal or 0x hex id)
//   a11y_cli point X Y...  the control at each desk point (pairs of coordinates)
// The desktop facts come from the small X11 reader of the tests, on DISPLAY.

#include "a11y/workers.hpp"
#include "a11y/xcb_facts.hpp"
#include "platform/channel.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr auto k_wait = std::chrono::seconds(60);

nlohmann::ordered_json control_json(const brind::a11y::ListedControl& c) {
    return {{"name", c.name},   {"role", c.role},     {"automationId", c.automation_id},
            {"x", c.x},         {"y", c.y},           {"width", c.width},
            {"height", c.height}, {"enabled", c.enabled}};
}

int usage() {
    std::cerr << "usage: a11y_cli list WINDOW | a11y_cli point X Y [X Y]...\n";
    return 2;
}

int print(const nlohmann::ordered_json& j) {
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    auto facts = a11y_test::xcb_desktop_facts(static_cast<std::uint32_t>(getpid()));
    if (mode == "list" && argc == 3) {
        auto [tx, rx] = brind::runtime::make_channel<brind::a11y::WalkAnswer>();
        auto window = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0));
        if (!brind::a11y::start_walk_worker({tx, window, brind::runtime::make_cancel_token(), facts})) return 1;
        tx.reset();
        auto got = rx.recv_for(k_wait);
        if (got.status != brind::runtime::RecvStatus::value) return print({{"error", "no answer"}}), 1;
        if (!*got.value) return print({{"error", got.value->error().message()}}), 1;
        auto list = nlohmann::ordered_json::array();
        for (const auto& c : **got.value) list.push_back(control_json(c.control));
        return print({{"controls", list}});
    }
    if (mode == "point" && argc >= 4 && argc % 2 == 0) {
        std::vector<brind::a11y::DeskPoint> points;
        for (int i = 2; i + 1 < argc; i += 2)
            points.push_back({static_cast<std::int32_t>(std::atoi(argv[i])), static_cast<std::int32_t>(std::atoi(argv[i + 1]))});
        auto [tx, rx] = brind::runtime::make_channel<brind::a11y::PointAnswer>();
        if (!brind::a11y::start_point_worker({tx, std::move(points), brind::runtime::make_cancel_token(), facts}))
            return 1;
        tx.reset();
        auto got = rx.recv_for(k_wait);
        if (got.status != brind::runtime::RecvStatus::value) return print({{"error", "no answer"}}), 1;
        if (!*got.value) return print({{"error", got.value->error().message()}}), 1;
        auto list = nlohmann::ordered_json::array();
        for (const auto& hit : **got.value) {
            if (!hit) {
                list.push_back(nullptr);
                continue;
            }
            auto j = control_json(hit->control);
            j["clickable"] = hit->clickable;
            list.push_back(j);
        }
        return print({{"points", list}});
    }
    return usage();
}
