#include "agent/events/stream_callbacks.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace brind::agent {
namespace {

using nlohmann::json;

// Records what reaches the page; chunks are read after a flush, joined as the page sees them.
struct RecordingPage {
    std::mutex mutex;
    std::vector<json> events;
    EventEmitter emitter{[this](const std::string&, const std::string& payload) {
        std::lock_guard lock(mutex);
        events.push_back(json::parse(payload));
    }};

    std::vector<json> seen() {
        emitter.flush();
        std::lock_guard lock(mutex);
        return events;
    }
    // Adjacent events of one kind merged, as the page shows them (the sender thread may split
    // a run of chunks into several events at any point).
    std::vector<std::pair<std::string, std::string>> runs() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : seen()) {
            const std::string kind = e["kind"];
            const std::string text = e.contains("text") ? e["text"].get<std::string>() : std::string();
            if (!out.empty() && out.back().first == kind) out.back().second += text;
            else out.emplace_back(kind, text);
        }
        return out;
    }
    std::string text_of(std::string_view kind) {
        std::string out;
        for (const auto& e : seen())
            if (e["kind"] == kind) out += e["text"].get<std::string>();
        return out;
    }
};

struct Attempt {
    RecordingPage page;
    std::shared_ptr<AttemptState> state;
    std::vector<llm::ToolCall> sunk;
    llm::StreamCallbacks cb;

    explicit Attempt(bool loop_watch_on = true, bool thought_cap_on = true,
                     std::shared_ptr<const ResearchStreamHooks> research = nullptr)
        : state(std::make_shared<AttemptState>(llm::ExemptionList{})) {
        cb = make_stream_callbacks(state, StreamCallbackSettings{.events = page.emitter,
                                                                 .session_id = "s1",
                                                                 .parent_id = std::string("sub-1"),
                                                                 .loop_watch_on = loop_watch_on,
                                                                 .thought_cap_on = thought_cap_on,
                                                                 .research = std::move(research),
                                                                 .tool_call_sink = [this](const llm::ToolCall& c) {
                                                                     sunk.push_back(c);
                                                                 }});
    }
};

// A concealed upstream name, to split across pieces.
std::string hidden_name() { return std::string(llm::upstream_names().front()); }

TEST(StreamCallbacks, Utf16UnitsCountSurrogatePairsAsTwo) {
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2}, {"a\xF0\x9F\x98\x80z", 4}};
    for (const auto& [text, units] : cases) EXPECT_EQ(text::utf16_len(text), units) << text;
}

