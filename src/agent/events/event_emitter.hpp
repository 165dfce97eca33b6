#pragma once
// The one road by which the back end tells the page about agent turns.
//
// Streamed text (`assistant_chunk`, `reasoning_chunk`) is held back in a buffer where each
// piece is joined onto the one before it when kind, session and parent match; a sender
// thread hands the buffer on every 50 ms, so a stream of tiny pieces costs the page about
// twenty events a second. Every other kind first sends whatever the buffer holds and then
// goes out at once, so the page sees all events in the order they were emitted, across
// threads.

#include "agent/events/agent_event.hpp"
#include "platform/result.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brind::shell {
class App;
}

namespace brind::agent {

// The event name the page listens to.
inline constexpr const char* k_agent_event_name = "agent-event";
// Pause between two drains of the chunk buffer.
inline constexpr std::chrono::milliseconds k_chunk_send_period{50};

// Where a serialised event goes: the event name and the payload's JSON text. It is called
// with the emitter's buffer lock held, one event at a time in emit order, so it must not
// block on another thread that may itself emit (the main thread above all) and must not
// emit through the same emitter.
using EventSink = std::function<void(const std::string& event_name, const std::string& payload_json)>;

// The page of window "main" and nothing else: other windows (the browser pane) may show
// pages that are not ours. App::emit only queues and posts to the main loop, so it never
// waits for the main thread. `app` must outlive every emitter that uses the sink.
EventSink main_window_sink(shell::App& app);

// Serialises one event and hands it to the sink under the name "agent-event". Bridged
// turns call it directly, without the buffer; their events are ordered among themselves
// only. Fails only when the sink throws; callers ignore the error (the event is lost).
Result<void> dispatch_agent_event(const EventSink& sink, const AgentEvent& event);

class EventEmitter {
public:
    // `period`: the pause between drains; tests lengthen it to hold chunks back, or
    // shorten it.
    explicit EventEmitter(EventSink sink, std::chrono::milliseconds period = k_chunk_send_period);
    // Stops the sender thread and sends what is still buffered. No emit may run meanwhile.
    ~EventEmitter();

    EventEmitter(const EventEmitter&) = delete;
    EventEmitter& operator=(const EventEmitter&) = delete;

    // Any thread; never fails towards the caller. A chunk is buffered (joined onto the last
    // buffered event when kind, session_id and parent_id match) and the first one starts the
    // sender thread. Any other kind sends the buffer, oldest first, then itself, before it
    // returns. Blocks only for the buffer lock and for those sends.
    void emit(AgentEvent event);

    // Sends what the buffer holds now, as the sender thread would.
    void flush();

    // Whether a chunk has started the sender thread.
    bool sender_started() const { return started_.load(); }

private:
    void start_sender();
    void run_sender();
    // Sends and empties the buffer; the caller holds `buffer_mutex_`.
    void drain_locked();

    const EventSink sink_;
    const std::chrono::milliseconds period_;

    // Held through every send, so that sends happen one at a time in emit order.
    std::mutex buffer_mutex_;
    std::vector<AgentEvent> buffer_;  // chunk events only

    std::atomic<bool> started_{false};
    // Guards stopping_ and sender_; never held together with buffer_mutex_.
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread sender_;
};

// The producers' call: `emitter` is the run's, taken from its context.
void emit_agent_event(EventEmitter& emitter, AgentEvent event);

}  // namespace brind::agent
