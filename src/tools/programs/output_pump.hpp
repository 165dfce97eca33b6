#pragma once
// Collects what a child writes to a pipe: a detached thread reads the pipe into a buffer
// behind its own mutex and reports once when it stops reading. The caller never waits for the
// thread itself, only for that report and only briefly, so a grandchild that holds the pipe
// open cannot hold the caller up; the thread then finishes on its own later.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.hpp"

namespace brind::tools {

inline constexpr std::size_t k_pump_read_bytes = 8192;
// How long a caller waits for the report after the child exited.
inline constexpr std::chrono::milliseconds k_pump_grace{750};

class OutputPump {
public:
    // True when the pump stopped reading within `limit`.
    bool wait_done(std::chrono::milliseconds limit);
    // A copy of the bytes read so far.
    std::string bytes();

    // The pump thread's side.
    void append(const char* data, std::size_t size);
    void finish();

private:
    std::mutex mutex_;  // guards buffer_ and done_
    std::condition_variable cv_;
    std::string buffer_;
    bool done_ = false;
};

// Starts the pump thread on `pipe`, which it owns and closes when it stops. It stops at end of
// file or at a read error other than an interruption, which it retries.
std::shared_ptr<OutputPump> start_output_pump(process::UniqueFd pipe);

// The pump thread's body.
void pump_child_output(process::UniqueFd pipe, std::shared_ptr<OutputPump> pump);

}  // namespace brind::tools
