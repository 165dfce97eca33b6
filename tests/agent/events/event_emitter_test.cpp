// The emitter against a recording sink: which chunks join, the order of everything that
// goes out, the sender thread, and many producers at once.
#include "agent/events/event_emitter.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace brind::agent;
using E = AgentEvent;
using namespace std::chrono_literals;

namespace {

// Long enough that the sender never drains during a test that did not ask it to.
constexpr auto k_hold = std::chrono::hours(1);
constexpr auto k_emitter_wait = 30s;

class EmittedRecorder {
public:
    EventSink sink() {
        return [this](const std::string& name, const std::string& payload) {
            std::lock_guard lock(m_);
            names_.push_back(name);
            payloads_.push_back(payload);
        };
    }
    std::vector<std::string> payloads() {
        std::lock_guard lock(m_);
        return payloads_;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(m_);
        return names_;
    }
    template <typename Pred>
    bool wait_for(Pred pred) {
        auto end = std::chrono::steady_clock::now() + k_emitter_wait;
        while (std::chrono::steady_clock::now() < end) {
            if (pred(payloads())) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

private:
    std::mutex m_;
    std::vector<std::string> names_, payloads_;
};

AgentEvent chunk_event(std::string session, std::string text, OptText parent = std::nullopt) {
    return {.session_id = std::move(session), .body = E::AssistantChunk{std::move(text), std::move(parent)}};
}
AgentEvent thought(std::string session, std::string text) {
    return {.session_id = std::move(session), .body = E::ReasoningChunk{std::move(text), std::nullopt}};
}
AgentEvent notice(std::string session, std::string text) {
    return {.session_id = std::move(session), .body = E::Notice{std::move(text)}};
}

std::string a(const std::string& s, const std::string& text, const char* parent = nullptr) {
    return to_json_text(chunk_event(s, text, parent ? OptText(parent) : std::nullopt));
}

}  // namespace

TEST(AgentEventEmitter, ChunksJoinOnlyWithTheLastOfTheSameStream) {
    struct Case {
        const char* what;
        std::vector<AgentEvent> emitted;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"two pieces of one stream", {chunk_event("s1", "Hel"), chunk_event("s1", "lo")}, {a("s1", "Hello")}},
        {"same subagent joins", {chunk_event("s1", "a", "p1"), chunk_event("s1", "b", "p1")}, {a("s1", "ab", "p1")}},
        {"reply, reasoning, reply stay three",
         {chunk_event("s1", "a"), thought("s1", "t"), chunk_event("s1", "b")},
         {a("s1", "a"), to_json_text(thought("s1", "t")), a("s1", "b")}},
        {"alternating sessions stay apart in emit order",
         {chunk_event("s1", "a"), chunk_event("s2", "b"), chunk_event("s1", "c")},
         {a("s1", "a"), a("s2", "b"), a("s1", "c")}},
        {"no parent and an empty parent differ", {chunk_event("s1", "a"), chunk_event("s1", "b", "")}, {a("s1", "a"), a("s1", "b", "")}},
        {"different subagents differ", {chunk_event("s1", "a", "p1"), chunk_event("s1", "b", "p2")},
         {a("s1", "a", "p1"), a("s1", "b", "p2")}},
        {"an equal stream further back is not joined",
         {chunk_event("s1", "a"), chunk_event("s2", "x"), chunk_event("s1", "b"), chunk_event("s1", "c")},
         {a("s1", "a"), a("s2", "x"), a("s1", "bc")}},
    };
    for (const auto& c : cases) {
        EmittedRecorder rec;
        {
            EventEmitter emitter(rec.sink(), k_hold);
            for (const auto& e : c.emitted) emitter.emit(e);
            EXPECT_TRUE(rec.payloads().empty()) << c.what << ": chunks wait for the sender";
            emitter.emit(notice("s1", "end"));
            auto sent = c.sent;
            sent.push_back(to_json_text(notice("s1", "end")));
            // Flushed before the non-chunk event, and all of it before emit returned.
            EXPECT_EQ(rec.payloads(), sent) << c.what;
        }
        for (const auto& name : rec.names()) EXPECT_EQ(name, "agent-event");
    }
}

TEST(AgentEventEmitter, NonChunkEventsGoOutAtOnceWithoutStartingTheSender) {
    EmittedRecorder rec;
    EventEmitter emitter(rec.sink(), k_hold);
    const AgentEvent call{.session_id = "s1",
                          .body = E::ToolCall{"c1", "read_file", nlohmann::json{{"path", "x"}}, 0, std::nullopt}};
    emitter.emit(call);
    EXPECT_EQ(rec.payloads(), std::vector<std::string>{to_json_text(call)});
    EXPECT_FALSE(emitter.sender_started());
    emitter.emit(chunk_event("s1", "x"));
    EXPECT_TRUE(emitter.sender_started());
}

TEST(AgentEventEmitter, TheSenderDeliversBufferedChunksByItself) {
    EmittedRecorder rec;
    EventEmitter emitter(rec.sink(), 5ms);
    emitter.emit(chunk_event("s1", "Hel"));
    emitter.emit(chunk_event("s1", "lo"));
    // Joined or not depends on when the sender woke; the text and its order do not.
    ASSERT_TRUE(rec.wait_for([](const std::vector<std::string>& got) {
        std::string text;
        for (const auto& p : got) text += nlohmann::json::parse(p)["text"].get<std::string>();
        return text == "Hello";
    }));
    // Later chunks still reach the page without another event pushing them.
    emitter.emit(chunk_event("s2", "more"));
    ASSERT_TRUE(rec.wait_for([](const std::vector<std::string>& got) { return got.back() == a("s2", "more"); }));
}

TEST(AgentEventEmitter, ChunksStillBufferedAtTheEndAreSent) {
    EmittedRecorder rec;
    {
        EventEmitter emitter(rec.sink(), k_hold);
        emitter.emit(chunk_event("s1", "last words"));
    }
    EXPECT_EQ(rec.payloads(), std::vector<std::string>{a("s1", "last words")});
}

TEST(AgentEventEmitter, AFailingSendLosesOnlyThatEvent) {
    std::vector<std::string> got;
    int calls = 0;
    EventSink flaky = [&](const std::string&, const std::string& payload) {
        if (calls++ == 0) throw std::runtime_error("view gone");
        got.push_back(payload);
    };
    auto failed = dispatch_agent_event(flaky, notice("s1", "one"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the agent event could not be sent: view gone");

    EventEmitter emitter(flaky, k_hold);
    emitter.emit(chunk_event("s1", "a"));
    emitter.emit(notice("s1", "two"));
    EXPECT_EQ(got, (std::vector<std::string>{a("s1", "a"), to_json_text(notice("s1", "two"))}));
}

// Several producers with their own sessions, chunks between markers, and the sender
// draining all the while: each session's output must read exactly as it was emitted, every
// marker after the text emitted before it, and no chunk may merge across a marker.
TEST(AgentEventEmitter, ManyThreadsKeepEachSessionsOrder) {
    constexpr int k_threads = 4, k_pieces = 2000, k_marker_every = 97;
    EmittedRecorder rec;
    std::map<std::string, std::string> expected;
    {
        EventEmitter emitter(rec.sink(), 1ms);
        std::vector<std::thread> producers;
        for (int t = 0; t < k_threads; ++t) {
            const std::string session = "s" + std::to_string(t);
            std::string& want = expected[session];
            producers.emplace_back([&emitter, &want, session] {
                for (int i = 0; i < k_pieces; ++i) {
                    const std::string piece = std::to_string(i) + ",";
                    emitter.emit(i % 3 ? chunk_event(session, piece) : thought(session, piece));
                    want += (i % 3 ? "a" : "r") + piece;
                    if (i % k_marker_every == 0) {
                        emitter.emit(notice(session, "#" + std::to_string(i)));
                        want += "|#" + std::to_string(i) + "|";
                    }
                }
            });
        }
        for (auto& p : producers) p.join();
    }
    std::map<std::string, std::string> seen;
    for (const auto& payload : rec.payloads()) {
        auto j = nlohmann::json::parse(payload);
        std::string& out = seen[j["sessionId"].get<std::string>()];
        const std::string kind = j["kind"];
        if (kind == "notice") {
            out += "|" + j["text"].get<std::string>() + "|";
            continue;
        }
        // Re-split a joined chunk into its pieces so the two texts compare piece by piece.
        const std::string tag = kind == "assistant_chunk" ? "a" : "r";
        const std::string text = j["text"];
        std::size_t from = 0;
        for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
            out += tag + text.substr(from, comma + 1 - from);
        EXPECT_EQ(from, text.size()) << "a piece was split: " << text;
    }
    EXPECT_EQ(seen, expected);
}
