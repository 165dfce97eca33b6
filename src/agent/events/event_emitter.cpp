#include "agent/events/event_emitter.hpp"

#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

#include <pthread.h>

#include <exception>
#include <system_error>

namespace brind::agent {

namespace {

// Joins `next` onto `last` when both are pieces of the same stream: same chunk kind, same
// session, same parent (both absent, or both present and equal). True when joined.
bool merge_into(AgentEvent& last, AgentEvent& next) {
    if (last.body.index() != next.body.index() || last.session_id != next.session_id) return false;
    auto join = [](auto& a, auto& b) {
        if (a.parent_id != b.parent_id) return false;
        a.text += b.text;
        return true;
    };
    if (auto* a = std::get_if<AgentEvent::AssistantChunk>(&last.body))
        return join(*a, std::get<AgentEvent::AssistantChunk>(next.body));
    if (auto* a = std::get_if<AgentEvent::ReasoningChunk>(&last.body))
        return join(*a, std::get<AgentEvent::ReasoningChunk>(next.body));
    return false;
}

// Sends one already serialised event; a throwing sink loses that event only.
Result<void> send_text(const EventSink& sink, const std::string& text) {
    if (!sink) return {};
    try {
        sink(k_agent_event_name, text);
        return {};
    } catch (const std::exception& e) {
        return fail(std::string("the agent event could not be sent: ") + e.what());
    } catch (...) {
        return fail("the agent event could not be sent");
    }
}

}  // namespace

EventSink main_window_sink(shell::App& app) {
    return [&app](const std::string& event_name, const std::string& payload_json) {
        app.emit_json_text(event_name, payload_json);
    };
}

Result<void> dispatch_agent_event(const EventSink& sink, const AgentEvent& event) {
    return send_text(sink, to_json_text(event));
}

EventEmitter::EventEmitter(EventSink sink, std::chrono::milliseconds period)
    : sink_(std::move(sink)), period_(period) {}

EventEmitter::~EventEmitter() {
    std::thread sender;
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
        sender = std::move(sender_);
    }
    stop_cv_.notify_all();
    if (sender.joinable()) sender.join();
    flush();
}

void EventEmitter::emit(AgentEvent event) {
    if (event.is_chunk()) {
        {
            std::lock_guard lock(buffer_mutex_);
            if (buffer_.empty() || !merge_into(buffer_.back(), event)) buffer_.push_back(std::move(event));
        }
        if (!started_.load(std::memory_order_relaxed) && !started_.exchange(true)) start_sender();
        return;
    }
    // Serialised before the lock: other emitters wait on it only for the sends themselves.
    const std::string text = to_json_text(event);
    std::lock_guard lock(buffer_mutex_);
    drain_locked();
    (void)send_text(sink_, text);
}

void EventEmitter::flush() {
    std::lock_guard lock(buffer_mutex_);
    drain_locked();
}

void EventEmitter::drain_locked() {
    if (buffer_.empty()) return;
    std::vector<AgentEvent> taken;
    taken.swap(buffer_);
    std::string text;
    text.reserve(128);
    for (const AgentEvent& event : taken) {
        text.clear();
        append_json_text(text, event);
        (void)send_text(sink_, text);
    }
}

void EventEmitter::start_sender() {
    std::lock_guard lock(stop_mutex_);
    if (stopping_) return;
    try {
        sender_ = std::thread([this] { run_sender(); });
        pthread_setname_np(sender_.native_handle(), "chunk-sender");
    } catch (const std::system_error&) {
        // No thread: buffered chunks wait for the next non-chunk event. Not tried again.
    }
}

void EventEmitter::run_sender() {
    for (;;) {
        {
            // A fixed pause after each drain; a spurious wake-up sleeps on for the rest.
            std::unique_lock lock(stop_mutex_);
            if (stop_cv_.wait_for(lock, period_, [this] { return stopping_; })) return;
        }
        flush();
    }
}

void emit_agent_event(EventEmitter& emitter, AgentEvent event) { emitter.emit(std::move(event)); }

}  // namespace brind::agent
