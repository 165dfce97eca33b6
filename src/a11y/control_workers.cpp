#include "a11y/control_workers.hpp"

#include "a11y/acting.hpp"
#include "a11y/matching.hpp"
#include "platform/clock.hpp"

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
        return TypedControl{chosen.control, typed};
    }();
    request.reply.send(std::move(reply));
    finish(request.guard, request.reply);
}

bool start_type_worker(TypeRequest request) {
    return start_worker("atspi", [r = std::move(request)]() mutable { uia_type_into_control(std::move(r)); });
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
