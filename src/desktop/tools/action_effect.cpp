#include "desktop/tools/action_effect.hpp"

#include "desktop/control/desk_pictures.hpp"
#include "platform/clock.hpp"

namespace brind::desktop {
namespace {

thread_local bool t_no_effect_check = false;

bool active_window_differs(const std::optional<ActiveWindowInfo>& now, const std::optional<ActiveWindowInfo>& before) {
    return now && before && (now->window_id != before->window_id || now->title != before->title);
}

}  // namespace

bool no_effect_check() { return t_no_effect_check; }

NoEffectCheckScope::NoEffectCheckScope(bool raised) : previous_(t_no_effect_check) { t_no_effect_check = raised; }
NoEffectCheckScope::~NoEffectCheckScope() { t_no_effect_check = previous_; }

EffectAnswer observe_action_effect(const DesktopEnv& env, const runtime::CancelToken& stop,
                                   const std::optional<ActiveWindowInfo>& before) {
    if (no_effect_check()) return EffectAnswer::cannot_tell;
    if (!last_look_exists()) {
        const auto now = active_window_info();
        return active_window_differs(now, before) ? EffectAnswer::changed : EffectAnswer::cannot_tell;
    }
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_effect_deadline;
    do {
        (void)clock.sleep_for(k_effect_round, stop.get());
        if (stop && stop->raised()) return EffectAnswer::cannot_tell;
        if (active_window_differs(active_window_info(), before)) return EffectAnswer::changed;
        switch (picture_changed(env)) {
            case PictureChange::changed: return EffectAnswer::changed;
            case PictureChange::cannot_tell: return EffectAnswer::cannot_tell;
            case PictureChange::unchanged: break;
        }
    } while (clock.mono() < deadline);
    return active_window_differs(active_window_info(), before) ? EffectAnswer::changed : EffectAnswer::no_effect;
}

}  // namespace brind::desktop
