#include "pane/actions/page_actions.hpp"

#include "pane/actions/key_combo.hpp"
#include "pane/actions/page_target.hpp"
#include "pane/view/pane_facade.hpp"
#include "pane/view/pane_view.hpp"
#include "pane/view/pane_watch.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/url_percent.hpp"
#include "shell/shell.hpp"
#include "tools/call/tool_context.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace brind::pane {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 12> k_off_limits_sections = {
    "app", "admin", "admin-app", "api", "order-page", "track", "vip", "login", "auth", "reset-password",
    "quick-start", "checkout"};

constexpr std::size_t k_typed_echo_chars = 60;

// Wakes early on the run's stop; the next page call then refuses.
void pause_for(const PaneEnv& env, std::chrono::milliseconds pause) { runtime::clock().sleep_for(pause, env.stop.get()); }

// Whether the focused element holds a value the model must not see; a page that does not
// answer counts as one, so nothing is echoed on a guess.
bool typed_into_secret_field(const PaneEnv& env) {
    auto answer = pane_evaluate(env, R"JS((() => {
      const el = document.activeElement;
      if (!el) return false;
      if (el.tagName === 'INPUT' && String(el.type).toLowerCase() === 'password') return true;
      const tokens = String(el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
      return tokens.some((t) => t.indexOf('cc-') === 0 || t === 'one-time-code');
    })())JS");
    return !answer || *answer != json(false);
}

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

// A JSON number, or null where JSON has none.
json coordinate(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// The main window shows and is not minimised: the pointer's arrival is then worth a pause.
bool main_window_in_view(const PaneEnv& env) {
    if (!env.app) return false;
    auto visible = env.app->window_visible(k_main_label);
    if (!visible || !*visible) return false;
    auto minimized = env.app->window_minimized(k_main_label);
    return !(minimized && *minimized);
}

Result<double> scroll_position(const PaneEnv& env) {
    json answer = TRY(pane_evaluate(env, "Math.round(window.scrollY)"));
    return answer.is_number() ? answer.get<double>() : 0.0;
}

double number_in(const json& answer, const char* key, double otherwise) {
    if (!answer.is_object()) return otherwise;
    auto it = answer.find(key);
    return it != answer.end() && it->is_number() ? it->get<double>() : otherwise;
}

Result<json> scroll_by_wheel(const PaneEnv& env, const json& args, bool in_sequence) {
    const double dy = wheel_dy(args);
    auto ax = tools::json_arg_has_number(args, "x");
    auto ay = tools::json_arg_has_number(args, "y");
    double x = 0, y = 0;
    if (ax && ay) {
        x = *ax;
        y = *ay;
    } else {
        json mid = TRY(pane_evaluate(env, "(function () { return { x: innerWidth / 2, y: innerHeight / 2 }; })()"));
        x = number_in(mid, "x", k_fallback_mid_x);
        y = number_in(mid, "y", k_fallback_mid_y);
    }
    const double before = TRY(scroll_position(env));
    (void)show_pane_cursor(env, std::pair{x, y}, false);
    TRY(pane_call(env, "Input.dispatchMouseEvent",
                  json{{"type", "mouseWheel"}, {"x", coordinate(x)}, {"y", coordinate(y)}, {"deltaX", 0},
                       {"deltaY", coordinate(dy)}},
                  k_pane_call_seconds));
    pause_for(env, in_sequence ? k_scroll_pause_in_sequence : k_scroll_pause);
    const double after = TRY(scroll_position(env));
    return json{{"scrolled", whole_number(after - before)}, {"y", whole_number(after)}};
}

Result<json> scroll_to_target(const PaneEnv& env, json target, bool in_sequence) {
    const double before = TRY(scroll_position(env));
    const std::string text = target.value("text", std::string());
    const std::string selector = target.value("selector", std::string());
    target["forScroll"] = true;
    json answer = TRY(find_page_element(env, target, true));
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
        std::string error = answer["error"].get<std::string>();
        if (error.find("not a valid CSS selector") != std::string::npos) return fail(std::move(error));
        std::string what = !text.empty() ? "shows \"" + text + "\"" : "matches " + selector;
        return fail("nothing on the page " + what + "; call browser_read to see what it holds");
    }
    PageTarget found = TRY(parse_page_target(answer));
    (void)show_pane_cursor(env, std::pair{found.x, found.y}, false);
    pause_for(env, in_sequence ? k_scroll_pause_in_sequence : k_scroll_pause);
    const double after = TRY(scroll_position(env));
    return json{{"scrolledTo", describe_target(found)},
                {"selector", found.selector},
                {"scrolled", whole_number(after - before)},
                {"y", whole_number(after)}};
}

}  // namespace

