#pragma once
// A channel of values from many senders to one receiver.
//
// Senders are copyable handles; when the last one is gone the channel reads as closed once
// its queued values are taken. The receiver is a single move-only handle; once it is gone,
// sends are dropped (send() answers false), so a producer that outlives its reader never
// piles up values nobody will read.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brind::runtime {

namespace channel_detail {

template <class T>
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

// What a timed or non-blocking receive found.
enum class RecvStatus { value, timeout, closed };

template <class T>
struct Received {
    RecvStatus status = RecvStatus::closed;
    std::optional<T> value;  // set exactly when status is value
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {
        if (shared_) {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
    }
    Sender(const Sender& other) : Sender(other.shared_) {}
    Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues `value`; false (and the value dropped) when the receiver is gone or this handle
    // is empty.
    bool send(T value) const {
        if (!shared_) return false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return false;
            shared_->queue.push_back(std::move(value));
        }
        shared_->ready.notify_one();
        return true;
    }

    // Gives this handle up; the channel closes when it was the last.
    void reset() {
        if (!shared_) return;
        bool last = false;
        {
            std::lock_guard lock(shared_->mutex);
            last = --shared_->senders == 0;
        }
        if (last) shared_->ready.notify_all();
        shared_.reset();
    }

    bool receiver_gone() const {
        if (!shared_) return true;
        std::lock_guard lock(shared_->mutex);
        return !shared_->receiver_alive;
    }

private:
    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            shared_ = std::move(other.shared_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Waits for the next value; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        if (!shared_) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
        return take(lock).value;
    }

    // Waits at most `timeout` for the next value.
    Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
        return recv_until(std::chrono::steady_clock::now() + timeout);
    }

    Received<T> recv_until(std::chrono::steady_clock::time_point deadline) {
        if (!shared_) return {};
        std::unique_lock lock(shared_->mutex);
        if (!shared_->ready.wait_until(lock, deadline,
                                       [&] { return !shared_->queue.empty() || shared_->senders == 0; })) {
            return {RecvStatus::timeout, std::nullopt};
        }
        return take(lock);
    }

    // Takes a queued value without waiting.
    Received<T> try_recv() {
        if (!shared_) return {};
        std::unique_lock lock(shared_->mutex);
        if (shared_->queue.empty() && shared_->senders > 0) return {RecvStatus::timeout, std::nullopt};
        return take(lock);
    }

    // Gives the receiving end up: queued values are dropped and later sends refused.
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            dropped.swap(shared_->queue);
        }
        shared_.reset();
    }

private:
    Received<T> take(std::unique_lock<std::mutex>&) {
        if (shared_->queue.empty()) return {RecvStatus::closed, std::nullopt};
        Received<T> out{RecvStatus::value, std::move(shared_->queue.front())};
        shared_->queue.pop_front();
        return out;
    }

    std::shared_ptr<channel_detail::Shared<T>> shared_;
};

// A new channel: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto shared = std::make_shared<channel_detail::Shared<T>>();
    Sender<T> sender(shared);
    return {std::move(sender), Receiver<T>(std::move(shared))};
}

// The channel type by name, for code that speaks of one channel as a whole.
template <class T>
struct Channel {
    using SenderType = Sender<T>;
    using ReceiverType = Receiver<T>;
    static std::pair<Sender<T>, Receiver<T>> make() { return make_channel<T>(); }
};

}  // namespace brind::runtime
