#include "chrome/requests.hpp"

#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/registration.hpp"
#include "platform/files.hpp"
#include "state/paths.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

namespace brind::chrome {

const char* const k_not_connected_text =
    "Chrome is not connected. The user needs Chrome open with the BRINDLEMARSH extension installed (its toolbar "
    "button shows ON when connected). Tell them, and use the browser pane meanwhile if that serves.";
const char* const k_not_now_text =
    "The user chose Not now on the card that connects Chrome, so their Chrome is off the table for this request. Do "
    "not ask again: use the browser pane if that serves, or say plainly what you could not do in their Chrome.";
const char* const k_too_large_text = "that is too much to send to Chrome in one step (over 1 MB); send less at a time";
const char* const k_chrome_advice_text =
    "The extension cannot work on this page, and it will not on a retry. Do not move to the browser pane (a separate "
    "signed-out browser). Use the desktop tools on the user's real Chrome window: desktop_focus \"chrome\", "
    "take_screenshot with target \"screen\", then desktop_click, desktop_type and desktop_keys (ctrl+l, the address, "
    "enter). If you have no desktop tools, call request_full_power with the reason.";

namespace {

constexpr const char* k_cancelled_text = "cancelled";
constexpr const char* k_could_not_text = "Chrome could not do that";
constexpr std::string_view k_needed_event = "chrome-needed";
constexpr std::string_view k_panel_event = "chrome-panel";

// Starts at the wall clock's milliseconds on first use; 0 means not started.
std::atomic<std::uint64_t> g_next_request_id{0};
std::mutex g_request_id_start;

std::uint64_t take_request_id() {
    if (g_next_request_id.load() == 0) {
        std::lock_guard lock(g_request_id_start);
        if (g_next_request_id.load() == 0) {
            const std::uint64_t now = runtime::clock().wall_ms();
            g_next_request_id.store(now == 0 ? 1 : now);
        }
    }
    return g_next_request_id.fetch_add(1);
}

void emit(const ChromeEvents& sink, std::string_view event, const nlohmann::json& payload) {
    try {
        sink(std::string(event), payload);
    } catch (...) {
        // A failure to emit is not the request's failure.
    }
}

nlohmann::json ending_event(const std::string& session, bool connected) {
    return {{"session_id", session}, {"waiting", false}, {"connected", connected}};
}

bool not_now_holds(std::chrono::steady_clock::time_point now) {
    const auto at = chrome_not_now_at();
    return at && (*at > now || now - *at < k_not_now_hold);
}

// Step 4: a link to send on, or the text that ends the request.
Result<ChromeLink> link_for(const std::string& session, const runtime::CancelFlag& stop, bool wait_for_link) {
    if (auto link = current_link()) return std::move(*link);
    const auto sink = chrome_events();
    if (!wait_for_link || !sink) return fail(k_not_connected_text);
    const runtime::Clock& clock = runtime::clock();
    if (not_now_holds(clock.mono())) return fail(k_not_now_text);
    const auto start = clock.mono();
    emit(*sink, k_needed_event, {{"session_id", session}, {"waiting", true}, {"added", is_extension_installed()}});
    for (;;) {
        if (auto link = current_link()) {
            emit(*sink, k_needed_event, ending_event(session, true));
            return std::move(*link);
        }
        if (stop.raised()) {
            emit(*sink, k_needed_event, ending_event(session, false));
            return fail(k_cancelled_text);
        }
        if (const auto at = chrome_not_now_at(); at && *at >= start) {
            emit(*sink, k_needed_event, ending_event(session, false));
            return fail(k_not_now_text);
        }
        if (clock.mono() - start > k_link_wait_limit) {
            emit(*sink, k_needed_event, ending_event(session, false));
            return fail(k_not_connected_text);
        }
        clock.sleep_for(k_link_wait_slice, &stop);
    }
}

// Steps 5 to 8: the answer, or the text that ends the request.
Result<nlohmann::json> send_and_wait(std::uint64_t id, const std::string& body, const ChromeLink& link,
                                     const runtime::CancelFlag& stop) {
    auto slot = register_pending_answer(id, link.id);
    struct Unregister {
        std::uint64_t id;
        ~Unregister() { remove_pending_answer(id); }
    } unregister{id};
    // The limit counts from before the send, so that it holds however late this thread runs
    // after the frame has gone out.
    const runtime::Clock& clock = runtime::clock();
    const auto deadline = clock.mono() + k_answer_limit;
    if (!link.sender.send(encode_frame(body))) return fail(k_not_connected_text);
    for (;;) {
        if (stop.raised()) return fail(k_cancelled_text);
        switch (slot->wait(k_answer_wait_slice, stop)) {
            case AnswerSlot::Outcome::answer:
                return slot->take();
            case AnswerSlot::Outcome::closed:
                return fail(k_not_connected_text);
            case AnswerSlot::Outcome::stopped:
                return fail(k_cancelled_text);
            case AnswerSlot::Outcome::timeout:
                break;
        }
        if (clock.mono() >= deadline)
            return fail("Chrome did not answer request " + std::to_string(id) + " within " +
                        std::to_string(k_answer_limit.count()) +
                        "s. The step may still have happened: look at the page (browser_read or browser_screenshot) "
                        "before repeating it");
    }
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Step 9.
Result<nlohmann::json> interpret_answer(const nlohmann::json& answer) {
    if (answer.is_object() && !answer.empty()) {
        if (auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            auto result = answer.find("result");
            return result == answer.end() ? nlohmann::json(nullptr) : *result;
        }
    }
    std::string text = k_could_not_text;
    if (answer.is_object()) {
        if (auto error = answer.find("error"); error != answer.end() && error->is_string()) text = error->get<std::string>();
    }
    static constexpr std::array<std::string_view, 6> fragments{
        "never driven",           "cannot be scripted",        "cannot access a chrome",
        "cannot access contents", "extensionssettings policy", "extensions gallery"};
    const std::string lower = ascii_lower(text);
    for (auto fragment : fragments)
        if (lower.find(fragment) != std::string::npos) return fail(text + ". " + k_chrome_advice_text);
    return fail(std::move(text));
}

// A JSON value that is a non-negative integer, as the answer's id.
std::optional<std::uint64_t> answer_id(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer() && id->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

Result<nlohmann::json> ask_chrome_extension(const std::string& session, const std::string& action,
                                            const nlohmann::json& args, const runtime::CancelFlag& stop,
                                            bool wait_for_link) {
    const std::uint64_t id = take_request_id();
    const std::string body = link_json({{"action", action}, {"args", args}, {"id", id}, {"session", session}});
    if (body.size() > k_chrome_message_limit) return fail(k_too_large_text);
    auto link = link_for(session, stop, wait_for_link);
    if (!link) return std::unexpected(std::move(link.error()));
    auto answer = send_and_wait(id, body, *link, stop);
    if (!answer) return answer;
    return interpret_answer(*answer);
}

void dispatch_extension_message(const nlohmann::json& message, const std::optional<FrameSender>& /*reply_link*/) {
    if (auto id = answer_id(message)) {
        deliver_pending_answer(*id, message);
        return;
    }
    if (!message.is_object()) return;
    auto panel = message.find("panel");
    if (panel == message.end() || !panel->is_object()) return;
    if (auto sink = chrome_events()) emit(*sink, k_panel_event, *panel);
}

namespace {

// Whether the profile folder holds one of `ids`: installed from the store (its Extensions
// folder), or loaded by hand, which only the profile's preferences record.
bool profile_holds(const std::filesystem::path& profile, const std::vector<std::string>& ids) {
    std::error_code ec;
    for (const auto& id : ids)
        if (std::filesystem::is_directory(profile / "Extensions" / id, ec)) return true;
    for (const char* name : {"Secure Preferences", "Preferences"}) {
        auto opened = files::open_regular_file(profile / name);
        std::string text;
        if (!opened || !files::read_to_end(opened->fd.get(), text, 64u << 20)) continue;
        for (const auto& id : ids)
            if (text.find("\"" + id + "\"") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> browser_with_extension() {
    const char* home = std::getenv("HOME");
    if (!home) return std::nullopt;
    const auto ids = allowed_extension_ids(state::resolve_app_data_dir(), built_in_extension_ids());
    for (auto config : k_browser_config_folders) {
        std::error_code ec;
        std::filesystem::directory_iterator it(std::filesystem::path(home) / config, ec);
        if (ec) continue;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code probe;
            if (it->is_directory(probe) && profile_holds(it->path(), ids)) return std::string(config);
        }
    }
    return std::nullopt;
}

bool is_extension_installed() { return browser_with_extension().has_value(); }

void reset_request_ids_for_tests() { g_next_request_id.store(0); }

}  // namespace brind::chrome
