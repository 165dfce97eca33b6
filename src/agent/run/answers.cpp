#include "agent/run/answers.hpp"

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"

#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace brind::agent {

namespace bj = brind::json;

namespace detail {

// The one-answer channel between a deliverer and the waiting side. `closed` is set by the
// waiting side when it stops waiting; a value stored before that is still received.
template <typename T>
struct AnswerSlot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
};

}  // namespace detail

namespace {

constexpr std::string_view k_not_awaited = "no answer is awaited";

using brind::json::invalid_length;

Result<std::vector<AskReply>> read_replies(const nlohmann::json& value) {
    if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
    std::vector<AskReply> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(TRY(read_ask_reply(element)));
    return out;
}

// Optional fields of the dialog reply: null and absent mean not given.
template <typename V>
Result<std::optional<V>> read_nullable(const nlohmann::json* value, Result<V> (*read)(const nlohmann::json&)) {
    if (!value || value->is_null()) return std::optional<V>();
    return std::optional<V>(TRY(read(*value)));
}

}  // namespace

Result<AskReply> read_ask_reply(const nlohmann::json& value) {
    AskReply out;
    if (value.is_array()) {
        if (value.empty()) return fail(invalid_length(0, "struct AskReply with 3 elements"));
        if (value.size() > 3) return fail(invalid_length(value.size(), "fewer elements in array"));
        out.values = TRY(bj::read_string_list(value[0]));
        if (value.size() > 1) out.skipped = TRY(bj::read_bool(value[1]));
        if (value.size() > 2) out.remember = TRY(bj::read_bool(value[2]));
        return out;
    }
    auto rec = TRY(bj::RecordReader::open(value, "AskReply"));
    out.values = TRY(rec.required("values", bj::read_string_list));
    out.skipped = TRY(rec.or_default("skipped", bj::read_bool, false));
    out.remember = TRY(rec.or_default("remember", bj::read_bool, false));
    return out;
}

Result<AskAnswer> read_ask_answer(const nlohmann::json& value) {
    AskAnswer out;
    if (value.is_array()) {
        if (value.empty()) return fail(invalid_length(0, "struct AskAnswer with 3 elements"));
        if (value.size() > 3) return fail(invalid_length(value.size(), "fewer elements in array"));
        out.answers = TRY(read_replies(value[0]));
        if (value.size() > 1) out.cancelled = TRY(bj::read_bool(value[1]));
        if (value.size() > 2) out.timed_out = TRY(bj::read_bool(value[2]));
        return out;
    }
    auto rec = TRY(bj::RecordReader::open(value, "AskAnswer"));
    const nlohmann::json* answers = rec.find("answers");
    if (!answers) return fail(bj::missing_field("answers"));
    out.answers = TRY(read_replies(*answers));
    out.cancelled = TRY(rec.or_default("cancelled", bj::read_bool, false));
    out.timed_out = TRY(rec.or_default("timedOut", bj::read_bool, false));
    return out;
}

Result<UiDialogAnswer> read_ui_dialog_answer(const nlohmann::json& value) {
    UiDialogAnswer out;
    if (value.is_array()) {
        if (value.size() > 3) return fail(invalid_length(value.size(), "fewer elements in array"));
        auto at = [&](std::size_t i) { return i < value.size() ? &value[i] : nullptr; };
        out.value = TRY(read_nullable<std::string>(at(0), bj::read_string));
        out.confirmed = TRY(read_nullable<bool>(at(1), bj::read_bool));
        out.cancelled = TRY(read_nullable<bool>(at(2), bj::read_bool));
        return out;
    }
    auto rec = TRY(bj::RecordReader::open(value, "UiDialogAnswer"));
    out.value = TRY(read_nullable<std::string>(rec.find("value"), bj::read_string));
    out.confirmed = TRY(read_nullable<bool>(rec.find("confirmed"), bj::read_bool));
    out.cancelled = TRY(read_nullable<bool>(rec.find("cancelled"), bj::read_bool));
    return out;
}

std::string random_answer_token() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Without the kernel's random source no id would be safe to hand out; a predictable
            // one would let any page answer approvals, so there is no fallback.
            std::perror("getrandom");
            std::abort();
        }
    }
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out.push_back(k_hex[b >> 4]);
        out.push_back(k_hex[b & 0xF]);
    }
    return out;
}

// ---- PendingAnswer -------------------------------------------------------------------------

template <typename T>
PendingAnswer<T>::PendingAnswer(AnswerRegistry<T>* registry, std::string id, std::string session,
                                std::shared_ptr<detail::AnswerSlot<T>> slot)
    : registry_(registry), id_(std::move(id)), session_(std::move(session)), slot_(std::move(slot)) {}

