#pragma once
// What several page tests read back from a session (the program's data folder, its files) and
// the small pieces of page and model script they share.

#include "app/page_axe.hpp"
#include "app/page_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brind::page_testing {

// The program's data folder under the session's home.
inline std::filesystem::path data_folder(WebDriver& wd) { return wd.home() / "data" / "com.tessevarn.brindlemarsh"; }

// A file's bytes; empty when it is not there.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stored JSON file: null when it is missing or empty, discarded when it does not parse.
inline json read_json(const std::filesystem::path& path) {
    const std::string text = read_text(path);
    return text.empty() ? json(nullptr) : json::parse(text, nullptr, false);
}

// axe-core's serious and critical findings within `context`; nothing is judged where axe is not installed.
inline void expect_accessible(WebDriver& wd, const std::string& context) {
    if (!axe_missing().empty()) return;
    EXPECT_EQ(axe_findings(wd, context), std::vector<std::string>{}) << context;
}

// The chat list's row of the chat titled `title`, as a page expression.
inline std::string chat_row(const std::string& title) {
    return "[...document.querySelectorAll('#view-chat .chat-row')].find((r) => r.querySelector('.chat-title').textContent === " +
           json(title).dump() + ")";
}

// One streamed step whose reply is a single tool call.
inline WireReply tool_call_reply(const std::string& id, const std::string& name, const json& args) {
    WireReply r = event_stream();
    r.steps.push_back(WireStep::sse(chunk(
        {{"tool_calls", json::array({{{"index", 0}, {"id", id}, {"type", "function"},
                                      {"function", {{"name", name}, {"arguments", args.dump()}}}}})}},
        nullptr)));
    r.steps.push_back(WireStep::sse(chunk(json::object(), "tool_calls")));
    r.steps.push_back(WireStep::sse_done());
    return r;
}

// How many tool results a model call carries back.
inline std::size_t tool_messages(const WireRequest& req) {
    try {
        std::size_t n = 0;
        const json body = req.json();
        for (const auto& m : body.at("messages"))
            if (m.value("role", "") == "tool") ++n;
        return n;
    } catch (...) {
        return 0;
    }
}

// The system message's text (a plain string or text parts).
inline std::string system_text(const json& body) {
    std::string out;
    for (const auto& m : body.value("messages", json::array())) {
        if (m.value("role", "") != "system") continue;
        if (m["content"].is_string()) out += m["content"].get<std::string>();
        else if (m["content"].is_array())
            for (const auto& part : m["content"]) out += part.value("text", "");
    }
    return out;
}

// How many turns of a side have ended.
inline int ended_turns(WebDriver& wd, const std::string& side) {
    const json n = js(wd, "return [...document.querySelectorAll('#view-' + arguments[0] + ' .msg.assistant .turn-state')]"
                          ".filter((t) => !t.closest('[data-live]')).length;", {side});
    return n.is_number() ? n.get<int>() : -1;
}

// Notes every call of the named commands in window.__calls; answers those that
// window.__answers holds (a list per command, used in order) in place of the back end.
inline void stand_in_for(WebDriver& wd, const json& commands) {
    js(wd, R"JS(
        window.__calls = [];
        window.__answers = {};
        const watched = new Set(arguments[0]);
        // Held, so that the engine keeps this wrapper of the handler, and with it the stand-in.
        const handler = window.__handler = window.webkit.messageHandlers.brind;
        const post = handler.postMessage.bind(handler);
        handler.postMessage = (m) => {
            const msg = JSON.parse(m);
            if (!watched.has(msg.cmd)) return post(m);
            window.__calls.push(msg);
            const queued = window.__answers[msg.cmd];
            if (queued && queued.length) return Promise.resolve(JSON.stringify({ ok: true, value: queued.shift() }));
            return post(m);
        };
    )JS", {commands});
}

// Sends a message from a side's composer and waits until its turn has ended.
inline void send_and_wait(WebDriver& wd, const std::string& text, const std::string& side) {
    const int before = ended_turns(wd, side);
    type_and_send(wd, text, side);
    ASSERT_TRUE(WebDriver::wait_until([&] { return ended_turns(wd, side) == before + 1; })) << text;
}


}  // namespace brind::page_testing
