#include "tools/dispatch/leases.hpp"

#include "platform/clock.hpp"

namespace brind::tools {
namespace {

using std::chrono::steady_clock;

std::size_t index(SharedSlot slot) { return static_cast<std::size_t>(slot); }

std::string time_out_text(SharedSlot slot, std::chrono::milliseconds give_up) {
    return "another chat has been using " + std::string(slot_display_name(slot)) + " for over " +
           std::to_string(std::chrono::duration_cast<std::chrono::minutes>(give_up).count()) +
           " minutes, so this step did not run. Carry on with work that does not need it, or tell the user it is "
           "busy and try again later.";
}

}  // namespace

std::string_view slot_display_name(SharedSlot slot) {
    switch (slot) {
        case SharedSlot::browser_pane: return "the browser pane";
        case SharedSlot::desktop: return "this PC's mouse and keyboard";
        case SharedSlot::user_chrome: return "the user's Chrome";
    }
    return "the browser pane";
}

LeaseGuard::LeaseGuard(LeaseGuard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)),
      slot_(other.slot_),
      holder_(std::move(other.holder_)),
      generation_(other.generation_),
      waited_(other.waited_),
      newly_taken_(other.newly_taken_) {}

void LeaseGuard::release() {
    if (auto* table = std::exchange(table_, nullptr)) table->release(slot_, generation_);
}

bool LeaseTable::reserved_for_other(const Entry& e, std::string_view session, steady_clock::time_point now) const {
    if (e.holder == session) return false;
    // Counting the holder's running calls, not flagging one, keeps the slot while any of
    // several parallel calls still drives it.
    if (e.running > 0) return true;
    return now < e.stamp || now - e.stamp < times_.hold_over;
}

Result<LeaseGuard> LeaseTable::acquire(SharedSlot slot, const std::string& session, const runtime::CancelFlag* stop) {
    const auto& clock = runtime::clock();
    const steady_clock::time_point start = clock.mono();
    for (;;) {
        const steady_clock::time_point now = clock.mono();
        {
            std::lock_guard lock(mutex_);
            auto& entry = entries_[index(slot)];
            std::optional<bool> newly_taken;
            if (!entry) {
                entry = Entry{session, now, 0, ++generations_};
                newly_taken = true;
            } else if (entry->holder == session) {
                newly_taken = false;
            } else if (!reserved_for_other(*entry, session, now)) {
                *entry = Entry{session, now, 0, ++generations_};
                newly_taken = true;
            }
            if (newly_taken) {
                entry->stamp = now;
                ++entry->running;
                return LeaseGuard(this, slot, session, entry->generation, now - start, *newly_taken);
            }
        }
        if (stop && stop->raised()) return fail("cancelled");
        if (now - start >= times_.give_up) return fail(time_out_text(slot, times_.give_up));
        clock.sleep_for(times_.poll, stop);
    }
}

void LeaseTable::release(SharedSlot slot, std::uint64_t generation) {
    const steady_clock::time_point now = runtime::clock().mono();
    std::lock_guard lock(mutex_);
    auto& entry = entries_[index(slot)];
    // A slot emptied meanwhile, made anew after a clean-up (by this chat or another) or taken
    // by another chat is left alone: this guard's call is not among those it counts.
    if (!entry || entry->generation != generation) return;
    if (entry->running > 0) --entry->running;
    entry->stamp = now;
}

bool LeaseTable::desktop_busy(std::string_view session) const {
    const steady_clock::time_point now = runtime::clock().mono();
    std::lock_guard lock(mutex_);
    const auto& entry = entries_[index(SharedSlot::desktop)];
    return entry && reserved_for_other(*entry, session, now);
}

bool LeaseTable::holds_desktop(std::string_view session) const {
    std::lock_guard lock(mutex_);
    const auto& entry = entries_[index(SharedSlot::desktop)];
    return entry && entry->holder == session;
}

void LeaseTable::clear_session(std::string_view session) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_)
        if (entry && entry->holder == session) entry.reset();
}

std::optional<LeaseTable::Entry> LeaseTable::entry(SharedSlot slot) const {
    std::lock_guard lock(mutex_);
    return entries_[index(slot)];
}

void LeaseTable::reset() {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) entry.reset();
}

LeaseTable& process_lease_table() {
    // Never destroyed: calls on detached threads may still give their slot back at exit.
    static LeaseTable* table = new LeaseTable();
    return *table;
}

bool desktop_lease_busy(std::string_view session) { return process_lease_table().desktop_busy(session); }

void clear_session_leases(std::string_view session) { process_lease_table().clear_session(session); }

}  // namespace brind::tools
