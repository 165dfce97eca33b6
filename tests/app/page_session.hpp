#pragma once
// Shared by the tests that drive the real page: a launcher that starts the real program with a
// loopback model as its provider, the model's streamed answers, and small page helpers.
#include "agent/events/agent_event.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webdriver.hpp"
#include "fixtures/wire_server.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brind::page_testing {

using nlohmann::json;
using brind::testing::TempDir;
using brind::testing::WebDriver;
using brind::testing::WireReply;
using brind::testing::WireRequest;
using brind::testing::WireServer;
using brind::testing::WireStep;

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// How the launcher prepares the program: the settings file's text (the loopback provider's
// settings when empty) and the variables it sets.
struct LaunchOptions {
    std::string settings;
    std::vector<std::pair<std::string, std::string>> env;
};

// Where the launcher notes the process id of the program it becomes (the last one it started).
inline std::filesystem::path program_pid_file(const TempDir& dir) { return dir.path() / "program.pid"; }

// The driver gives the program a fresh data folder of its own; this launcher puts the
// test's settings and custom provider into it before the real program starts.
inline std::string make_launcher(const TempDir& dir, const std::string& base_url, const LaunchOptions& options = {}) {
    write_file(dir.path() / "settings.json",
               !options.settings.empty() ? options.settings
                                         : json{{"provider", "custom-loop"},
                                                {"model", "loop-model"},
                                                {"permission", "full"},
                                                {"approval", "full"},
                                                {"settingsVersion", 4}}
                                               .dump());
    write_file(dir.path() / "custom-providers.json",
               json::array({{{"id", "custom-loop"},
                             {"name", "Loopback"},
                             {"baseUrl", base_url},
                             {"models", {"loop-model"}}}})
                   .dump());
    const std::string d = shell_quote(dir.path().string());
    std::string exports;
    for (const auto& [name, value] : options.env) exports += "export " + name + "=" + shell_quote(value) + "\n";
    const auto launcher = dir.path() / "launch.sh";
    write_file(launcher, "#!/bin/sh\n"
                         "d=\"$XDG_DATA_HOME/com.tessevarn.brindlemarsh\"\n"
                         "mkdir -p \"$d\" || exit 1\n"
                         "cp " + d + "/settings.json " + d + "/custom-providers.json \"$d/\" || exit 1\n" +
                         exports + "echo $$ > " + shell_quote(program_pid_file(dir).string()) + "\n" +
                         "exec " + shell_quote(BRIND_EXE) + " \"$@\"\n");
    ::chmod(launcher.c_str(), 0700);
    return launcher.string();
}
inline std::string make_launcher(const TempDir& dir, const WireServer& model) { return make_launcher(dir, model.base_url("/v1")); }