bool is_off_limits_page(std::string_view text, std::string_view domain) {
    auto parsed = url::parse(text::trim(text));
    if (!parsed) return false;
    std::string_view host = parsed->hostname();
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || domain.empty()) return false;
    const bool on_site = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                            host[host.size() - domain.size() - 1] == '.');
    if (!on_site) return false;
    // The site reads "/%63heckout", "//checkout" and "/checkout;x" as its "/checkout": the first
    // segment is compared unescaped, up to its parameters, and empty segments do not count.
    const std::string path = url::detail::percent_decode(parsed->pathname());
    std::string_view section;
    for (std::string_view segment : text::split(path, "/"))
        if (!segment.empty()) {
            section = segment.substr(0, segment.find(';'));
            break;
        }
    for (std::string_view name : k_off_limits_sections)
        if (text::equals_ci(section, name)) return true;
    return false;
}

Result<void> begin_pane_driving(const PaneEnv& env, std::string_view session) {
    PaneState& state = pane_state();
    if (state.marks.paused.load()) return fail(std::string(k_user_holds_pane_text));
    if (env.app) env.app->emit("pane-browser-driving", json{{"on", true}, {"session", session}});
    auto armed_or_given_up = [&] {
        return state.marks.file_chooser_armed.load() || state.marks.file_chooser_unavailable.load();
    };
    if (!armed_or_given_up() && state.marks.shown.load() && pane_exists(env)) {
        std::lock_guard lock(state.file_chooser_lock);
        if (!armed_or_given_up()) {
            auto armed = pane_call(env, "Page.setInterceptFileChooserDialog", json{{"enabled", true}},
                                   k_pane_call_seconds);
            (armed ? state.marks.file_chooser_armed : state.marks.file_chooser_unavailable).store(true);
        }
    }
    (void)show_pane_cursor(env, std::nullopt, false);
    return {};
}

Result<void> send_mouse_event(const PaneEnv& env, std::string_view type, std::string_view button, unsigned buttons,
                              double x, double y, std::uint64_t click_count) {
    const bool click = type == "mousePressed" || type == "mouseReleased";
    json params{{"type", type},
                {"x", coordinate(x)},
                {"y", coordinate(y)},
                {"button", type == "mouseMoved" ? std::string_view("none") : button},
                {"buttons", buttons},
                {"clickCount", click ? click_count : 0}};
    TRY(pane_call(env, "Input.dispatchMouseEvent", params, k_pane_call_seconds));
    return {};
}

Result<void> click_at_point(const PaneEnv& env, std::string_view button, std::uint64_t clicks, bool in_sequence,
                            double x, double y) {
    TRY(send_mouse_event(env, "mouseMoved", "none", 0, x, y, 0));
    if (!in_sequence && main_window_in_view(env)) pause_for(env, k_arrive_pause);
    const unsigned mask = button == "right" ? 2 : button == "middle" ? 4 : 1;
    for (std::uint64_t i = 1; i <= clicks; ++i) {
        TRY(send_mouse_event(env, "mousePressed", button, mask, x, y, i));
        TRY(send_mouse_event(env, "mouseReleased", button, 0, x, y, i));
    }
    pause_for(env, in_sequence ? k_click_pause_in_sequence : k_click_pause);
    return {};
}

Result<std::string> click_button(const json& args) {
    const json* m = brind::json::member(args, "button");
    if (!m || !m->is_string()) return std::string("left");
    std::string button = text::ascii_lower(text::trim(m->get_ref<const std::string&>()));
    if (button.empty()) return std::string("left");
    if (button == "left" || button == "right" || button == "middle") return button;
    return fail("browser_click takes button left, right or middle, not " + button);
}

std::uint64_t click_count(const json& args) {
    std::uint64_t n = tools::json_arg_u64(args, "clicks").value_or(1);
    return n == 0 ? 1 : n > 3 ? 3 : n;
}

