#pragma once
// The shared slots that one chat at a time may drive: the browser pane, the real desktop
// (mouse and keyboard) and the user's Chrome. A call that needs a slot another chat holds
// waits its turn; a slot a chat gave back stays reserved for it for a while, so a chat that
// works in steps is not overtaken between two of its calls.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace brind::tools {

enum class SharedSlot : std::uint8_t { browser_pane = 0, desktop = 1, user_chrome = 2 };
inline constexpr std::size_t k_shared_slot_count = 3;

// "the browser pane", "this PC's mouse and keyboard", "the user's Chrome".
std::string_view slot_display_name(SharedSlot slot);

// How long a released slot stays its last holder's.
inline constexpr std::chrono::milliseconds k_lease_hold_over = std::chrono::seconds(20);
// How long a call waits for a busy slot before it gives up.
inline constexpr std::chrono::milliseconds k_lease_give_up = std::chrono::seconds(300);
// How often a waiting call looks again.
inline constexpr std::chrono::milliseconds k_lease_poll = std::chrono::milliseconds(200);

struct LeaseTimes {
    std::chrono::milliseconds hold_over = k_lease_hold_over;
    std::chrono::milliseconds give_up = k_lease_give_up;
    std::chrono::milliseconds poll = k_lease_poll;
};

class LeaseTable;

// A slot held by one running call; gives it back when it ends (or on release()).
class LeaseGuard {
public:
    LeaseGuard(LeaseGuard&& other) noexcept;
    LeaseGuard& operator=(LeaseGuard&&) = delete;
    LeaseGuard(const LeaseGuard&) = delete;
    ~LeaseGuard() { release(); }

    SharedSlot slot() const { return slot_; }
    const std::string& holder() const { return holder_; }
    // From the first attempt to the moment the slot was got.
    std::chrono::steady_clock::duration waited() const { return waited_; }
    // True when the slot's previous holder was not this chat.
    bool newly_taken() const { return newly_taken_; }

    void release();

private:
    friend class LeaseTable;
    LeaseGuard(LeaseTable* table, SharedSlot slot, std::string holder, std::uint64_t generation,
               std::chrono::steady_clock::duration waited, bool newly_taken)
        : table_(table),
          slot_(slot),
          holder_(std::move(holder)),
          generation_(generation),
          waited_(waited),
          newly_taken_(newly_taken) {}

    LeaseTable* table_;
    SharedSlot slot_;
    std::string holder_;
    std::uint64_t generation_;  // of the entry this guard counts in
    std::chrono::steady_clock::duration waited_;
    bool newly_taken_;
};

// The table of the three slots. Every time comes from runtime::clock(). Any thread.
class LeaseTable {
public:
    struct Entry {
        std::string holder;  // the chat that holds the slot or held it last
        std::chrono::steady_clock::time_point stamp;  // last take or release
        std::size_t running = 0;  // the holder's calls running under the slot now
        // Changes whenever the entry is made anew or passes to another chat, so a guard taken
        // before a clean-up cannot lower the count of the calls that came after it.
        std::uint64_t generation = 0;
    };

    explicit LeaseTable(LeaseTimes times = {}) : times_(times) {}
    LeaseTable(const LeaseTable&) = delete;
    LeaseTable& operator=(const LeaseTable&) = delete;

    // Takes the slot for `session`, waiting while another chat holds it or gave it back less
    // than the hold-over ago. Fails with "cancelled" when `stop` is raised while waiting, and
    // with the time-out text after the give-up time.
    Result<LeaseGuard> acquire(SharedSlot slot, const std::string& session, const runtime::CancelFlag* stop);

    // Whether a chat other than `session` holds the desktop, or gave it back less than the
    // hold-over ago.
    bool desktop_busy(std::string_view session) const;
    // Whether `session` holds the desktop slot or was its last holder.
    bool holds_desktop(std::string_view session) const;
    // Empties every entry of `session` at once, with no hold-over.
    void clear_session(std::string_view session);

    std::optional<Entry> entry(SharedSlot slot) const;
    const LeaseTimes& times() const { return times_; }
    // Empties the whole table (tests).
    void reset();

private:
    friend class LeaseGuard;
    void release(SharedSlot slot, std::uint64_t generation);
    bool reserved_for_other(const Entry& e, std::string_view session,
                            std::chrono::steady_clock::time_point now) const;

    const LeaseTimes times_;
    mutable std::mutex mutex_;  // guards entries_; held for one attempt, release or test only
    std::array<std::optional<Entry>, k_shared_slot_count> entries_;
    std::uint64_t generations_ = 0;  // the last generation handed out, under mutex_
};

// The table of the process, which lives as long as it does.
LeaseTable& process_lease_table();

// The process table's desktop test and clean-up, for a run's stop and end.
bool desktop_lease_busy(std::string_view session);
void clear_session_leases(std::string_view session);

}  // namespace brind::tools
