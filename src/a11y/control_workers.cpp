#include "a11y/control_workers.hpp"

#include "a11y/acting.hpp"
#include "a11y/matching.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace brind::a11y {

namespace {

constexpr std::string_view k_component_interface = "org.a11y.atspi.Component";

bool raised(const runtime::CancelToken& flag) { return flag && flag->raised(); }

std::optional<std::string_view> role_view(const std::optional<std::string>& role) {
    if (!role) return std::nullopt;
    return std::string_view(*role);
}

// The entries of one walk and their describing fields, side by side in walk order.
struct WalkedLists {
    std::vector<UiControl> entries;
    std::vector<ListedControl> controls;
};

// A walk that the starter stopped waiting for answers the stopped text: its lists are cut short.
Result<WalkedLists> walk_lists(const AtspiConnection& c, const WorkerBase& request) {
    std::vector<UiControl> entries =
        TRY(walk_window_controls(c, request.facts, request.window, request.cancel.get()));
    if (raised(request.cancel)) return fail(std::string(k_stopped_before_acting_text));
    WalkedLists lists;
    lists.controls.reserve(entries.size());
    for (const auto& e : entries) lists.controls.push_back(e.control);
    lists.entries = std::move(entries);
    return lists;
}

std::optional<std::size_t> search(const WalkedLists& lists, std::string_view name,
                                  const std::optional<std::string>& role, bool typing) {
    if (lists.controls.empty()) return std::nullopt;
    return best_control_match(lists.controls, name, role_view(role), typing);
}

constexpr std::string_view k_text_interface = "org.a11y.atspi.Text";
constexpr std::uint32_t k_state_editable = 7;
constexpr std::uint32_t k_state_focused = 12;

// A field whose text can be read back as typed: a password field shows only its mask.
bool text_reads_back(const AtspiConnection& c, const AccessibleRef& object) {
    const auto interfaces = atspi_interfaces(c, object);
    if (std::find(interfaces.begin(), interfaces.end(), k_text_interface) == interfaces.end()) return false;
    const auto role = atspi_role_name(c, object);
    return role && *role != "password text";
}

std::optional<FieldText> read_field_text(const AtspiConnection& c, const AccessibleRef& object) {
    auto reply = c.call(object.bus_name, object.path, k_text_interface, "GetText",
                        [](dbus::Writer& w) { w.int32(0).int32(-1); });
    if (!reply) return std::nullopt;
    dbus::Reader r(*reply);
    auto text = r.string();
    if (!text) return std::nullopt;
    FieldText field{object, std::move(*text)};
    if (auto caret = c.call(object.bus_name, object.path, "org.freedesktop.DBus.Properties", "Get",
                            [](dbus::Writer& w) { w.string(k_text_interface).string("CaretOffset"); })) {
        dbus::Reader cr(*caret);
        if (auto inner = cr.variant("i"))
            if (auto value = inner->int32()) field.caret = *value;
    }
    if (auto selection = c.call(object.bus_name, object.path, k_text_interface, "GetSelection",
                                [](dbus::Writer& w) { w.int32(0); })) {
        dbus::Reader sr(*selection);
        if (auto start = sr.int32()) {
            if (auto end = sr.int32(); end && *start < *end) {
                field.selection_start = *start;
                field.selection_end = *end;
            }
        }
    }
    return field;
}

// The window's editable field that holds the keyboard focus, read.
std::optional<FieldText> focused_field(const AtspiConnection& c, const WalkedLists& lists) {
    for (const UiControl& e : lists.entries) {
        if (!is_editable_role(e.control.role)) continue;
        const auto states = atspi_states(c, e.object);
        if (!has_state(states, k_state_focused) || !has_state(states, k_state_editable)) continue;
        if (!text_reads_back(c, e.object)) return std::nullopt;
        return read_field_text(c, e.object);
    }
    return std::nullopt;
}

std::u32string decoded(std::string_view s, bool drop_returns) {
    std::u32string out;
    for (std::size_t at = 0; at < s.size();) {
        const text::DecodedChar d = text::decode_char(s, at);
        at += d.len ? d.len : 1;
        if (drop_returns && d.value == U'\r') continue;
        out.push_back(d.value);
    }
    return out;
}

template <class Body>
bool start_worker(const char* name, Body body) {
    auto shared = std::make_shared<Body>(std::move(body));
    return runtime::spawn_thread(name, [shared] { (*shared)(); });
}

// The end every worker shares: the guard released after the answers are out, then the
// channels closed in the given order.
template <class... Senders>
void finish(WindowScanGuard& guard, Senders&... senders) {
    guard.release();
    (senders.reset(), ...);
}

// The act of search-and-act on a control that is still the one found; nothing otherwise.
std::optional<std::string> act_if_unchanged(const AtspiConnection& c, const UiControl& chosen) {
    if (!control_unchanged(c, chosen)) return std::nullopt;
    return act_on_control(c, chosen.object, chosen.parent, chosen.control.role);
}

Result<void> sequence_stop_check(const SequenceRequest& r) {
    TRY(check_go_ahead(r.facts));
    if (raised(r.run_stop)) return fail(std::string(k_cancelled_text));
    return {};
}

bool never_acted_on(std::string_view role) { return role == "document" || role == "spinner" || role == "edit"; }

// Steps 2 to 4 of search-and-act, on the worker's one connection.
void search_and_act_steps(SequenceRequest& r) {
    auto connected = connect_accessibility_bus(r.call_timeout);
    if (!connected) {
        r.found.send(fail(connected.error()));
        return;
    }
    const AtspiConnection& c = *connected;
    auto first = walk_lists(c, r);
    if (!first) {
        r.found.send(fail(first.error()));
        return;
    }
    WalkedLists lists = std::move(*first);
    // A later walk that fails leaves the old lists in use.
    auto walk_again = [&] {
        if (auto fresh = walk_lists(c, r)) lists = std::move(*fresh);
        else return false;
        return true;
    };
    for (std::size_t n = 1; n <= r.steps.size(); ++n) {
        const SequenceStep& step = r.steps[n - 1];
        if (auto go = sequence_stop_check(r); !go) return (void)r.found.send(fail(go.error()));
        bool refreshed = false;
        auto choice = search(lists, step.wanted_name, step.wanted_role, false);
        if (!choice && walk_again()) {
            choice = search(lists, step.wanted_name, step.wanted_role, false);
            refreshed = choice.has_value();
        }
        if (!choice) {
            (void)runtime::clock().sleep_for(k_search_retry_pause, r.cancel.get());
            if (auto go = sequence_stop_check(r); !go) return (void)r.found.send(fail(go.error()));
            if (walk_again()) {
                choice = search(lists, step.wanted_name, step.wanted_role, false);
                refreshed = choice.has_value();
            }
        }
        if (!choice)
            return (void)r.found.send(
                fail(describe_missing_control(step.wanted_name, role_view(step.wanted_role), lists.controls)));
        const UiControl chosen = lists.entries[*choice];
        r.found.send(chosen.control);
        if (auto go = sequence_stop_check(r); !go) return (void)r.step.send(fail(go.error()));
        std::optional<std::string> word = act_if_unchanged(c, chosen);
        if (!word && !refreshed && !never_acted_on(chosen.control.role)) {
            const bool walked = walk_again();
            // A stop or cancel that came during the new walk is honoured before acting again.
            if (auto go = sequence_stop_check(r); !go) return (void)r.step.send(fail(go.error()));
            if (walked) {
                if (auto again = search(lists, step.wanted_name, step.wanted_role, false))
                    word = act_if_unchanged(c, lists.entries[*again]);
            }
        }
        if (!word) return (void)r.step.send(std::optional<std::string>{});
        r.step.send(std::move(word));
        if (n < r.step_count) (void)runtime::clock().sleep_for(k_step_pause, r.cancel.get());
    }
}

}  // namespace

