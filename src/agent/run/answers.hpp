#pragma once
// Answers the user gives to steps of a turn that wait for them: the approval of a tool call,
// the answers to the agent's questions, and the replies to the delegation engine's dialogs.
//
// Each kind has one process-wide registry. The waiting side opens an entry before it tells
// the page about the step, puts the entry's id into its event, and waits; the answer
// command delivers by that id. An entry takes at most one answer, and delivering and the
// waiting side's giving up are settled under one lock, so exactly one of them wins: either
// the waiting side receives the answer (deliver says true) or the answer is dropped (false).
//
//   auto pending = approval_answers().open(session);          // before the event
//   emit_agent_event(events, {session, AgentEvent::Confirm{pending.id(), ...}});
//   auto answer = pending.wait(stop);                         // error "cancelled" on stop
//   // pending going out of scope removes the entry if nobody answered
//
// Ids are "confirm-", "ask-" or "dialog-" followed by 32 hex digits drawn from the OS's
// random source: the page can answer a step only when it was told the id, and a script in
// another page cannot guess one. Each entry also records the session it belongs to, so an
// answer that names a session reaches only that session's steps.
//
// The dialog registry makes its own ids as well: the engine's request ids are its own
// business, so the runner keeps the engine's id to itself, shows the page the registry's id
// in its dialog event, and answers the engine under the engine's id.

#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::agent {

// The user's decision on one tool call that needed approval.
struct ApprovalAnswer {
    bool allow = false;
    bool remember = false;  // allow such steps for the rest of the chat
    bool operator==(const ApprovalAnswer&) const = default;
};

// The answer to one question of an `ask` event.
struct AskReply {
    std::vector<std::string> values;  // chosen option labels or the typed text
    bool skipped = false;
    bool remember = false;
    bool operator==(const AskReply&) const = default;
};

// The answers to one `ask` event, one reply per question in the questions' order.
struct AskAnswer {
    std::vector<AskReply> answers;
    bool cancelled = false;  // dismissed without answering
    bool timed_out = false;  // `timedOut`: the page's wait ran out and it chose the recommended options
    bool operator==(const AskAnswer&) const = default;
};

// The reply to one dialog of the delegation engine; which field is given depends on the
// dialog's kind. Absent and null both read as not given.
struct UiDialogAnswer {
    std::optional<std::string> value;  // select, input and editor dialogs
    std::optional<bool> confirmed;     // confirm dialogs
    std::optional<bool> cancelled;     // dismissed, or the dialog's own time ran out
    bool operator==(const UiDialogAnswer&) const = default;
};

// Readers of the page's answer records: an object (unknown keys ignored), or an array giving
// the fields in the order above. An AskAnswer or AskReply array holds 1 to 3 elements (the
// missing ones take their defaults); a UiDialogAnswer array 0 to 3. Errors are the reader
// texts ("missing field `answers`", "invalid type: ..., expected struct AskAnswer",
// "invalid length 4, expected fewer elements in array", ...).
Result<AskReply> read_ask_reply(const nlohmann::json& value);
Result<AskAnswer> read_ask_answer(const nlohmann::json& value);
Result<UiDialogAnswer> read_ui_dialog_answer(const nlohmann::json& value);

// 32 lower-case hex digits from 128 bits of the kernel's random source.
std::string random_answer_token();

// Slices of a limited wait: how often it looks at the process clock (runtime::clock()).
inline constexpr std::chrono::milliseconds k_answer_wait_slice{100};

template <typename T>
class AnswerRegistry;

namespace detail {
template <typename T>
struct AnswerSlot;
}

// One open entry, held by the waiting side. Move-only; going out of scope removes the entry
// when it is still registered and drops any answer that arrives later. The registry must
// outlive it (the process-wide ones always do).
template <typename T>
class PendingAnswer {
public:
    PendingAnswer(PendingAnswer&& other) noexcept;
    PendingAnswer& operator=(PendingAnswer&& other) noexcept;
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer();

    // The id to put into the step's event.
    const std::string& id() const { return id_; }
    const std::string& session() const { return session_; }

    // Waits until the answer arrives or `stop` (may be null) is raised; a stop ends the wait
    // with the error "cancelled". Either way the entry is gone afterwards. Call once.
    Result<T> wait(const runtime::CancelFlag* stop);
    // The same with a time limit measured on runtime::clock(): nothing when it ran out.
    Result<std::optional<T>> wait_for(const runtime::CancelFlag* stop, std::chrono::milliseconds limit);

private:
    friend class AnswerRegistry<T>;
    PendingAnswer(AnswerRegistry<T>* registry, std::string id, std::string session,
                  std::shared_ptr<detail::AnswerSlot<T>> slot);
    Result<std::optional<T>> wait_impl(const runtime::CancelFlag* stop,
                                       std::optional<std::chrono::milliseconds> limit);
    // Closes the slot and removes the entry; safe to call more than once.
    void finish();

    AnswerRegistry<T>* registry_ = nullptr;
    std::string id_;
    std::string session_;
    std::shared_ptr<detail::AnswerSlot<T>> slot_;
};

// A process-wide table of open entries for one kind of answer. Its lock is held only for the
// map operation, never while an answer is handed over.
template <typename T>
class AnswerRegistry {
public:
    // `prefix` starts every id: "confirm-", "ask-", "dialog-".
    explicit AnswerRegistry(std::string prefix);
    AnswerRegistry(const AnswerRegistry&) = delete;
    AnswerRegistry& operator=(const AnswerRegistry&) = delete;

    // A new entry with a fresh id for a step of `session`.
    PendingAnswer<T> open(std::string session);

    // Hands `answer` to the entry `id` and removes the entry. False, and nothing changes,
    // when no entry has that id or, with `session` given, the entry belongs to another
    // session. False too when the waiting side gave up at the same moment (the answer is
    // dropped). True when the waiting side receives it.
    bool deliver(std::string_view id, T answer, std::optional<std::string_view> session = std::nullopt);

    // Whether an entry with that id is open.
    bool holds(std::string_view id) const;
    // Forgets every entry; their waiting sides end with the error "no answer is awaited", as
    // when the channel closed without an answer.
    void reset_for_tests();

private:
    friend class PendingAnswer<T>;
    struct Entry {
        std::string session;
        std::shared_ptr<detail::AnswerSlot<T>> slot;
    };
    // Removes `id` when it still holds `slot`.
    void remove(const std::string& id, const detail::AnswerSlot<T>* slot);

    const std::string prefix_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

extern template class PendingAnswer<ApprovalAnswer>;
extern template class PendingAnswer<AskAnswer>;
extern template class PendingAnswer<UiDialogAnswer>;
extern template class AnswerRegistry<ApprovalAnswer>;
extern template class AnswerRegistry<AskAnswer>;
extern template class AnswerRegistry<UiDialogAnswer>;

// The three process-wide registries (created on first use, never destroyed).
AnswerRegistry<ApprovalAnswer>& approval_answers();
AnswerRegistry<AskAnswer>& question_answers();
AnswerRegistry<UiDialogAnswer>& dialog_answers();

}  // namespace brind::agent
