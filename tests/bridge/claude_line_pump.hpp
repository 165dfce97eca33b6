#pragma once
// A child's standard output read the way a bridged session reads it, for the driver tests
// that run a real child: lines through the capped line reader (8 KiB buffer, 8 MiB cap), each
// fed to the driver under its lock, the outputs kept in order, Send lines written back at
// once. The test writes the driver's other lines itself and waits for outputs by condition.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/base/protocol_driver.hpp"
#include "platform/process.hpp"
#include "platform/process_lines.hpp"

namespace brind::bridge::rig {

class LinePump {
public:
    LinePump(ProtocolDriver& driver, std::unique_ptr<process::Child> child)
        : driver_(driver), child_(std::move(child)), stdin_(child_->take_stdin()) {
        reader_ = std::thread([this, out = child_->take_stdout()]() mutable { read(std::move(out)); });
    }
    LinePump(const LinePump&) = delete;
    LinePump& operator=(const LinePump&) = delete;
    ~LinePump() {
        end_child();
        if (reader_.joinable()) reader_.join();
    }

    void send(const nlohmann::json& line) { process::send_json_line(stdin_, line); }
    // Runs `call` on the driver under its lock.
    template <class F>
    auto with_driver(F&& call) {
        std::lock_guard lock(mutex_);
        return call(driver_);
    }

    // Waits until `done` holds for the outputs so far (or the output ended); true when it held.
    bool wait_for(const std::function<bool(const DriverOutputs&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return done(outputs_) || ended_; }) && done(outputs_);
    }
    // Waits until the child's output has ended.
    bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return ended_; });
    }
    DriverOutputs outputs() {
        std::lock_guard lock(mutex_);
        return outputs_;
    }
    std::size_t lines_read() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The longest line handed to the driver, in bytes.
    std::size_t longest_line() {
        std::lock_guard lock(mutex_);
        return longest_;
    }
    process::Child& child() { return *child_; }
    // Kills the child's group and reaps it.
    void end_child() {
        stdin_.close();
        process::kill_process_group(*child_);
    }

private:
    void read(process::UniqueFd out) {
        process::LineReader reader(std::move(out));
        for (;;) {
            process::LineRead line = reader.read_line_capped(process::k_json_line_cap);
            if (!line.is_line()) break;
            std::vector<nlohmann::json> writes;
            {
                std::lock_guard lock(mutex_);
                ++lines_;
                longest_ = std::max(longest_, line.text.size());
                for (auto& o : driver_.on_line(line.text)) {
                    if (const auto* s = std::get_if<Send>(&o)) writes.push_back(s->message);
                    outputs_.push_back(std::move(o));
                }
                driver_.session_id();
            }
            for (const auto& w : writes) send(w);
            cv_.notify_all();
        }
        reader.close();
        stdin_.close();
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    }

    ProtocolDriver& driver_;
    std::unique_ptr<process::Child> child_;
    process::StdinSlot stdin_;
    std::mutex mutex_;  // guards the driver, outputs_, lines_ and ended_
    std::condition_variable cv_;
    DriverOutputs outputs_;
    std::size_t lines_ = 0;
    std::size_t longest_ = 0;
    bool ended_ = false;
    std::thread reader_;
};

// A child that plays back a line_tap recording edited into a fault case
// (tests/programs/replay_tap.py), its standard input piped and its errors dropped.
inline std::unique_ptr<process::Child> spawn_playback(const std::string& recording) {
    process::SpawnOptions options;
    // Debian's python3 (the stand-ins are written for it), not a version manager's shim.
    options.argv = {"/usr/bin/python3", std::string(BRIND_TEST_PROGRAMS) + "/replay_tap.py", recording};
    options.in = process::SpawnOptions::Stdio::pipe;
    options.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(std::move(options));
    if (!child) throw std::runtime_error(child.error().message());
    return std::move(*child);
}

// The events of one kind among `outputs`, in order.
template <class Body>
std::vector<Body> event_bodies(const DriverOutputs& outputs) {
    std::vector<Body> out;
    for (const auto& o : outputs)
        if (const auto* e = std::get_if<agent::AgentEvent>(&o))
            if (const auto* b = std::get_if<Body>(&e->body)) out.push_back(*b);
    return out;
}

// Counters over a list of outputs, for the waits.
inline std::size_t count_turn_done(const DriverOutputs& outputs) {
    std::size_t n = 0;
    for (const auto& o : outputs) n += std::holds_alternative<TurnDone>(o);
    return n;
}

}  // namespace brind::bridge::rig
