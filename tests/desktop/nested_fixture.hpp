#pragma once
// Xephyr nested in a window-manager-less Xvfb: Escape typed on the outer display's keyboard
// arrives inside from Xephyr's own keyboard device, as a user's key would, while xdotool inside
// presses through XTEST as the agent does.

#include "desktop/x_fixture.hpp"

namespace brind::testing {

inline bool run_on(const std::string& display, std::vector<std::string> argv) {
    brind::process::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"DISPLAY", display}};
    auto r = brind::process::run(std::move(o), std::chrono::seconds(20), nullptr);
    return r && r->status.success();
}

// Xephyr in a window of a window-manager-less Xvfb, the outer pointer over it so that keys
// typed on the outer display go to it.
class Nested {
public:
    Nested() : outer_(brind::testing::k_no_wm) {
        if (!outer_.ready(false)) return;
        brind::process::SpawnOptions x;
        x.argv = {"Xephyr", "-displayfd", "1", "-screen", "640x480", "-nolisten", "tcp", "-noreset"};
        x.env_set = {{"DISPLAY", outer_.display()}};
        x.out = brind::process::SpawnOptions::Stdio::pipe;
        x.err = brind::process::SpawnOptions::Stdio::null;
        x.kill_on_parent_death = true;
        auto server = brind::process::spawn(std::move(x));
        if (!server) return;
        xephyr_ = std::move(*server);
        out_ = xephyr_->take_stdout();
        const std::string number = read_line(out_.get());
        if (number.empty()) return;
        inner_ = ":" + number;
        ready_ = run_on(outer_.display(), {"xdotool", "mousemove", "320", "240"});
    }
    bool ready() const { return ready_; }
    const std::string& inner() const { return inner_; }
    // Escape on the outer display's keyboard, which Xephyr passes on as its own key press.
    bool press_outside() { return run_on(outer_.display(), {"xdotool", "key", "Escape"}); }
    bool press_inside_with_xtest() { return run_on(inner_, {"xdotool", "key", "Escape"}); }
    void kill_xephyr() {
        if (xephyr_) {
            xephyr_->kill_group();
            (void)xephyr_->wait();
        }
    }

private:
    XServer outer_;
    std::unique_ptr<brind::process::Child> xephyr_;
    brind::process::UniqueFd out_;
    std::string inner_;
    bool ready_ = false;
};

}  // namespace brind::testing