template <typename T>
PendingAnswer<T>::PendingAnswer(PendingAnswer&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      id_(std::move(other.id_)),
      session_(std::move(other.session_)),
      slot_(std::move(other.slot_)) {}

template <typename T>
PendingAnswer<T>& PendingAnswer<T>::operator=(PendingAnswer&& other) noexcept {
    if (this != &other) {
        finish();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = std::move(other.id_);
        session_ = std::move(other.session_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

template <typename T>
PendingAnswer<T>::~PendingAnswer() {
    finish();
}

template <typename T>
void PendingAnswer<T>::finish() {
    if (!slot_) return;
    {
        // Closed before the entry goes, so a deliverer that already took the entry out sees
        // that nobody listens any more and reports false.
        std::lock_guard lock(slot_->mutex);
        slot_->closed = true;
        slot_->value.reset();
    }
    if (registry_) registry_->remove(id_, slot_.get());
    slot_.reset();
}

template <typename T>
Result<T> PendingAnswer<T>::wait(const runtime::CancelFlag* stop) {
    auto r = TRY(wait_impl(stop, std::nullopt));
    if (!r) return fail(std::string(k_not_awaited));  // only a limited wait can run out
    return std::move(*r);
}

template <typename T>
Result<std::optional<T>> PendingAnswer<T>::wait_for(const runtime::CancelFlag* stop,
                                                    std::chrono::milliseconds limit) {
    return wait_impl(stop, limit);
}

template <typename T>
Result<std::optional<T>> PendingAnswer<T>::wait_impl(const runtime::CancelFlag* stop,
                                                     std::optional<std::chrono::milliseconds> limit) {
    if (!slot_) return fail(std::string(k_not_awaited));
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limit) deadline = runtime::clock().mono() + *limit;

    // Destroyed after the slot's lock is released below: the callback takes that lock itself
    // (so the wake-up cannot slip in between the check and the wait).
    std::shared_ptr<detail::AnswerSlot<T>> slot = slot_;
    runtime::CancelCallback wake(stop, [slot] {
        { std::lock_guard lock(slot->mutex); }
        slot->cv.notify_all();
    });

    Result<std::optional<T>> out = std::optional<T>();
    {
        std::unique_lock lock(slot->mutex);
        for (;;) {
            // An answer that is already in wins over a stop raised at the same moment: its
            // deliverer has been told it arrived.
            if (slot->value) {
                out = std::optional<T>(std::move(*slot->value));
                slot->value.reset();
                break;
            }
            if (slot->closed) {
                out = fail(std::string(k_not_awaited));
                break;
            }
            if (stop && stop->raised()) {
                out = fail(std::string(http::k_cancelled));
                break;
            }
            if (deadline && runtime::clock().mono() >= *deadline) break;  // ran out: nothing
            // A limited wait looks at the process clock between slices, so a test clock that
            // is moved by hand is noticed too.
            if (deadline)
                slot->cv.wait_for(lock, k_answer_wait_slice);
            else
                slot->cv.wait(lock);
        }
        slot->closed = true;
    }
    finish();
    return out;
}

// ---- AnswerRegistry ------------------------------------------------------------------------

template <typename T>
AnswerRegistry<T>::AnswerRegistry(std::string prefix) : prefix_(std::move(prefix)) {}

template <typename T>
PendingAnswer<T> AnswerRegistry<T>::open(std::string session) {
    auto slot = std::make_shared<detail::AnswerSlot<T>>();
    std::string id;
    {
        std::lock_guard lock(mutex_);
        do {
            id = prefix_ + random_answer_token();
        } while (entries_.contains(id));
        entries_.emplace(id, Entry{session, slot});
    }
    return PendingAnswer<T>(this, std::move(id), std::move(session), std::move(slot));
}

template <typename T>
bool AnswerRegistry<T>::deliver(std::string_view id, T answer, std::optional<std::string_view> session) {
    std::shared_ptr<detail::AnswerSlot<T>> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return false;
        // Another session's step keeps waiting for its own answer.
        if (session && it->second.session != *session) return false;
        slot = std::move(it->second.slot);
        entries_.erase(it);
    }
    {
        std::lock_guard lock(slot->mutex);
        if (slot->closed) return false;
        slot->value = std::move(answer);
    }
    slot->cv.notify_all();
    return true;
}

template <typename T>
bool AnswerRegistry<T>::holds(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return entries_.find(id) != entries_.end();
}

template <typename T>
void AnswerRegistry<T>::reset_for_tests() {
    std::map<std::string, Entry, std::less<>> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(entries_);
    }
    // Each waiting side ends as on a channel closed without an answer, rather than waiting on
    // an entry nobody can reach any more.
    for (auto& [id, entry] : dropped) {
        {
            std::lock_guard lock(entry.slot->mutex);
            entry.slot->closed = true;
        }
        entry.slot->cv.notify_all();
    }
}

template <typename T>
void AnswerRegistry<T>::remove(const std::string& id, const detail::AnswerSlot<T>* slot) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.slot.get() == slot) entries_.erase(it);
}

template class PendingAnswer<ApprovalAnswer>;
template class PendingAnswer<AskAnswer>;
template class PendingAnswer<UiDialogAnswer>;
template class AnswerRegistry<ApprovalAnswer>;
template class AnswerRegistry<AskAnswer>;
template class AnswerRegistry<UiDialogAnswer>;

AnswerRegistry<ApprovalAnswer>& approval_answers() {
    static auto* registry = new AnswerRegistry<ApprovalAnswer>("confirm-");
    return *registry;
}

AnswerRegistry<AskAnswer>& question_answers() {
    static auto* registry = new AnswerRegistry<AskAnswer>("ask-");
    return *registry;
}

AnswerRegistry<UiDialogAnswer>& dialog_answers() {
    static auto* registry = new AnswerRegistry<UiDialogAnswer>("dialog-");
    return *registry;
}

}  // namespace brind::agent