void uia_list_controls(ListRequest request) {
    CurrentCancelScope scope(request.cancel);
    ListReply reply = [&]() -> ListReply {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        WalkedLists lists = TRY(walk_lists(c, request));
        return std::move(lists.controls);
    }();
    request.reply.send(std::move(reply));
    finish(request.guard, request.cancel, request.reply);
}

bool start_list_worker(ListRequest request) {
    return start_worker("atspi", [r = std::move(request)]() mutable { uia_list_controls(std::move(r)); });
}

void uia_type_into_control(TypeRequest request) {
    CurrentCancelScope scope(request.cancel);
    TypeReply reply = [&]() -> TypeReply {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        WalkedLists lists = TRY(walk_lists(c, request));
        const auto choice = search(lists, request.wanted_name, request.wanted_role, true);
        if (!choice) return fail(describe_missing_field(request.wanted_name));
        const UiControl& chosen = lists.entries[*choice];
        TRY(check_go_ahead(request.facts));
        if (!control_unchanged(c, chosen)) return fail(std::string(k_control_changed_text));
        // A field that refuses the focus may still take its text.
        (void)c.call(chosen.object.bus_name, chosen.object.path, k_component_interface, "GrabFocus");
        bool typed = false;
        // A "document" is a whole editor: it is focused, never overwritten.
        if (chosen.control.role == "edit" || chosen.control.role == "combobox") {
            const auto interfaces = atspi_interfaces(c, chosen.object);
            if (std::find(interfaces.begin(), interfaces.end(), k_editable_text_interface) != interfaces.end())
                typed = atspi_set_text_contents(c, chosen.object, request.text).value_or(false);
        }
        // Keys are to be sent: what the field holds now, to see afterwards what they added.
        std::optional<FieldText> before;
        if (!typed && text_reads_back(c, chosen.object)) before = read_field_text(c, chosen.object);
        return TypedControl{chosen.control, typed, std::move(before)};
    }();
    request.reply.send(std::move(reply));
    finish(request.guard, request.reply);
}

