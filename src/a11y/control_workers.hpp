#pragma once
// The workers that read and act on a window's named controls, each the body of a thread of
// its own for one request: the control list, typing into a field, invoking a control, and
// search-and-act over a run of sequence steps. Each holds the window's scan guard until it has
// answered, connects once, and answers over unbounded channels whose receiving ends may
// already be gone (such sends are dropped). Nothing is done to a control once the go-ahead is
// refused or the control turned out to have changed.

#include "a11y/atspi.hpp"
#include "a11y/scan_table.hpp"
#include "a11y/walk.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brind::a11y {

inline constexpr std::chrono::milliseconds k_search_retry_pause{250};
inline constexpr std::chrono::milliseconds k_step_pause{15};
inline constexpr std::string_view k_cancelled_text = "cancelled";

// What every request carries besides its own fields.
struct WorkerBase {
    WindowScanGuard guard;
    std::uint32_t window = 0;
    runtime::CancelToken cancel;  // raised by the starter when it stops waiting
    DesktopFacts facts;
    std::chrono::milliseconds call_timeout = k_atspi_call_timeout;
};

// ---- the control list ----

using ListReply = Result<std::vector<ListedControl>>;

struct ListRequest : WorkerBase {
    runtime::Sender<ListReply> reply;
};

void uia_list_controls(ListRequest request);
bool start_list_worker(ListRequest request);

// ---- typing ----

// What a field holds, as its Text interface reads it; offsets count characters.
struct FieldText {
    AccessibleRef object;
    std::string text;
    std::int32_t caret = 0;
    std::int32_t selection_start = 0, selection_end = 0;  // equal: nothing selected
};

struct TypedControl {
    ListedControl control;
    bool typed = false;  // the text went in through EditableText
    // The field before its keys were sent, when it can be read back (keys are to be sent).
    std::optional<FieldText> before;
};
using TypeReply = Result<TypedControl>;

struct TypeRequest : WorkerBase {
    runtime::Sender<TypeReply> reply;
    std::string wanted_name;
    std::string text;
    std::optional<std::string> wanted_role;
};

void uia_type_into_control(TypeRequest request);
bool start_type_worker(TypeRequest request);

// ---- reading a field back ----

using FieldReply = Result<std::optional<FieldText>>;

// Reads `object`'s text, or, without one, the text of the window's editable field that holds
// the keyboard focus; nothing when there is none or it cannot be read.
struct FieldRequest : WorkerBase {
    runtime::Sender<FieldReply> reply;
    std::optional<AccessibleRef> object;
};

void uia_read_field(FieldRequest request);
bool start_field_worker(FieldRequest request);

// How much of `typed` reached the field between `before` and `after`: the characters added
// (a selection is replaced), and how many of them stand where they belong, counted from
// where the text went in. A carriage return is never typed.
struct TypedArrival {
    std::size_t expected = 0;
    std::size_t arrived = 0;
    std::size_t in_place = 0;
    bool whole() const { return arrived == expected && in_place == expected; }
};
TypedArrival typed_arrival(const FieldText& before, const FieldText& after, std::string_view typed);

// ---- invoking ----

struct InvokeAction {
    bool nothing_done = false;
    bool unconfirmed = false;  // the starter's own guess when no answer came in time
    std::optional<std::string> word;
};
using InvokeOutcome = Result<InvokeAction>;

struct InvokeRequest : WorkerBase {
    runtime::Sender<ListedControl> found;
    runtime::Sender<InvokeOutcome> reply;
    std::string wanted_name;
    std::optional<std::string> wanted_role;
};

void uia_invoke_control(InvokeRequest request);
bool start_invoke_worker(InvokeRequest request);

// ---- search and act ----

struct SequenceStep {
    std::string wanted_name;
    std::optional<std::string> wanted_role;
};

using FoundMessage = Result<ListedControl>;
// A reply word when the step was acted on; nothing when nothing was run on its control.
using StepReply = Result<std::optional<std::string>>;

struct SequenceRequest : WorkerBase {
    runtime::Sender<FoundMessage> found;
    runtime::Sender<StepReply> step;
    std::vector<SequenceStep> steps;
    runtime::CancelToken run_stop;  // the agent run's stop flag
    std::size_t step_count = 0;
};

void uia_search_and_act(SequenceRequest request);
bool start_sequence_worker(SequenceRequest request);

}  // namespace brind::a11y
