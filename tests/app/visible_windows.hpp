#pragma once
// The processes that show a visible program window on the test's X display, asked of the
// window manager's records (xdotool and xprop).

#include "platform/process.hpp"

#include <sys/types.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace brind::testing {

inline std::vector<pid_t> visible_window_pids() {
    auto run_text = [](std::vector<std::string> argv) {
        process::SpawnOptions o;
        o.argv = std::move(argv);
        auto r = process::run(o, std::chrono::seconds(30), nullptr);
        return r ? r->out : std::string();
    };
    std::vector<pid_t> pids;
    std::istringstream ids(run_text({"xdotool", "search", "--onlyvisible", "--name", "^Brindlemarsh$"}));
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        std::string prop = run_text({"xprop", "-id", id, "_NET_WM_PID"});
        if (auto eq = prop.find("= "); eq != std::string::npos) pids.push_back(std::stoi(prop.substr(eq + 2)));
    }
    return pids;
}

}  // namespace brind::testing
