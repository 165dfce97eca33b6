#include "pane/view/pane_state.hpp"

namespace brind::pane {

std::optional<PanePlacement> PaneState::placement() const {
    std::lock_guard lock(placement_mutex_);
    return placement_;
}

void PaneState::set_placement(PanePlacement placement) {
    std::lock_guard lock(placement_mutex_);
    placement_ = std::move(placement);
}

bool PaneState::set_bounds(double x, double y, double width, double height) {
    std::lock_guard lock(placement_mutex_);
    if (!placement_) return false;
    placement_->x = x;
    placement_->y = y;
    placement_->width = width;
    placement_->height = height;
    return true;
}

bool PaneState::set_url(std::string url) {
    std::lock_guard lock(placement_mutex_);
    if (!placement_) return false;
    placement_->url = std::move(url);
    return true;
}

std::optional<PaneTheme> PaneState::theme() const {
    std::lock_guard lock(theme_mutex_);
    return theme_;
}

void PaneState::set_theme(std::optional<PaneTheme> theme) {
    std::lock_guard lock(theme_mutex_);
    theme_ = theme;
}

void PaneState::reset_for_tests() {
    for (auto* mark : {&marks.shown, &marks.paused, &marks.design, &marks.file_chooser_armed,
                       &marks.file_chooser_unavailable, &marks.overlay_shown, &safe_mode, &restart_in_progress})
        mark->store(false);
    unanswered.store(0);
    {
        std::lock_guard lock(placement_mutex_);
        placement_.reset();
    }
    set_theme(std::nullopt);
    input_watch_claimed_.store(false);
}

PaneState& pane_state() {
    static auto* state = new PaneState;
    return *state;
}

PaneEnv pane_env(const commands::Services& services, std::function<void(std::string_view)> log) {
    return PaneEnv{services.app, services.data_dir, services.cu_look, services.run_input_watch, std::move(log)};
}

}  // namespace brind::pane
