#include "platform/clock.hpp"

#include <thread>

#include "platform/runtime.hpp"

namespace brind::runtime {

namespace {

class SystemClock final : public Clock {};

const SystemClock k_system_clock;
std::atomic<const Clock*> g_clock{nullptr};

// Integer part, then the fraction's digits without trailing zeros; `divisor` is the place
// value of the fraction's first digit.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t divisor,
                    const char* unit) {
    std::string out = std::to_string(integer);
    if (fraction > 0) {
        out += '.';
        while (fraction > 0 && divisor > 0) {
            out += static_cast<char>('0' + fraction / divisor);
            fraction %= divisor;
            divisor /= 10;
        }
    }
    out += unit;
    return out;
}

}  // namespace

std::uint64_t Clock::wall_ms() const {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::chrono::steady_clock::time_point Clock::mono() const { return std::chrono::steady_clock::now(); }

bool Clock::sleep_for(std::chrono::milliseconds duration, const CancelFlag* cancel) const {
    if (cancel) return cancel->wait_for(duration);
    std::this_thread::sleep_for(duration);
    return false;
}

const Clock& clock() {
    const Clock* c = g_clock.load(std::memory_order_acquire);
    return c ? *c : k_system_clock;
}

void set_clock_for_tests(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

ManualClock::ManualClock(std::uint64_t wall_ms)
    : wall_ms_(wall_ms), base_(std::chrono::steady_clock::now()) {}

std::uint64_t ManualClock::wall_ms() const { return wall_ms_.load(); }

std::chrono::steady_clock::time_point ManualClock::mono() const {
    return base_ + std::chrono::milliseconds(mono_ms_.load());
}

bool ManualClock::sleep_for(std::chrono::milliseconds duration, const CancelFlag* cancel) const {
    if (cancel && cancel->raised()) return true;
    advance(duration);
    slept_ms_ += duration.count();
    return false;
}

void ManualClock::advance(std::chrono::milliseconds by) const {
    mono_ms_ += by.count();
    wall_ms_ += static_cast<std::uint64_t>(by.count());
}

void ManualClock::set_wall_ms(std::uint64_t ms) { wall_ms_.store(ms); }

std::chrono::milliseconds ManualClock::slept() const { return std::chrono::milliseconds(slept_ms_.load()); }

std::string format_duration(std::chrono::nanoseconds duration) {
    std::int64_t count = duration.count();
    std::string sign = count < 0 ? "-" : "";
    std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    constexpr std::uint64_t k_ns_per_s = 1'000'000'000;
    if (ns >= k_ns_per_s) return sign + decimal(ns / k_ns_per_s, ns % k_ns_per_s, 100'000'000, "s");
    if (ns >= 1'000'000) return sign + decimal(ns / 1'000'000, ns % 1'000'000, 100'000, "ms");
    if (ns >= 1'000) return sign + decimal(ns / 1'000, ns % 1'000, 100, "\u00b5s");
    return sign + std::to_string(ns) + "ns";
}

}  // namespace brind::runtime
