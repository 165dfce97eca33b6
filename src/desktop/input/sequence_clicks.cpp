#include "desktop/input/sequence_clicks.hpp"

#include "desktop/control/desktop_env.hpp"
#include "desktop/control/full_control.hpp"
#include "desktop/display/x11.hpp"
#include "platform/clock.hpp"
#include "tools/call/tool_context.hpp"

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <algorithm>

namespace brind::desktop {

namespace {

thread_local bool t_skip_reaction_wait = false;

// Without a display the reaction wait and the glide have nothing to go by.
constexpr ScreensRect k_fallback_screens{0, 0, 1920, 1080};

bool inside(const ScreensRect& r, double x, double y) {
    return x >= r.left && x < double(r.left) + r.width && y >= r.top && y < double(r.top) + r.height;
}

std::optional<std::uint32_t> current_active_window() {
    auto x = x11_connection();
    if (!x) return std::nullopt;
    return active_window_id(**x);
}

}  // namespace

ScreensRect all_screens_rect() {
    auto x = x11_connection();
    if (!x) return k_fallback_screens;
    // The root of the display spans every monitor of its screen; it comes with the connection's
    // set-up, so reading it costs no request.
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup((*x)->connection));
    for (std::int32_t i = 0; it.rem > 0 && i < (*x)->screen; ++i) xcb_screen_next(&it);
    if (it.rem <= 0 || !it.data) return k_fallback_screens;
    return ScreensRect{0, 0, std::max<std::int32_t>(1, it.data->width_in_pixels),
                       std::max<std::int32_t>(1, it.data->height_in_pixels)};
}

bool direct_pointer_motion() { return in_action_sequence(); }
bool skip_reaction_wait() { return t_skip_reaction_wait; }

SkipReactionWaitScope::SkipReactionWaitScope(bool skip) : previous_(t_skip_reaction_wait) {
    t_skip_reaction_wait = skip;
}
SkipReactionWaitScope::~SkipReactionWaitScope() { t_skip_reaction_wait = previous_; }

std::string describe_control_action(const ListedControl& control, const ControlOutcome& outcome, MouseButton button,
                                    int clicks, std::string_view window_title) {
    return click_result_text(control, outcome.kind, outcome.verb, button, clicks, window_title);
}

Reaction wait_for_reaction(const DesktopEnv* env, std::optional<std::uint32_t> active_before) {
    if (skip_reaction_wait()) return {};
    const runtime::Clock& clock = runtime::clock();
    const std::optional<std::uint32_t> before = active_before ? active_before : current_active_window();
    const auto start = clock.mono();
    for (;;) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start);
        if (waited >= k_reaction_wait_limit) return {};
        (void)clock.sleep_for(std::min(k_reaction_poll, k_reaction_wait_limit - waited), nullptr);
        Reaction seen;
        seen.active_window = current_active_window() != before;
        seen.picture = env && env->picture_changed && env->picture_changed();
        if (seen.active_window || seen.picture) return seen;
    }
}

void glide_pointer_to(const runtime::CancelToken& stop, double x, double y) {
    if (!tools::computer_use_active.load() || !overlay_page_ready.load()) return;
    if (!inside(all_screens_rect(), x, y)) return;
    if (point_on_own_x11_window(x, y)) return;
    if (direct_pointer_motion()) {
        (void)move_pointer_to(x, y);
        return;
    }
    const auto [from_x, from_y] = cursor_position();
    (void)move_pointer_smoothly(stop, from_x, from_y, x, y);
}

Result<std::size_t> run_sequence_clicks(const SequenceClickContext& context,
                                        std::span<const SequenceClickTarget> targets, nlohmann::json& step_results) {
    static const tools::ToolContext k_no_tool;
    const tools::ToolContext& tool = context.tool ? *context.tool : k_no_tool;
    for (std::size_t i = 1; i <= targets.size(); ++i) {
        const SequenceClickTarget& target = targets[i - 1];
        // Only the sequence's final step may wait for the desktop, and only when no picture
        // follows that would show the same.
        const bool final_step = context.steps_done + i == context.step_count;
        SkipReactionWaitScope mark(final_step ? context.screenshot : true);
        const ListedControl& control = target.control;
        const double cx = control.left + control.width * 0.5;
        const double cy = control.top + control.height * 0.5;
        std::string did;
        if (!target.acted) {
            TRY(click_at_point(tool, control, MouseButton::left, 1));
            note_overlay_click(cx, cy);
            (void)wait_for_reaction(context.env);
            did = describe_control_action(control, {{}, ClickOutcome::clicked}, MouseButton::left, 1,
                                          context.window_title);
        } else {
            glide_pointer_to(tool.stop, cx, cy);
            note_overlay_click(cx, cy);
            did = describe_control_action(control, *target.acted, MouseButton::left, 1, context.window_title);
        }
        if (!step_results.is_array()) step_results = nlohmann::json::array();
        step_results.push_back({{"action", "click"}, {"did", std::move(did)}});
    }
    return targets.size();
}

}  // namespace brind::desktop
