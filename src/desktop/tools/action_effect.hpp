#pragma once
// Whether an action of the agent visibly did anything: a short, bounded watch of the active
// window and of the part of the desk the last picture showed.

#include <chrono>
#include <optional>

#include "desktop/control/desktop_env.hpp"
#include "desktop/tools/picture_points.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/runtime.hpp"

namespace brind::desktop {

inline constexpr std::chrono::milliseconds k_effect_deadline{320};
inline constexpr std::chrono::milliseconds k_effect_round{25};

// The calling thread's no-effect-check flag: raised where a picture follows the action anyway
// (the steps of a sequence whose effect is not reported, an action with an after-picture).
bool no_effect_check();
// Sets the flag for the scope's life, then puts the old value back.
class NoEffectCheckScope {
public:
    explicit NoEffectCheckScope(bool raised);
    ~NoEffectCheckScope();
    NoEffectCheckScope(const NoEffectCheckScope&) = delete;
    NoEffectCheckScope& operator=(const NoEffectCheckScope&) = delete;

private:
    bool previous_;
};

// `before` is the active window as the caller read it just before the action.
EffectAnswer observe_action_effect(const DesktopEnv& env, const runtime::CancelToken& stop,
                                   const std::optional<ActiveWindowInfo>& before);

}  // namespace brind::desktop