bool start_type_worker(TypeRequest request) {
    return start_worker("atspi", [r = std::move(request)]() mutable { uia_type_into_control(std::move(r)); });
}

void uia_read_field(FieldRequest request) {
    CurrentCancelScope scope(request.cancel);
    FieldReply reply = [&]() -> FieldReply {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        if (request.object) return read_field_text(c, *request.object);
        WalkedLists lists = TRY(walk_lists(c, request));
        return focused_field(c, lists);
    }();
    request.reply.send(std::move(reply));
    finish(request.guard, request.reply);
}

bool start_field_worker(FieldRequest request) {
    return start_worker("atspi-field", [r = std::move(request)]() mutable { uia_read_field(std::move(r)); });
}

TypedArrival typed_arrival(const FieldText& before, const FieldText& after, std::string_view typed) {
    const std::u32string wanted = decoded(typed, true);
    std::u32string base = decoded(before.text, false);
    const std::u32string now = decoded(after.text, false);
    std::size_t start = static_cast<std::size_t>(std::max<std::int32_t>(0, before.caret));
    if (before.selection_start < before.selection_end && before.selection_start >= 0 &&
        static_cast<std::size_t>(before.selection_end) <= base.size()) {
        base.erase(before.selection_start, before.selection_end - before.selection_start);
        start = static_cast<std::size_t>(before.selection_start);
    }
    start = std::min(start, base.size());
    TypedArrival out;
    out.expected = wanted.size();
    out.arrived = now.size() > base.size() ? now.size() - base.size() : 0;
    for (std::size_t i = 0; i < std::min(out.arrived, wanted.size()) && start + i < now.size(); ++i)
        if (now[start + i] == wanted[i]) ++out.in_place;
    return out;
}

void uia_invoke_control(InvokeRequest request) {
    CurrentCancelScope scope(request.cancel);
    InvokeOutcome outcome = [&]() -> InvokeOutcome {
        AtspiConnection c = TRY(connect_accessibility_bus(request.call_timeout));
        WalkedLists lists = TRY(walk_lists(c, request));
        const auto choice = search(lists, request.wanted_name, request.wanted_role, false);
        if (!choice)
            return fail(describe_missing_control(request.wanted_name, role_view(request.wanted_role), lists.controls));
        const UiControl& chosen = lists.entries[*choice];
        request.found.send(chosen.control);
        TRY(check_go_ahead(request.facts));
        if (!control_unchanged(c, chosen)) return fail(std::string(k_control_changed_text));
        InvokeAction action;
        action.word = act_on_control(c, chosen.object, chosen.parent, chosen.control.role);
        action.nothing_done = !action.word;
        return action;
    }();
    request.reply.send(std::move(outcome));
    finish(request.guard, request.found, request.reply);
}

bool start_invoke_worker(InvokeRequest request) {
    return start_worker("atspi-press", [r = std::move(request)]() mutable { uia_invoke_control(std::move(r)); });
}

void uia_search_and_act(SequenceRequest request) {
    CurrentCancelScope scope(request.cancel);
    search_and_act_steps(request);
    finish(request.guard, request.found, request.step);
}

bool start_sequence_worker(SequenceRequest request) {
    return start_worker("atspi-batch", [r = std::move(request)]() mutable { uia_search_and_act(std::move(r)); });
}

}  // namespace brind::a11y