inline json chunk(const json& delta, const json& finish) {
    return json{{"id", "chatcmpl-loop"},
                {"object", "chat.completion.chunk"},
                {"created", 1767225600},
                {"model", "loop-model"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

inline WireReply event_stream() {
    WireReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    r.steps.push_back(WireStep::sse(chunk({{"role", "assistant"}, {"content", ""}}, nullptr)));
    return r;
}

// One streamed chat-completions answer, a piece per event.
inline WireReply streamed(const std::vector<std::string>& pieces, bool stall_after = false) {
    WireReply r = event_stream();
    for (const auto& p : pieces) {
        r.steps.push_back(WireStep::sse(chunk({{"content", p}}, nullptr)));
        r.steps.push_back(WireStep::wait(std::chrono::milliseconds(60)));
    }
    if (stall_after) {
        r.steps.push_back(WireStep::stall());
        return r;
    }
    r.steps.push_back(WireStep::sse(chunk(json::object(), "stop")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

// A step that streams `before`, holds there until the test releases the loopback server (the
// test acts while the step runs), streams `after` and calls a tool no one has, so that the
// turn goes on to a next step.
inline WireReply held_step_with_tool_call(const std::string& before, const std::string& after) {
    WireReply r = event_stream();
    r.steps.push_back(WireStep::sse(chunk({{"content", before}}, nullptr)));
    r.steps.push_back(WireStep::hold());
    if (!after.empty()) r.steps.push_back(WireStep::sse(chunk({{"content", after}}, nullptr)));
    r.steps.push_back(WireStep::sse(chunk(
        {{"tool_calls", json::array({{{"index", 0}, {"id", "call_loop_1"}, {"type", "function"},
                                      {"function", {{"name", "no_such_tool"}, {"arguments", "{}"}}}}})}},
        nullptr)));
    r.steps.push_back(WireStep::sse(chunk(json::object(), "tool_calls")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

// A model call, as against the listing of models the page asks for.
inline bool is_chat_call(const WireRequest& req) {
    return req.method == "POST" && req.target.find("/chat/completions") != std::string::npos;
}

// The loopback model's answer to anything that is not a model call.
inline WireReply not_here() { return WireReply::json(404, {{"error", {{"message", "not here"}}}}); }

inline std::string last_user_text(const WireRequest& req) {
    try {
        const json body = req.json();
        std::string last;
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
                last = m["content"].get<std::string>();
        return last;
    } catch (...) {
        return {};
    }
}

// Saves the window as PNG into the build folder when the test ends, passed or failed.
struct Screenshot {
    WebDriver& wd;
    std::string name;
    ~Screenshot() {
        // Let the page paint what the test left on it before the picture is taken.
        wd.execute_async("const done = arguments[arguments.length - 1];"
                         "requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 100)));");
        // Without a GPU the page is not composited, and WebKitWebDriver then takes the picture
        // only after the page draws again, which a page at rest never does: a transparent dot
        // that changes in each of the next 120 frames gives it drawings, and the picture no
        // pixel of its own.
        wd.execute_sync(R"JS(
            const dot = document.createElement('div');
            dot.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background:rgba(0,0,0,0)';
            document.body.appendChild(dot);
            let frames = 0;
            const change = () => {
                dot.style.background = frames++ % 2 ? 'rgba(0,0,0,0)' : 'rgba(255,255,255,0)';
                if (frames < 120) requestAnimationFrame(change);
                else dot.remove();
            };
            requestAnimationFrame(change);
        )JS", json::array());
        json shot = wd.get("/screenshot");
        if (!shot.is_string()) return;
        gsize len = 0;
        guchar* png = g_base64_decode(shot.get<std::string>().c_str(), &len);
        std::ofstream(std::filesystem::path(BRIND_BINARY_DIR) / ("page_e2e_" + name + ".png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(png), static_cast<std::streamsize>(len));
        g_free(png);
    }
};

inline json js(WebDriver& wd, const std::string& body, json args = json::array()) { return wd.execute_sync(body, std::move(args)); }

inline bool wait_js(WebDriver& wd, const std::string& condition, json args = json::array()) {
    return WebDriver::wait_until([&] { return js(wd, "return !!(" + condition + ");", args) == true; });
}

// Sends a message from a side's composer ("chat" or "code") the way a user does: type, press Enter.
inline void type_and_send(WebDriver& wd, const std::string& text, const std::string& side = "chat") {
    js(wd, R"JS(
        const input = document.querySelector('#view-' + arguments[1] + ' .composer-input');
        input.focus();
        input.value = arguments[0];
        input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    )JS", {text, side});
}

// The page answers the next desktop chooser of `command` itself, as though the user picked
// `paths`: the answer is the real `answer_with` command run on those paths (the dialog is
// the only thing left out).
inline void answer_chooser(WebDriver& wd, const std::string& command, const std::string& answer_with, const json& args) {
    js(wd, R"JS(
        const proto = Object.getPrototypeOf(window.webkit.messageHandlers.brind);
        const real = proto.postMessage;
        const [command, answerWith, args] = arguments;
        proto.postMessage = function (m) {
            return JSON.parse(m).cmd === command ? real.call(this, JSON.stringify({ cmd: answerWith, args })) : real.call(this, m);
        };
    )JS", {command, answer_with, args});
}

// Opens `project` on the code side and shows it; the project the side reports, or the error
// text of the failed open.
inline json open_code_project(WebDriver& wd, const std::filesystem::path& project) {
    return wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./chat/sessions.js').then(async (m) => {
            const code = m.sides.get('code');
            await code.open(arguments[0]);
            m.showSide('code');
            done(code.project);
        }, (e) => done(String(e)));
    )JS", {project.string()});
}

inline void emit_agent_event(WebDriver& wd, const json& payload) {
    js(wd, "window.__brind.__emit('agent-event', arguments[0]);", {payload});
}

// An event of `session` as the back end writes it (its own serialiser), through the same
// listener its events reach.
inline void emit_backend_event(WebDriver& wd, const std::string& session, brind::agent::AgentEvent::Body body) {
    emit_agent_event(wd, json::parse(brind::agent::to_json_text(brind::agent::AgentEvent{session, std::move(body)})));
}

// Starts the program with the loopback model as its provider, until the composer is there.
inline void open_page(WebDriver& wd, const TempDir& dir, const WireServer& model,
                      const std::vector<std::string>& extra_args = {}) {
    ASSERT_NO_FATAL_FAILURE(wd.start(make_launcher(dir, model), extra_args));
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .composer-input')"));
}

// Some reply text of the chat side starts with `prefix` (the stream may hold back the end
// of a word until it knows more, so only starts count).
inline std::string reply_starts_with(const std::string& prefix) {
    return "[...document.querySelectorAll('#view-chat .reply-text')].some((p) => p.textContent.startsWith(" +
           json(prefix).dump() + "))";
}

// The page's start-up has ended (notices shown, window shown or left hidden).
inline const std::string k_started = "document.body.dataset.started === 'true'";

// The approval dialog is up and its buttons take input.
inline const std::string k_dialog_takes_input =
    "!document.getElementById('confirm-overlay').hidden && "
    "[...document.querySelectorAll('#confirm-dialog button')].every((b) => !b.disabled)";

inline std::string chat_session(WebDriver& wd) {
    json id = js(wd, "const h = document.querySelector('#view-chat .chat-host'); return h ? h.dataset.session : null;");
    return id.is_string() ? id.get<std::string>() : std::string();
}

// One key pressed with the real keyboard of the driver's actions API, `held` (a modifier)
// down around it. WebDriver's codes stand for the named keys.
inline json key_press(const std::string& key, const std::string& held = "") {
    json actions = json::array();
    if (!held.empty()) actions.push_back({{"type", "keyDown"}, {"value", held}});
    actions.push_back({{"type", "keyDown"}, {"value", key}});
    actions.push_back({{"type", "keyUp"}, {"value", key}});
    if (!held.empty()) actions.push_back({{"type", "keyUp"}, {"value", held}});
    return actions;
}

inline json typed(const std::string& text) {
    json actions = json::array();
    for (char c : text)
        for (const auto& a : key_press(std::string(1, c))) actions.push_back(a);
    return actions;
}

inline const std::string k_enter = "\xEE\x80\x87";   // U+E007
inline const std::string k_shift = "\xEE\x80\x88";   // U+E008
inline const std::string k_tab = "\xEE\x80\x84";     // U+E004
inline const std::string k_escape = "\xEE\x80\x8C";  // U+E00C

// The focused control's id (or label, or text), marked when its focus does not show. The
// focus styles apply only while the window has the desktop's focus, which another window on
// the same display may hold, so the outline is judged only then.
inline std::string focused(WebDriver& wd) {
    json f = wd.execute_sync(R"JS(
        const a = document.activeElement;
        const style = getComputedStyle(a);
        const shows = !document.hasFocus() || (style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 1);
        return (a.id || a.getAttribute('aria-label') || a.textContent.trim() || a.tagName) + (shows ? '' : ' (no visible focus)');
    )JS", json::array());
    return f.is_string() ? f.get<std::string>() : f.dump();
}

}  // namespace brind::page_testing
