#pragma once
// The desktop_wait tool: a pause, or a bounded wait for a named window to be open or in front,
// or for the part of the desk last looked at to change, with an honest answer of what came.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/control/desktop_env.hpp"
#include "platform/result.hpp"
#include "tools/call/tool_context.hpp"

namespace brind::desktop {

inline constexpr std::uint64_t k_wait_max_ms = 10000;
inline constexpr std::uint64_t k_wait_timeout_default_ms = 5000, k_wait_timeout_min_ms = 200,
                               k_wait_timeout_max_ms = 15000;
inline constexpr std::chrono::milliseconds k_wait_poll{120};
// A window open behind others counts once the wait has run this long.
inline constexpr std::chrono::milliseconds k_window_grace{400};
// A pause sleeps in slices of this, so that a stop ends it quickly.
inline constexpr std::chrono::milliseconds k_wait_slice{50};

inline constexpr std::string_view k_wait_cancelled_text = "cancelled";
inline constexpr std::string_view k_wait_for_what_text = "say what to wait for: ms, window or change: true";
inline constexpr std::string_view k_nothing_looked_at_text =
    "nothing has been looked at yet, so there is nothing to watch for changes. Take a screen look first.";
inline constexpr std::string_view k_nothing_moved_note =
    "nothing moved within the timeout. Look before acting again - the click or key may not have landed the way you "
    "expected.";

// Raised on the thread of a running desktop_sequence; its waits then carry no desktop state.
bool in_desktop_sequence();
class InDesktopSequenceScope {
public:
    InDesktopSequenceScope();
    ~InDesktopSequenceScope();
    InDesktopSequenceScope(const InDesktopSequenceScope&) = delete;
    InDesktopSequenceScope& operator=(const InDesktopSequenceScope&) = delete;

private:
    bool previous_;
};

// The "state" of a desktop tool result: the desktop context, or null inside a sequence, whose
// own result carries it once.
nlohmann::json desktop_state_for_result(const DesktopEnv& env);

Result<nlohmann::json> desktop_wait(const DesktopEnv& env, const tools::ToolContext& ctx, const nlohmann::json& args);

}  // namespace brind::desktop
