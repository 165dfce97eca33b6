#pragma once
// The injectable clock: every wall-clock reading, monotonic reading and sleep goes through
// clock(), so tests can swap in a ManualClock and never wait for real.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace brind::runtime {

class CancelFlag;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the UNIX epoch; 0 when the clock reads earlier.
    virtual std::uint64_t wall_ms() const;
    virtual std::chrono::steady_clock::time_point mono() const;
    // Sleeps for `duration`, waking early when `cancel` (may be null) is raised.
    // True when cancelled.
    virtual bool sleep_for(std::chrono::milliseconds duration, const CancelFlag* cancel) const;
};

// The process clock: the system clock unless a test installed another one.
const Clock& clock();
// Installs `clock` as the process clock; nullptr restores the system clock. The caller keeps
// the clock alive while it is installed.
void set_clock_for_tests(const Clock* clock);

// A clock for tests: time moves only by advance() and by sleeps, which return at once.
class ManualClock : public Clock {
public:
    explicit ManualClock(std::uint64_t wall_ms = 1'700'000'000'000ULL);

    std::uint64_t wall_ms() const override;
    std::chrono::steady_clock::time_point mono() const override;
    // Returns at once: true when `cancel` is raised (time does not move), otherwise moves
    // time forward by `duration` and returns false.
    bool sleep_for(std::chrono::milliseconds duration, const CancelFlag* cancel) const override;

    void advance(std::chrono::milliseconds by) const;
    void set_wall_ms(std::uint64_t ms);
    // Total time slept through sleep_for.
    std::chrono::milliseconds slept() const;

private:
    mutable std::atomic<std::uint64_t> wall_ms_;
    mutable std::atomic<std::int64_t> mono_ms_{0};
    mutable std::atomic<std::int64_t> slept_ms_{0};
    std::chrono::steady_clock::time_point base_;
};

// The shortest readable form of a duration: "740ns", "12µs", "3.25ms", "2s", "1.5s".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace brind::runtime
