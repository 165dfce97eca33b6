// How single chunk events are read: the common shapes take a quick path that must read them
// exactly as the full JSON parser does, and everything unusual must still come out the same.

#include "llm/chat_completions.hpp"
#include "llm/chat_completions_stream.hpp"
#include "llm/http_client.hpp"
#include "llm/output_pace.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace brind::llm {
namespace {

struct Read {
    std::string text;
    std::string reasoning;
    std::string finish_reason;
    std::uint64_t input_tokens = 0;
    std::size_t tool_calls = 0;
};

// The reply to a body of `lines`, each sent as one "data:" line, cut into `piece` bytes.
Read read_lines(const std::vector<std::string>& lines, std::size_t piece = 7) {
    std::string wire;
    for (const auto& line : lines) wire += "data: " + line + "\n\n";
    wire += "data: [DONE]\n\n";
    auto body = std::make_shared<BodyChunks>();
    for (std::size_t at = 0; at < wire.size(); at += piece) body->push(std::string_view(wire).substr(at, piece));
    body->finish();
    OpenedStream opened(http::Response{.status = 200}, body);
    ChatCompletionsClient client;
    client.provider = "custom-wire";
    client.model = "m";
    StreamCallbacks callbacks;
    std::string streamed;
    callbacks.on_text = [&](std::string_view t) { streamed += t; };
    auto reply = read_chat_stream(opened, client, "Wire", callbacks, k_no_pacing, nullptr);
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().message());
    if (!reply) return {};
    EXPECT_EQ(streamed, reply->text) << "the callbacks see what the reply holds";
    return Read{reply->text, reply->reasoning, reply->finish_reason,
                reply->usage.input, reply->tool_calls.size()};
}

std::string content_event(const std::string& delta_json, const std::string& extra = "") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
           delta_json + R"(,"logprobs":null,"finish_reason":null}])" + extra + "}";
}

TEST(ChatCompletionsEvents, EventLinesAreReadAsTheJsonParserReadsThem) {
    struct Case {
        const char* name;
        std::string event;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"plain content", content_event(R"({"content":"hello"})"), "hello"},
        {"role and empty content", content_event(R"({"role":"assistant","content":""})"), ""},
        {"escapes", content_event(R"({"content":"a\"b\\c\/d\n\t\r\b\f"})"), "a\"b\\c/d\n\t\r\b\f"},
        {"unicode escapes and a surrogate pair", content_event(R"({"content":"caf\u00e9 \ud83d\ude00 \u0041"})"),
         "caf\xC3\xA9 \xF0\x9F\x98\x80 A"},
        {"raw UTF-8", content_event("{\"content\":\"caf\xC3\xA9\"}"), "caf\xC3\xA9"},
        {"white space between tokens", " { \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } ", "x"},
        {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"k"}}]})", "k"},
        {"repeated content: the last counts", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "b"},
        {"repeated choices: the last counts", R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
         "b"},
        {"only the first choice", R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "one"},
        {"first choice not an object", R"({"choices":[7,{"delta":{"content":"two"}}]})", ""},
        {"choices not an array", R"({"choices":{"delta":{"content":"x"}}})", ""},
        {"delta not an object", R"({"choices":[{"delta":"x"}]})", ""},
        {"content not a string", content_event(R"({"content":5})"), ""},
        {"null members", content_event(R"({"content":"n","tool_calls":null,"reasoning_details":null})", R"(,"error":null,"usage":null)"),
         "n"},
        {"unknown nested members", content_event(R"({"content":"d","extra":{"a":[1,-2.5,true,false,null,{"b":[]}]}})"), "d"},
        {"big integer", content_event(R"({"content":"i"})", R"(,"seq":123456789012345678901234567890)"), "i"},
        // Texts the parser refuses, so the event is dropped.
        {"lone high surrogate", content_event(R"({"content":"\ud800x"})"), ""},
        {"lone low surrogate", content_event(R"({"content":"\udc00"})"), ""},
        {"bad escape", content_event(R"({"content":"\q"})"), ""},
        {"raw control character", content_event("{\"content\":\"a\tb\"}"), ""},
        {"trailing comma", R"({"choices":[{"delta":{"content":"x",}}]})", ""},
        {"text after the object", content_event(R"({"content":"x"})") + " x", ""},
        {"leading zero", content_event(R"({"content":"x"})", R"(,"n":01)"), ""},
        {"number too large for a double", content_event(R"({"content":"x"})", R"(,"n":1e400)"), ""},
        {"cut short", R"({"choices":[{"delta":{"content":"x"}})", ""},
        {"not an object", R"(["content"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_lines({c.event}).text, c.text);
    }
}

TEST(ChatCompletionsEvents, BrokenUtf8IsReplacedAndOtherMembersStillCount) {
    // Invalid bytes inside a string become U+FFFD, as before.
    EXPECT_EQ(read_lines({content_event("{\"content\":\"caf\xC3 \xFF\"}")}).text, "caf\xEF\xBF\xBD \xEF\xBF\xBD");

    // Events the quick path hands on: usage, reasoning, tool calls, an error mid-stream.
    const Read read = read_lines({
        content_event(R"({"reasoning_content":"think"})"),
        content_event(R"({"content":"ans"})", R"(,"usage":{"prompt_tokens":12,"completion_tokens":3})"),
        content_event(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{}"}}]})"),
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
    });
    EXPECT_EQ(read.reasoning, "think");
    EXPECT_EQ(read.text, "ans");
    EXPECT_EQ(read.input_tokens, 12u);
    EXPECT_EQ(read.tool_calls, 1u);
    EXPECT_EQ(read.finish_reason, "tool_calls");

    // A finish reason that is not a string is ignored; an escaped one is read.
    EXPECT_EQ(read_lines({R"({"choices":[{"delta":{},"finish_reason":"st\u006fp"}]})"}).finish_reason, "stop");
    EXPECT_EQ(read_lines({R"({"choices":[{"delta":{},"finish_reason":5}]})"}).finish_reason, "");
}

TEST(ChatCompletionsEvents, ThinkTagsSplitTheSameWhetherOrNotAPieceCanHoldATag) {
    const Read read = read_lines({content_event(R"({"content":"plain "})"), content_event(R"({"content":"<thi"})"),
                                  content_event(R"({"content":"nk>why</think>"})"), content_event(R"({"content":" done"})")});
    EXPECT_EQ(read.text, "plain  done");
    EXPECT_EQ(read.reasoning, "why");

    ThinkSplitter splitter;
    EXPECT_TRUE(splitter.passes_through("no tags here"));
    EXPECT_FALSE(splitter.passes_through("a <b"));
    EXPECT_FALSE(splitter.passes_through("\xEF\xBD\x9C"));
    splitter.feed("x<");  // held back: it may begin a tag
    EXPECT_FALSE(splitter.passes_through("plain"));
}

}  // namespace
}  // namespace brind::llm
