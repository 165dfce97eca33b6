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

}  // namespace brind::page_testing
