// How chunk events are read: the common shapes take a quick path that must read them
// exactly as the full JSON parser does, and everything unusual must still come out the same.
// Every body here is read both ways and the two readings are compared.

#include "llm/chat_completions.hpp"
#include "llm/chat_completions_stream.hpp"
#include "llm/http_client.hpp"
#include "llm/output_pace.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/http.hpp"

namespace brind::llm {
namespace {

// Everything a reading gives: the reply or its error, and the callbacks in order.
struct Reading {
    std::optional<ModelReply> reply;
    std::string error;
    std::vector<std::string> calls;  // "t:" text, "r:" reasoning, "c:" tool call

    bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
    if (!r.reply) return os << "error: " << r.error;
    os << "text '" << r.reply->text << "' reasoning '" << r.reply->reasoning << "' finish '" << r.reply->finish_reason
       << "' calls " << r.reply->tool_calls.size() << " incomplete " << r.reply->incomplete << " callbacks";
    for (const auto& c : r.calls) os << " [" << c << "]";
    return os;
}

Reading read_wire(const std::string& wire, std::size_t piece, ChunkReading how) {
    auto body = std::make_shared<BodyChunks>();
    for (std::size_t at = 0; at < wire.size(); at += piece) body->push(std::string_view(wire).substr(at, piece));
    body->finish();
    OpenedStream opened(http::Response{.status = 200}, body);
    ChatCompletionsClient client;
    client.config.provider = "custom-wire";
    client.config.model = "m";
    Reading out;
    StreamCallbacks callbacks{
        .on_text = [&](std::string_view t) { out.calls.push_back("t:" + std::string(t)); },
        .on_reasoning = [&](std::string_view t) { out.calls.push_back("r:" + std::string(t)); },
        .on_tool_call = [&](const ToolCall& c) { out.calls.push_back("c:" + c.id + " " + c.name + " " + c.arguments.dump()); },
    };
    auto reply = read_chat_stream(opened, client, "Wire", callbacks, k_no_pacing, nullptr, how);
    if (!reply) {
        out.error = reply.error().message();
        return out;
    }
    reply->output_ms = reply->output_ms ? std::optional<std::uint64_t>(0) : std::nullopt;  // times differ
    out.reply = std::move(*reply);
    return out;
}

// Reads the body both ways; they must agree.
Reading read_both(const std::string& wire, std::size_t piece = 7) {
    Reading quick = read_wire(wire, piece, ChunkReading::quick);
    EXPECT_EQ(quick, read_wire(wire, piece, ChunkReading::full_parser)) << "the quick reading differs";
    return quick;
}

std::string body_of(const std::vector<std::string>& lines) {
    std::string wire;
    for (const auto& line : lines) wire += "data: " + line + "\n\n";
    return wire + "data: [DONE]\n\n";
}

std::string content_event(const std::string& delta_json, const std::string& extra = "") {
    return R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)" +
           delta_json + R"(,"logprobs":null,"finish_reason":null}])" + extra + "}";
}

TEST(ChatCompletionsEvents, EventLinesAreReadAsTheJsonParserReadsThem) {
    struct Case {
        const char* name;
        std::string event;
        std::string text;  // empty: the event gave no text
    };
    const std::vector<Case> cases = {
        {"plain content", content_event(R"({"content":"hello"})"), "hello"},
        {"escapes", content_event(R"({"content":"a\"b\\c\/d\n\t\r\b\f"})"), "a\"b\\c/d\n\t\r\b\f"},
        {"unicode escapes and a surrogate pair", content_event(R"({"content":"caf\u00e9 \ud83d\ude00 \u0041"})"),
         "caf\xC3\xA9 \xF0\x9F\x98\x80 A"},
        {"raw UTF-8", content_event("{\"content\":\"caf\xC3\xA9\"}"), "caf\xC3\xA9"},
        {"white space between tokens", " { \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } ", "x"},
        {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"k"}}]})", "k"},
        {"only the first choice", R"({"choices":[{"delta":{"content":"one"}},{"delta":{"content":"two"}}]})", "one"},
        {"null members", content_event(R"({"content":"n","tool_calls":null,"reasoning_details":null})", R"(,"error":null,"usage":null)"),
         "n"},
        {"unknown nested members", content_event(R"({"content":"d","extra":{"a":[1,-2.5,true,false,null,{"b":[]}]}})"), "d"},
        {"big integer", content_event(R"({"content":"i"})", R"(,"seq":123456789012345678901234567890)"), "i"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading r = read_both(body_of({c.event}));
        ASSERT_TRUE(r.reply) << r.error;
        EXPECT_EQ(r.reply->text, c.text);
        EXPECT_FALSE(r.reply->incomplete);
    }
}

