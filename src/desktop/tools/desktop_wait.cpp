#include "desktop/tools/desktop_wait.hpp"

#include "desktop/control/desk_pictures.hpp"
#include "desktop/tools/desktop_context.hpp"
#include "desktop/windows/user_windows.hpp"
#include "platform/clock.hpp"

#include <algorithm>

namespace brind::desktop {
namespace {

thread_local bool t_in_desktop_sequence = false;

std::string waited_text(std::chrono::steady_clock::duration elapsed, std::string_view rest) {
    return "waited " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms" +
           std::string(rest);
}

// Sleeps `total` in slices, waking for a stop; false when the stop came.
bool pause_for(const tools::ToolContext& ctx, std::chrono::milliseconds total) {
    const runtime::Clock& clock = runtime::clock();
    const auto end = clock.mono() + total;
    for (;;) {
        if (ctx.stopped()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.mono());
        if (left.count() <= 0) return true;
        (void)clock.sleep_for(std::min(left, k_wait_slice), ctx.stop.get());
    }
}

}  // namespace

bool in_desktop_sequence() { return t_in_desktop_sequence; }

nlohmann::json desktop_state_for_result(const DesktopEnv& env) {
    if (in_desktop_sequence()) return nullptr;
    return nlohmann::json::parse(desktop_context(env).dump());
}
InDesktopSequenceScope::InDesktopSequenceScope() : previous_(t_in_desktop_sequence) { t_in_desktop_sequence = true; }
InDesktopSequenceScope::~InDesktopSequenceScope() { t_in_desktop_sequence = previous_; }

Result<nlohmann::json> desktop_wait(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args) {
    const runtime::Clock& clock = runtime::clock();
    const auto start = clock.mono();
    if (const auto ms = tools::json_arg_u64(args, "ms")) {
        const std::uint64_t clamped = std::min(*ms, k_wait_max_ms);
        if (!pause_for(ctx, std::chrono::milliseconds(clamped))) return fail(std::string(k_wait_cancelled_text));
        return nlohmann::json{{"ok", true}, {"did", "waited " + std::to_string(clamped) + " ms"}, {"state", desktop_state_for_result(env)}};
    }
    const auto window = json_arg_text(args, "window");
    const bool change = tools::json_arg_bool(args, "change").value_or(false);
    if (!window && !change) return fail(std::string(k_wait_for_what_text));
    if (change && !last_look_exists()) return fail(std::string(k_nothing_looked_at_text));
    const std::uint64_t timeout = std::clamp(tools::json_arg_u64(args, "timeoutMs").value_or(k_wait_timeout_default_ms),
                                             k_wait_timeout_min_ms, k_wait_timeout_max_ms);
    const auto deadline = start + std::chrono::milliseconds(timeout);
    bool appeared = false, changed = false;
    while (clock.mono() < deadline) {
        if (ctx.stopped()) return fail(std::string(k_wait_cancelled_text));
        if (window) {
            if (const auto found = find_window_by_name(list_user_windows(), *window))
                appeared = found->active || clock.mono() - start >= k_window_grace;
            if (appeared) break;
        }
        if (change && picture_changed(env) == PictureChange::changed) {
            changed = true;
            break;
        }
        (void)clock.sleep_for(k_wait_poll, ctx.stop.get());
    }
    const auto elapsed = clock.mono() - start;
    nlohmann::json out{{"ok", true}};
    out["did"] = waited_text(elapsed, appeared  ? ": that window is now open"
                                 : changed ? ": the screen changed"
                                           : ": nothing changed");
    out["appeared"] = appeared;
    out["changed"] = changed;
    out["state"] = desktop_state_for_result(env);
    if (!appeared && !changed) out["note"] = k_nothing_moved_note;
    return out;
}

}  // namespace brind::desktop
