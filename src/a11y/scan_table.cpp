#include "a11y/scan_table.hpp"

#include "platform/clock.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace brind::a11y {

namespace {

struct ScanTable {
    std::mutex mutex;
    std::map<std::uint64_t, WindowScanEntry> entries;
};

// Never destroyed: workers that outlive their requests release into it at any time.
ScanTable& scan_table() {
    static auto* table = new ScanTable;
    return *table;
}

bool window_not_responding(std::uint64_t window, const DesktopFacts& facts) {
    if (!facts.window_pid || !facts.process_stopped || window > UINT32_MAX) return false;
    const std::uint32_t pid = facts.window_pid(static_cast<std::uint32_t>(window));
    return pid != 0 && facts.process_stopped(pid);
}

WindowScanEntry& entry_for(ScanTable& table, std::uint64_t window) {
    auto [it, added] = table.entries.try_emplace(window);
    if (added) it->second.window = window;
    return it->second;
}

}  // namespace

WindowScanGuard::WindowScanGuard(std::uint64_t window, runtime::CancelToken cancel)
    : window_(window), cancel_(std::move(cancel)), held_(true) {}

WindowScanGuard::~WindowScanGuard() { release(); }

WindowScanGuard::WindowScanGuard(WindowScanGuard&& other) noexcept
    : window_(other.window_), cancel_(std::move(other.cancel_)), held_(std::exchange(other.held_, false)) {}

WindowScanGuard& WindowScanGuard::operator=(WindowScanGuard&& other) noexcept {
    if (this != &other) {
        release();
        window_ = other.window_;
        cancel_ = std::move(other.cancel_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void WindowScanGuard::release() {
    if (!std::exchange(held_, false)) return;
    release_window_scan(window_, cancel_);
}

Result<WindowScanClaim> claim_window_scan(std::uint64_t window, const DesktopFacts& facts) {
    const bool stopped = window_not_responding(window, facts);
    ScanTable& table = scan_table();
    std::lock_guard lock(table.mutex);
    const auto now = runtime::clock().mono();
    if (stopped) return fail(std::string(k_window_not_responding_text));
    if (auto it = table.entries.find(window); it != table.entries.end()) {
        const WindowScanEntry& e = it->second;
        if ((e.blocked_until && now < *e.blocked_until) || (e.timed_out && e.active > 0))
            return fail(std::string(k_window_scan_busy_text));
    }
    ++entry_for(table, window).active;
    runtime::CancelToken cancel = runtime::make_cancel_token();
    return WindowScanClaim{WindowScanGuard(window, cancel), cancel};
}

void mark_window_scan_timed_out(std::uint64_t window, const runtime::CancelToken& cancel) {
    if (cancel) cancel->raise();
    ScanTable& table = scan_table();
    std::lock_guard lock(table.mutex);
    WindowScanEntry& e = entry_for(table, window);
    e.timed_out = true;
    e.blocked_until = runtime::clock().mono() + k_scan_block_time;
}

void release_window_scan(std::uint64_t window, const runtime::CancelToken& cancel) {
    ScanTable& table = scan_table();
    std::lock_guard lock(table.mutex);
    const auto now = runtime::clock().mono();
    const bool cancelled = cancel && cancel->raised();
    auto it = table.entries.find(window);
    if (it == table.entries.end()) return;
    WindowScanEntry& e = it->second;
    const std::uint64_t n = e.active;
    if (e.active > 0) --e.active;
    if (n > 1) return;
    if (cancelled && e.timed_out) return;
    e.timed_out = false;
    if (!e.blocked_until || now >= *e.blocked_until) table.entries.erase(it);
}

std::optional<WindowScanEntry> window_scan_entry(std::uint64_t window) {
    ScanTable& table = scan_table();
    std::lock_guard lock(table.mutex);
    auto it = table.entries.find(window);
    if (it == table.entries.end()) return std::nullopt;
    return it->second;
}

void reset_window_scan_table_for_tests() {
    ScanTable& table = scan_table();
    std::lock_guard lock(table.mutex);
    table.entries.clear();
}

}  // namespace brind::a11y
