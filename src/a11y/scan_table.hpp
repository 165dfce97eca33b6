#pragma once
// The process-wide table of windows whose controls are being read. A window whose last scan
// ran out of time is refused while that scan is still stuck and for k_scan_block_time after it
// ran out, so that a hung application does not collect one blocked worker per tool call.
//
// A tool claims the window, hands the guard to the worker that walks it, keeps the cancel
// flag, and marks the scan timed out when its wait runs out. The worker drops the guard when
// its walk ends; dropping it is the release, run exactly once per claim.

#include "a11y/walk.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brind::a11y {

inline constexpr std::chrono::milliseconds k_scan_block_time{10'000};

inline constexpr std::string_view k_window_not_responding_text =
    "that window is not responding; use take_screenshot target \"screen\" and click by x/y instead.";
inline constexpr std::string_view k_window_scan_busy_text =
    "that window's control list previously timed out and is still busy \u2014 skipping duplicate UIA scan to keep it "
    "from freezing; use take_screenshot target \"screen\" and click by x/y instead.";

struct WindowScanEntry {
    std::uint64_t window = 0;
    std::optional<std::chrono::steady_clock::time_point> blocked_until;
    std::uint64_t active = 0;
    bool timed_out = false;
};

// What a claim hands to the worker: the window and the scan's cancel flag. Move-only; its
// destructor runs release_window_scan once, however the holder ends.
class WindowScanGuard {
public:
    WindowScanGuard() = default;
    WindowScanGuard(std::uint64_t window, runtime::CancelToken cancel);
    ~WindowScanGuard();
    WindowScanGuard(WindowScanGuard&& other) noexcept;
    WindowScanGuard& operator=(WindowScanGuard&& other) noexcept;
    WindowScanGuard(const WindowScanGuard&) = delete;
    WindowScanGuard& operator=(const WindowScanGuard&) = delete;

    // Releases now (once); later drops do nothing.
    void release();
    bool held() const { return held_; }
    std::uint64_t window() const { return window_; }
    const runtime::CancelToken& cancel() const { return cancel_; }

private:
    std::uint64_t window_ = 0;
    runtime::CancelToken cancel_;
    bool held_ = false;
};

struct WindowScanClaim {
    WindowScanGuard guard;
    runtime::CancelToken cancel;  // the same flag the guard holds, for the waiting tool
};

// Refuses a window whose process is stopped (asked through `facts` before the table is
// locked) or whose earlier scan timed out and is still blocked.
Result<WindowScanClaim> claim_window_scan(std::uint64_t window, const DesktopFacts& facts);
// Raises the scan's cancel flag and blocks the window for k_scan_block_time from now.
void mark_window_scan_timed_out(std::uint64_t window, const runtime::CancelToken& cancel);
// The release a dropped guard runs.
void release_window_scan(std::uint64_t window, const runtime::CancelToken& cancel);

// The window's entry, for tests and diagnostics.
std::optional<WindowScanEntry> window_scan_entry(std::uint64_t window);
// Empties the table (tests).
void reset_window_scan_table_for_tests();

}  // namespace brind::a11y
