// The keyboard tools: text typed into the focused window or a named field, and key
// combinations, with the count of undo presses the dispatcher's loop guard reads.
#include "desktop/tools/desktop_tools.hpp"

#include "a11y/matching.hpp"

#include "desktop/access/access_requests.hpp"
#include "desktop/tools/action_effect.hpp"
#include "desktop/control/desk_pictures.hpp"
#include "desktop/access/desktop_facts.hpp"
#include "desktop/tools/desktop_find.hpp"
#include "desktop/tools/desktop_wait.hpp"
#include "desktop/input/keyboard_input.hpp"
#include "desktop/tools/picture_points.hpp"
#include "desktop/input/sequence_clicks.hpp"
#include "desktop/windows/window_focus.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace brind::desktop {

std::atomic<bool> undo_streak_flag{false};

namespace {

using nlohmann::json;

constexpr std::uint16_t k_enter_vk = 0x0D;

struct UndoHistory {
    std::mutex mutex;
    std::deque<std::chrono::steady_clock::time_point> presses;
};

UndoHistory& undo_history() {
    static auto* history = new UndoHistory;
    return *history;
}

Result<std::string> kb_text_arg(const json& args) {
    const auto it = args.is_object() ? args.find("text") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string()) return fail(std::string(k_missing_text_text));
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) return fail(std::string(k_nothing_to_type_text));
    return std::string(text::take_chars(text, k_type_char_limit));
}

Result<void> kb_press_enter(const tools::ToolContext& ctx) {
    const std::uint16_t enter[] = {k_enter_vk};
    return press_key_combo(enter, ctx.stop);
}

bool is_undo_combo(std::string_view keys) {
    std::vector<std::string> pieces;
    for (std::string& piece : combo_key_tokens(keys))
        if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() != 2) return false;
    static constexpr std::string_view k_modifiers[] = {"ctrl", "control", "meta", "cmd", "command"};
    const auto modifier = [](const std::string& p) {
        return std::find(std::begin(k_modifiers), std::end(k_modifiers), p) != std::end(k_modifiers);
    };
    return (pieces[0] == "z" && modifier(pieces[1])) || (pieces[1] == "z" && modifier(pieces[0]));
}

void note_undo_press() {
    UndoHistory& history = undo_history();
    const auto now = runtime::clock().mono();
    std::lock_guard lock(history.mutex);
    std::erase_if(history.presses, [&](const auto& at) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - at) >= k_undo_span;
    });
    const std::size_t earlier = history.presses.size();
    history.presses.push_back(now);
    if (earlier + 1 >= k_undo_streak) {
        history.presses.clear();
        undo_streak_flag = true;
    }
}

// Reading a field back after its keys: again while it still changes (a client that answers
// no ping may be behind the keys), at most this many times.
constexpr int k_readback_tries = 6;
constexpr std::chrono::milliseconds k_readback_pause{200};

// What the keys added to a field that was read before them; nothing when it cannot be read.
std::optional<a11y::TypedArrival> kb_arrival(std::uint32_t window, const a11y::FieldText& before,
                                             const std::string& text, const runtime::CancelToken& stop) {
    std::optional<a11y::TypedArrival> arrival;
    std::optional<std::string> previous;
    for (int i = 0; i < k_readback_tries && !stop_raised(stop); ++i) {
        if (i > 0) (void)runtime::clock().sleep_for(k_readback_pause, stop.get());
        auto after = request_field_text(window, before.object);
        if (!after || !*after) break;
        arrival = a11y::typed_arrival(before, **after, text);
        if (arrival->whole() || previous == (*after)->text) break;
        previous = std::move((*after)->text);
    }
    return arrival;
}

// The report of typed keys: all of them, or, when the field shows fewer or others, what it
// got. A field read back adds "arrived" and "inPlace".
void kb_report_typing(json& result, std::string_view did, std::size_t count,
                      const std::optional<a11y::TypedArrival>& arrival) {
    result["did"] = std::string(did);
    if (!arrival) return;
    result["arrived"] = arrival->arrived;
    result["inPlace"] = arrival->in_place;
    if (arrival->whole()) return;
    result["did"] = "sent " + std::to_string(count) + " characters, but the field gained " +
                    std::to_string(arrival->arrived) + ", " + std::to_string(arrival->in_place) +
                    " of them where they belong: the rest went missing or came out wrong. Read the field "
                    "(desktop_find) and type what is missing again, in smaller pieces.";
}

json kb_typed_echo(const std::string& text) { return std::string(text::take_chars(text, k_typed_echo_chars)); }

// No field of that name: the fields the window has without a name, as desktop_find lists
// them, so the agent can type into one by its place.
std::string kb_missing_field_text(std::string text, std::uint32_t window) {
    auto controls = request_control_list(window);
    std::vector<std::string> fields;
    for (const auto& c : controls ? *controls : std::vector<a11y::ListedControl>{})
        if (a11y::is_editable_role(c.role) && text::trim(c.name).empty() && a11y::control_worth_listing(c))
            fields.push_back(find_control_line(c));
    if (fields.empty()) return text + " It has no field without a name either.";
    text += " Its fields without a name: " + text::join(fields, "; ") +
            ". Click one of them (desktop_click x/y), then desktop_type without element.";
    return text;
}