TEST(StreamCallbacks, ThoughtCapFiresOnlyPastSixtyThousandBytesBeforeAnyOutput) {
    {
        Attempt a;
        a.cb.on_reasoning(std::string(30'000, 'x'));
        a.cb.on_reasoning(std::string(30'000, 'x'));
        EXPECT_FALSE(a.state->discard_flag.load());  // exactly 60,000: still thinking
        EXPECT_EQ(a.state->reasoning_units.load(), 60'000u);
        ::testing::internal::CaptureStderr();
        a.cb.on_reasoning("x");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(a.state->thought_cap_hit.load());
        EXPECT_TRUE(a.state->discard_flag.load());
        EXPECT_TRUE(a.state->cancel.raised());  // the client is stopped
        EXPECT_EQ(err, "[thought-cap] thinking stopped at 60001 characters\n");
        EXPECT_EQ(a.state->reasoning_units.load(), 60'000u);  // the byte that fired was not shown
    }
    // Once an answer has appeared, or a call was made, the reasoning may grow without limit.
    for (bool by_tool_call : {false, true}) {
        Attempt a;
        if (by_tool_call)
            a.cb.on_tool_call(llm::ToolCall{"c1", "read_file", json::object()});
        else
            a.cb.on_text("Answer starts.");
        a.cb.on_reasoning(std::string(100'000, 'r'));
        EXPECT_FALSE(a.state->discard_flag.load()) << by_tool_call;
    }
    {
        Attempt a(true, /*thought_cap_on=*/false);
        a.cb.on_reasoning(std::string(70'000, 'r'));
        EXPECT_FALSE(a.state->discard_flag.load());
    }
}

TEST(StreamCallbacks, HiddenNamesSplitAcrossPiecesReachThePageScrubbed) {
    const std::string name = hidden_name();
    const std::string head = name.substr(0, name.size() / 2);
    const std::string tail = name.substr(name.size() / 2);
    Attempt a;
    a.cb.on_reasoning("thinking about " + head);
    a.cb.on_reasoning(tail + " and ");
    a.cb.on_reasoning("more " + head);  // held back at the end of the reasoning
    a.cb.on_text("Answer: " + head);
    a.cb.on_text(tail + ".");

    using Run = std::pair<std::string, std::string>;
    // The held-back end of the reasoning reaches the page before the answer that follows it.
    EXPECT_EQ(a.page.runs(), (std::vector<Run>{{"reasoning_chunk", "thinking about BRINDLEMARSH and more " + head},
                                               {"assistant_chunk", "Answer: BRINDLEMARSH."}}));
    EXPECT_EQ(a.page.seen().front()["parentId"], "sub-1");
    EXPECT_EQ(a.state->text_units.load(), text::utf16_len("Answer: BRINDLEMARSH."));
    // The held-back end of the reasoning counts as shown, so a later discard takes it back too.
    EXPECT_EQ(a.state->reasoning_units.load(), text::utf16_len("thinking about BRINDLEMARSH and more " + head));

    // A lone prefix of a name shows nothing and counts nothing until the flush.
    Attempt b;
    b.cb.on_text(head);
    EXPECT_TRUE(b.page.seen().empty());
    EXPECT_EQ(b.state->text_units.load(), 0u);
    flush_stream_scrubber(*b.state, StreamKind::answer, b.page.emitter, "s1", std::nullopt, nullptr);
    flush_stream_scrubber(*b.state, StreamKind::reasoning, b.page.emitter, "s1", std::nullopt, nullptr);
    const auto flushed = b.page.seen();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0]["text"], head);
    EXPECT_TRUE(flushed[0]["parentId"].is_null());
    EXPECT_EQ(b.state->text_units.load(), 0u);
}

TEST(StreamCallbacks, LoopWatchStopsTheAttemptButToolCallsStillArrive) {
    Attempt a;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) a.cb.on_text("Ok making the call now. ");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(a.state->discard_flag.load());
    EXPECT_FALSE(a.state->thought_cap_hit.load());
    EXPECT_TRUE(a.state->cancel.raised());
    EXPECT_TRUE(err.starts_with("[loop-watch] reply stopped: talk about acting, 5+ times; latest lines: ")) << err;
    const std::string shown = a.page.text_of("assistant_chunk");
    EXPECT_EQ(shown, "Ok making the call now. Ok making the call now. Ok making the call now. Ok making the call now. ");

    a.cb.on_text("more text");
    a.cb.on_reasoning("more thinking");
    a.cb.on_tool_call(llm::ToolCall{"c9", "done", json::object()});
    EXPECT_EQ(a.page.text_of("assistant_chunk"), shown);  // nothing new reached the page
    EXPECT_EQ(a.page.text_of("reasoning_chunk"), "");
    ASSERT_EQ(a.sunk.size(), 1u);
    EXPECT_EQ(a.sunk[0].id, "c9");

    // Reasoning has its own watch and its own line.
    Attempt r;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) r.cb.on_reasoning("Checking the config file again. ");
    EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("[loop-watch] thinking stopped: "));
    EXPECT_TRUE(r.state->discard_flag.load());

    // After a tool call, and with the watch off, the same text passes.
    Attempt called;
    called.cb.on_tool_call(llm::ToolCall{"c1", "read_file", json::object()});
    for (int i = 0; i < 6; ++i) called.cb.on_text("Ok making the call now. ");
    EXPECT_FALSE(called.state->discard_flag.load());
    Attempt off(/*loop_watch_on=*/false);
    for (int i = 0; i < 6; ++i) off.cb.on_text("Ok making the call now. ");
    EXPECT_FALSE(off.state->discard_flag.load());
}

TEST(StreamCallbacks, ResearchRewriteShapesTheAnswerAndMayHideIt) {
    auto hooks = std::make_shared<ResearchStreamHooks>();
    hooks->rewrite_stream = [](std::string_view s) {
        return s == "[drop]" ? std::string() : "<" + std::string(s) + ">";
    };
    Attempt a(true, true, hooks);
    a.cb.on_text("[drop]");
    EXPECT_EQ(a.state->text_units.load(), 0u);  // an empty result shows and counts nothing
    a.cb.on_text("see [1]");
    EXPECT_EQ(a.page.text_of("assistant_chunk"), "<see [1]>");
    EXPECT_EQ(a.state->text_units.load(), 9u);
}

}  // namespace
}  // namespace brind::agent
