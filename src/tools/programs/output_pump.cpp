#include "tools/programs/output_pump.hpp"

#include <cerrno>
#include <thread>

#include <unistd.h>

namespace brind::tools {

bool OutputPump::wait_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
}

std::string OutputPump::bytes() {
    std::lock_guard lock(mutex_);
    return buffer_;
}

void OutputPump::append(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    buffer_.append(data, size);
}

void OutputPump::finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

void pump_child_output(process::UniqueFd pipe, std::shared_ptr<OutputPump> pump) {
    char chunk[k_pump_read_bytes];
    for (;;) {
        const ssize_t n = ::read(pipe.get(), chunk, sizeof chunk);
        // A signal that lands mid-read must not cut the dump short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pump->append(chunk, static_cast<std::size_t>(n));
    }
    pump->finish();
}

std::shared_ptr<OutputPump> start_output_pump(process::UniqueFd pipe) {
    auto pump = std::make_shared<OutputPump>();
    std::thread(pump_child_output, std::move(pipe), pump).detach();
    return pump;
}

}  // namespace brind::tools