TEST(ChatCompletionsEvents, EventsWithoutTextAndUnreadableEventsAreTold) {
    struct Case {
        const char* name;
        std::string event;
        bool readable;  // valid JSON: the reply stays whole; otherwise the stream counts as cut
    };
    const std::vector<Case> cases = {
        {"first choice not an object", R"({"choices":[7,{"delta":{"content":"two"}}]})", true},
        {"choices not an array", R"({"choices":{"delta":{"content":"x"}}})", true},
        {"delta not an object", R"({"choices":[{"delta":"x"}]})", true},
        {"content not a string", content_event(R"({"content":5})"), true},
        {"not an object", R"(["content"])", true},
        {"a key given twice", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
        {"a key given twice, once spelled with an escape", content_event(R"({"content":"a","con\u0074ent":"b"})"), false},
        {"a key given twice, once with white space", content_event(R"({ "content":"a","content":"b"})"), false},
        {"a key given twice where nothing is read", content_event(R"({"content":"x"})", R"(,"id":"again")"), false},
        {"lone high surrogate", content_event(R"({"content":"\ud800x"})"), false},
        {"lone low surrogate", content_event(R"({"content":"\udc00"})"), false},
        {"bad escape", content_event(R"({"content":"\q"})"), false},
        {"raw control character", content_event("{\"content\":\"a\tb\"}"), false},
        {"trailing comma", R"({"choices":[{"delta":{"content":"x",}}]})", false},
        {"text after the object", content_event(R"({"content":"x"})") + " x", false},
        {"leading zero", content_event(R"({"content":"x"})", R"(,"n":01)"), false},
        {"number too large for a double", content_event(R"({"content":"x"})", R"(,"n":1e400)"), false},
        {"cut short", R"({"choices":[{"delta":{"content":"x"}})", false},
        {"nested past the parser's depth", std::string(200, '[') + std::string(200, ']'), false},
        // Inside the delta four objects and arrays hold the value already.
        {"nested to the parser's depth inside the delta",
         content_event(R"({"role":"assistant","deep":)" + std::string(123, '[') + std::string(123, ']') + "}"), true},
        {"nested one past it inside the delta",
         content_event(R"({"role":"assistant","deep":)" + std::string(124, '[') + std::string(124, ']') + "}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // After some text, so an unreadable line makes the reply incomplete rather than an error.
        const Reading r = read_both(body_of({content_event(R"({"content":"before "})"), c.event}));
        ASSERT_TRUE(r.reply) << r.error;
        EXPECT_EQ(r.reply->text, "before ");
        EXPECT_EQ(r.reply->incomplete, !c.readable);
    }
    // With nothing read, an unreadable line leaves a dropped stream.
    EXPECT_EQ(read_both(body_of({R"({"choices":[)"})).error,
              "Wire stream dropped: a data line of the stream could not be read");
}

TEST(ChatCompletionsEvents, BrokenUtf8IsReplacedAndOtherMembersStillCount) {
    // Invalid bytes inside a string become U+FFFD.
    EXPECT_EQ(read_both(body_of({content_event("{\"content\":\"caf\xC3 \xFF\"}")})).reply->text,
              "caf\xEF\xBF\xBD \xEF\xBF\xBD");

    // Events the quick path hands on: usage, reasoning, tool calls.
    const Reading r = read_both(body_of({
        content_event(R"({"reasoning_content":"think"})"),
        content_event(R"({"content":"ans"})", R"(,"usage":{"prompt_tokens":12,"completion_tokens":3})"),
        content_event(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":"{}"}}]})"),
        R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
    }));
    ASSERT_TRUE(r.reply) << r.error;
    EXPECT_EQ(r.reply->reasoning, "think");
    EXPECT_EQ(r.reply->text, "ans");
    EXPECT_EQ(r.reply->usage.input, 12u);
    EXPECT_EQ(r.reply->tool_calls.size(), 1u);
    EXPECT_EQ(r.reply->finish_reason, "tool_calls");

    // A finish reason that is not a string is ignored; an escaped one is read.
    EXPECT_EQ(read_both(body_of({R"({"choices":[{"delta":{},"finish_reason":"st\u006fp"}]})"})).reply->finish_reason, "stop");
    EXPECT_EQ(read_both(body_of({R"({"choices":[{"delta":{},"finish_reason":5}]})"})).reply->finish_reason, "");
}

TEST(ChatCompletionsEvents, ThinkTagsSplitTheSameWhetherOrNotAPieceCanHoldATag) {
    const Reading r = read_both(body_of({content_event(R"({"content":"plain "})"), content_event(R"({"content":"<thi"})"),
                                         content_event(R"({"content":"nk>why</think>"})"),
                                         content_event(R"({"content":" done"})")}));
    EXPECT_EQ(r.reply->text, "plain  done");
    EXPECT_EQ(r.reply->reasoning, "why");

    ThinkSplitter splitter;
    EXPECT_TRUE(splitter.passes_through("no tags here"));
    EXPECT_FALSE(splitter.passes_through("a <b"));
    EXPECT_FALSE(splitter.passes_through("\xEF\xBD\x9C"));
    splitter.feed("x<");  // held back: it may begin a tag
    EXPECT_FALSE(splitter.passes_through("plain"));
}

// The chunks of a stream repeat the text around the delta; the scanner keeps what it read
// of that text, and a chunk that repeats it must still read as the parser reads it, whatever
// comes after the repeated part and whichever chunk came before.
TEST(ChatCompletionsEvents, ChunksThatRepeatTheLastOnesTextReadAsTheParserReadsThem) {
    const std::vector<std::string> prefixes = {
        R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":)",
        R"({"choices":[{"delta":)",
        R"({"id":"c1","extra":1,"choices":[{"delta":)",  // a key of no known name before the delta
        R"({"id":"c1","choices":[{"finish_reason":"stop","delta":)",
    };
    const std::vector<std::string> deltas = {
        R"({"content":"a"})", R"({"content":"b
"})", R"({"content":"café "})", "{}",
        R"({"content":"x","content":"y"})",  // a key given twice inside the delta
        R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":"{}"}}]})",
        R"({"reasoning_content":"r"})",
    };
    const std::vector<std::string> suffixes = {
        R"(,"logprobs":null,"finish_reason":null}]})",
        R"(,"logprobs":null,"finish_reason":"stop"}]})",
        R"(,"logprobs":null,"finish_reason":"length"}]})",
        R"(,"finish_reason":null}],"id":"again"})",      // a key of the event given twice
        R"(,"delta":{}}]})",                             // a key of the choice given twice
        R"(,"finish_reason":null},{"delta":{"content":"second choice"}}],"usage":null})",
        R"(}]} x)",                                      // text after the event
        R"(}],"usage":{"prompt_tokens":3,"completion_tokens":1}})",
        "}]}",
    };
    std::mt19937 random(7);
    auto pick = [&](const std::vector<std::string>& from) {
        // Mostly the first entry, so that runs of equal text are common.
        const auto roll = std::uniform_int_distribution<std::size_t>(0, 2 * from.size() - 1)(random);
        return from[roll < from.size() ? 0 : roll - from.size()];
    };
    for (int stream = 0; stream < 150; ++stream) {
        std::vector<std::string> lines;
        const std::string& prefix = prefixes[static_cast<std::size_t>(stream) % prefixes.size()];
        for (int i = 0; i < 8; ++i) lines.push_back((i % 3 == 2 ? pick(prefixes) : prefix) + pick(deltas) + pick(suffixes));
        const std::string wire = body_of(lines);
        SCOPED_TRACE(wire);
        read_both(wire, 1 + static_cast<std::size_t>(stream % 50));
        if (::testing::Test::HasFailure()) break;
    }

    // The finish reason of a repeated tail is the one written in this chunk's text.
    const std::string prefix = prefixes[0];
    const Reading r = read_both(body_of({prefix + R"({"content":"a"})" + suffixes[1], prefix + R"({"content":"b"})" + suffixes[1],
                                         prefix + R"({"content":"c"})" + suffixes[1]}));
    ASSERT_TRUE(r.reply) << r.error;
    EXPECT_EQ(r.reply->text, "abc");
    EXPECT_EQ(r.reply->finish_reason, "stop");
    // A key given twice after the repeated text is still refused.
    const Reading twice = read_both(body_of({prefix + R"({"content":"a"})" + suffixes[0], prefix + R"({"content":"b"})" + suffixes[0],
                                             prefix + R"({"content":"c"})" + suffixes[3]}));
    ASSERT_TRUE(twice.reply) << twice.error;
    EXPECT_EQ(twice.reply->text, "ab");
    EXPECT_TRUE(twice.reply->incomplete);
}

// Chunk events of every shape the wire may bring, written by hand so that spacing, escapes,
// member order, repeated keys and broken text vary as they never would through a JSON writer.
class EventMaker {
public:
    explicit EventMaker(std::uint32_t seed) : random_(seed) {}

    std::string event() {
        std::vector<std::string> members = {key("id") + quoted("chatcmpl-1"), key("object") + quoted("chat.completion.chunk"),
                                            key("created") + "1767225600", key("model") + quoted("m")};
        members.push_back(key("choices") + (chance(8) ? any_value(2) : choices()));
        if (chance(6)) members.push_back(key("usage") + (chance(3) ? "null" : usage()));
        if (chance(8)) members.push_back(key("error") + (chance(2) ? "null" : R"({"message":"overloaded"})"));
        if (chance(6)) members.push_back(key(pick({"system_fingerprint", "extra", "obfuscation"})) + any_value(3));
        if (chance(15)) members.push_back(members[pick_index(members.size())]);  // a key given twice
        std::shuffle(members.begin() + 1, members.end(), random_);
        std::string text = object(members);
        if (chance(25)) text.resize(pick_index(text.size()));     // cut short
        if (chance(40)) text.insert(pick_index(text.size()), ","); // a stray comma
        return text;
    }

private:
    bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
    std::size_t pick_index(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    template <typename T>
    T pick(std::initializer_list<T> options) {
        return *(options.begin() + pick_index(options.size()));
    }
    std::string space() { return chance(4) ? pick({" ", "\t", "  ", " \r "}) : ""; }
    std::string key(const std::string& name) { return space() + quoted(name) + space() + ":" + space(); }
    std::string object(const std::vector<std::string>& members) {
        std::string out = "{" + space();
        for (std::size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i] + space();
        return out + "}";
    }

    // Text pieces that matter to the reader: tags, the end-of-thinking marker, escapes, UTF-8.
    std::string string_body() {
        std::string out;
        const int pieces = static_cast<int>(pick_index(4));
        for (int i = 0; i < pieces; ++i)
            out += pick<std::string>({"word ", "<think>", "</think>", "<", "</th", "ink>", "\xEF\xBD\x9C" "end",
                                      "\\n", "\\\"", "\\\\", "\\u00e9", "\\ud83d\\ude00", "caf\xC3\xA9", "\\/", "\\t",
                                      "\\ud800", "\\q", "\t"});
        return out;
    }
    std::string quoted(const std::string& body) { return "\"" + body + "\""; }
    std::string any_value(int depth) {
        switch (pick_index(depth > 0 ? 8 : 5)) {
            case 0: return "null";
            case 1: return pick<std::string>({"true", "false"});
            case 2: return pick<std::string>({"0", "-12", "3.5", "1e3", "01", "12345678901234567890123", "-0"});
            case 3: return quoted(string_body());
            case 4: return "[]";
            case 5: return "[" + any_value(depth - 1) + "," + any_value(depth - 1) + "]";
            default: return object({key("k") + any_value(depth - 1), key(pick({"k", "j"})) + any_value(depth - 1)});
        }
    }
    std::string usage() {
        return object({key("prompt_tokens") + pick<std::string>({"12", "0", "-1", "2.0"}), key("completion_tokens") + "3"});
    }
    std::string choices() {
        std::string out = "[" + space();
        if (!chance(10)) {
            out += chance(10) ? any_value(1) : choice();
            if (chance(5)) out += "," + choice();
        }
        return out + space() + "]";
    }
    std::string choice() {
        std::vector<std::string> members = {key("index") + "0"};
        if (!chance(6)) members.push_back(key("delta") + (chance(10) ? any_value(1) : delta()));
        if (chance(3)) members.push_back(key("finish_reason") + pick<std::string>({"null", "\"stop\"", "\"length\"", "5", "\"st\\u006fp\""}));
        if (chance(4)) members.push_back(key("logprobs") + "null");
        std::shuffle(members.begin(), members.end(), random_);
        return object(members);
    }
    std::string delta() {
        std::vector<std::string> members;
        auto text_or_other = [&] { return chance(6) ? any_value(1) : quoted(string_body()); };
        if (chance(2)) members.push_back(key("content") + text_or_other());
        if (chance(4)) members.push_back(key("reasoning_content") + text_or_other());
        if (chance(5)) members.push_back(key("reasoning") + text_or_other());
        if (chance(6)) members.push_back(key("role") + quoted("assistant"));
        if (chance(8))
            members.push_back(key("reasoning_details") +
                              (chance(3) ? "null" : "[" + object({key("text") + text_or_other()}) + "]"));
        if (chance(10)) members.push_back(key("reasoning_items") + (chance(3) ? "null" : R"([{"id":"r1"}])"));
        if (chance(5)) members.push_back(key("tool_calls") + (chance(4) ? "null" : tool_calls()));
        if (chance(12) && !members.empty()) members.push_back(members.front());
        std::shuffle(members.begin(), members.end(), random_);
        return object(members);
    }
    std::string tool_calls() {
        std::vector<std::string> members = {key("index") + pick<std::string>({"0", "1", "-3", "1.0"})};
        if (chance(2)) members.push_back(key("id") + quoted(pick<std::string>({"call_a", "call_b", ""})));
        std::vector<std::string> function;
        if (chance(2)) function.push_back(key("name") + quoted(pick<std::string>({"read", "write", " "})));
        if (chance(2)) function.push_back(key("arguments") + quoted(pick<std::string>({"{\\\"p\\\":", "1}", "{}", ""})));
        members.push_back(key("function") + object(function));
        return "[" + object(members) + "]";
    }

    std::mt19937 random_;
};

TEST(ChatCompletionsEvents, TheQuickReadingAgreesWithTheParserOnGeneratedStreams) {
    EventMaker maker(20260101);
    for (int stream = 0; stream < 400; ++stream) {
        std::string wire;
        const int events = 1 + stream % 12;
        for (int i = 0; i < events; ++i) wire += "data: " + maker.event() + "\n\n";
        if (stream % 3 != 0) wire += "data: [DONE]\n\n";
        SCOPED_TRACE(wire);
        read_both(wire, 1 + static_cast<std::size_t>(stream % 37));
        if (::testing::Test::HasFailure()) break;  // one stream in full is enough to go on
    }
}

}  // namespace
}  // namespace brind::llm
