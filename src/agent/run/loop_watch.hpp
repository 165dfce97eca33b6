#pragma once
// Reads one attempt's answer or reasoning sentence by sentence while it streams and fires
// when the model talks about acting instead of acting: it keeps announcing steps, talks
// about making the call, or repeats itself. It only reads; what is shown is not changed.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace brind::agent {

struct LoopWatchEntry {
    std::optional<std::string> sentence;
    bool meta = false;
    bool announcement = false;
};

struct LoopWatch {
    explicit LoopWatch(bool answer_side) : answer_side(answer_side) {}

    std::string pending;
    std::string last_sentence;
    std::uint32_t repeat_count = 0;
    std::deque<LoopWatchEntry> recent;  // at most k_loop_watch_ring entries, oldest first
    std::optional<std::string> reason;
    bool in_code = false;
    bool answer_side;
};

inline constexpr std::size_t k_loop_watch_ring = 40;
inline constexpr std::size_t k_loop_watch_max_pending = 2000;

// Appends a streamed piece and checks every sentence it completes; true when a check fired.
bool feed_loop_watch(LoopWatch& watch, std::string_view piece);
// Checks one sentence; true (with `reason` set) when the watch fires.
bool check_loop_sentence(LoopWatch& watch, std::string_view sentence);
// The newest recorded sentences (at most six, newest first), joined with " | ".
std::string latest_loop_lines(const LoopWatch& watch);

}  // namespace brind::agent