Result<std::string> text_to_type(const json& args) {
    const json* m = brind::json::member(args, "text");
    if (!m || !m->is_string() || m->get_ref<const std::string&>().empty()) return fail(std::string(k_type_needs_text));
    return m->get<std::string>();
}

bool submit_after_typing(const json& args) { return tools::json_arg_bool(args, "submit") == true; }

Result<std::string> key_to_press(const json& args) {
    const json* m = brind::json::member(args, "key");
    std::string_view key = m && m->is_string() ? text::trim(m->get_ref<const std::string&>()) : std::string_view();
    if (key.empty()) return fail(std::string(k_press_needs_key));
    return std::string(key);
}

double wheel_dy(const json& args) { return tools::json_arg_has_number(args, "dy").value_or(k_default_wheel_dy); }

std::int64_t whole_number(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

Result<json> pane_click(const PaneEnv& env, const json& args, bool in_sequence) {
    const std::string button = TRY(click_button(args));
    const std::uint64_t clicks = click_count(args);
    json answer = TRY(find_page_element(env, args, true));
    PageTarget target = TRY(parse_page_target(answer));
    (void)show_pane_cursor(env, std::pair{target.x, target.y}, true);
    TRY(click_at_point(env, button, clicks, in_sequence, target.x, target.y));
    if (!target.selector.empty()) (void)mark_file_input(env, target.selector);
    json reply{{"clicked", describe_target(target)},
               {"selector", target.selector},
               {"at", point_json(target.x, target.y)}};
    if (button != "left") reply["button"] = button;
    if (clicks != 1) reply["clicks"] = clicks;
    const json changed = after_click_state(env, target);
    for (const auto& [key, value] : changed.items()) reply[key] = value;
    return reply;
}

Result<json> pane_type(const PaneEnv& env, const json& args, bool in_sequence) {
    const std::string typed = TRY(text_to_type(args));
    std::string into = "the focused element";
    if (has_selector_or_name(args)) {
        json answer = TRY(find_page_element(env, args, false));
        PageTarget target = TRY(parse_page_target(answer));
        into = describe_target(target);
        if (target.tag == "input[file]")
            return fail(into + " is a file input, which takes no typing; give it the files with browser_upload instead");
        (void)show_pane_cursor(env, std::pair{target.x, target.y}, false);
        TRY(click_at_point(env, "left", 1, in_sequence, target.x, target.y));
    }
    TRY(pane_call(env, "Input.insertText", json{{"text", typed}}, k_pane_call_seconds));
    if (submit_after_typing(args)) TRY(press_key_combo(env, "Enter", in_sequence));
    // What went into a password, card or one-time-code field never comes back in the reply:
    // the reply reaches the model, its provider and the stored chat.
    std::string echo;
    if (typed_into_secret_field(env))
        echo = "(" + std::to_string(text::char_count(typed)) + " characters, not shown: a secret field)";
    else
        echo = text::char_count(typed) <= k_typed_echo_chars
                   ? typed
                   : std::string(text::take_chars(typed, k_typed_echo_chars)) + "...";
    return json{{"typed", std::move(echo)}, {"into", std::move(into)}};
}

Result<json> pane_press(const PaneEnv& env, const json& args, bool in_sequence) {
    const std::string key = TRY(key_to_press(args));
    TRY(press_key_combo(env, key, in_sequence));
    return json{{"pressed", key}};
}

Result<json> pane_hover(const PaneEnv& env, const json& args) {
    json answer = TRY(find_page_element(env, args, true));
    PageTarget target = TRY(parse_page_target(answer));
    (void)show_pane_cursor(env, std::pair{target.x, target.y}, false);
    TRY(pane_call(env, "Input.dispatchMouseEvent",
                  json{{"type", "mouseMoved"}, {"x", coordinate(target.x)}, {"y", coordinate(target.y)}, {"buttons", 0}},
                  k_pane_call_seconds));
    return json{{"hovered", describe_target(target)},
                {"selector", target.selector},
                {"at", point_json(target.x, target.y)}};
}

Result<json> pane_scroll(const PaneEnv& env, const json& args, bool in_sequence) {
    if (auto target = element_target_from_args(args)) return scroll_to_target(env, std::move(*target), in_sequence);
    return scroll_by_wheel(env, args, in_sequence);
}

}  // namespace brind::pane