Result<json> kb_type_into_control(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args,
                                  const std::string& element, const std::string& text) {
    const std::size_t count = text::char_count(text);
    const std::optional<std::string> role = json_arg_text(args, "role");
    const UserWindow window = TRY(resolve_window_target(args, false));
    auto answer = retry_when_no_control([&] { return request_type_into_control(window.window_id, element, role, text); });
    if (!answer && std::string_view(answer.error().message()).starts_with(k_no_field_prefix))
        return fail(kb_missing_field_text(answer.error().message(), window.window_id));
    const a11y::TypedControl typed = TRY(std::move(answer));
    const ListedControl control = listed_control(typed.control);
    if (stop_raised(ctx.stop)) return fail(release_and_cancel().error());
    glide_pointer_to(ctx.stop, control.left + control.width * 0.5, control.top + control.height * 0.5);
    std::optional<a11y::TypedArrival> arrival;
    if (!typed.typed) {
        TRY(refuse_keys_to_own_window(ctx.app));
        TRY(type_text(text, ctx.stop));
        if (typed.before) arrival = kb_arrival(window.window_id, *typed.before, text, ctx.stop);
    }
    if (tools::json_arg_bool(args, "submit").value_or(false)) {
        (void)runtime::clock().sleep_for(k_before_submit, nullptr);
        TRY(refuse_keys_to_own_window(ctx.app));
        TRY(kb_press_enter(ctx));
    }
    const std::string described = describe_control(control);
    json result{{"ok", true},
                {"typed", kb_typed_echo(text)},
                {"control", control_report(control)},
                {"state", desktop_state_for_result(env)}};
    kb_report_typing(result,
                     typed.typed ? "set " + described + " to " + std::to_string(count) + " characters"
                                 : "typed " + std::to_string(count) + " characters into " + described,
                     count, arrival);
    return result;
}

}  // namespace

Result<json> desktop_type(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    if (const auto element = json_arg_text(args, "element")) {
        const std::string text = TRY(kb_text_arg(args));
        return kb_type_into_control(env, ctx, args, *element, text);
    }
    const std::optional<LastPicture> view = last_picture();
    const std::string text = TRY(kb_text_arg(args));
    TRY(refuse_keys_to_own_window(ctx.app));
    // Characters beyond ASCII go through borrowed keys, which a client behind the keys can
    // read wrong: the focused field is read before and after them where the bus can. (A walk
    // of the window is not spent on plain ASCII, which every layout's keys type.)
    std::optional<a11y::FieldText> before;
    std::uint32_t window = 0;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        if (const auto active = active_window_info(); active && active->window_id != 0) {
            window = active->window_id;
            if (auto field = request_field_text(window, std::nullopt)) before = std::move(*field);
        }
    TRY(type_text(text, ctx.stop));
    const std::optional<a11y::TypedArrival> arrival =
        before ? kb_arrival(window, *before, text, ctx.stop) : std::nullopt;
    if (tools::json_arg_bool(args, "submit").value_or(false)) {
        (void)runtime::clock().sleep_for(k_before_submit, nullptr);
        TRY(kb_press_enter(ctx));
    }
    const std::size_t count = text::char_count(text);
    json result{{"ok", true},
                {"typed", kb_typed_echo(text)},
                {"cursor", pointer_report(view)},
                {"state", desktop_state_for_result(env)}};
    kb_report_typing(result, "typed " + std::to_string(count) + " characters", count, arrival);
    return result;
}

Result<json> desktop_keys(const DesktopEnv& env, const tools::ToolContext& ctx, const json& args) {
    const std::optional<LastPicture> view = last_picture();
    const auto given = args.is_object() ? args.find("keys") : args.end();
    if (!args.is_object() || given == args.end() || !(given->is_string() || given->is_array()))
        return fail(std::string(k_missing_keys_text));
    std::string keys;
    if (given->is_string()) {
        keys = given->get<std::string>();
    } else {
        for (const json& piece : *given) {
            if (!piece.is_string()) continue;
            if (!keys.empty()) keys += "+";
            keys += piece.get<std::string>();
        }
    }
    std::vector<std::uint16_t> codes;
    for (const std::string& piece : combo_key_tokens(keys)) {
        if (piece.empty()) continue;
        const std::uint16_t code = TRY(key_code_for_name(piece));
        if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    }
    if (codes.empty()) return fail(std::string(k_no_keys_text));
    TRY(refuse_keys_to_own_window(ctx.app));
    const std::optional<ActiveWindowInfo> before = active_window_info();
    TRY(press_key_combo(codes, ctx.stop));
    if (is_undo_combo(keys)) note_undo_press();
    const EffectAnswer change = observe_action_effect(env, ctx.stop, before);
    json result{{"ok", true},
                {"did", "pressed " + keys},
                {"cursor", pointer_report(view)},
                {"state", desktop_state_for_result(env)}};
    add_screen_change_note(result, change);
    return result;
}

namespace detail {
void reset_undo_history_for_tests() {
    UndoHistory& history = undo_history();
    std::lock_guard lock(history.mutex);
    history.presses.clear();
    undo_streak_flag = false;
}
}  // namespace detail

}  // namespace brind::desktop
