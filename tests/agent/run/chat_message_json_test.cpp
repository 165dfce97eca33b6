// Reading conversation messages from the page's JSON: both forms, the defaults, and the
// exact refusals; writing them back so that they read the same.
#include "agent/run/chat_message_json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brind::agent {
using llm::ChatMessage;

namespace {

ChatMessage msg(std::string role, std::string content = "") {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

}  // namespace

TEST(ChatMessageJson, ReadsTheObjectAndArrayForms) {
    struct Case {
        const char* text;
        ChatMessage expected;
    };
    ChatMessage tool = msg("tool", "ok");
    tool.tool_call_id = "c1";
    tool.tool_name = "read_file";
    ChatMessage empty_images = msg("user");
    empty_images.images = std::vector<std::string>{};
    ChatMessage full = msg("assistant", "x");
    full.images = std::vector<std::string>{"data:image/png;base64,AA=="};
    full.tool_call_id = "c9";
    full.tool_name = "grep";
    full.tool_calls = nlohmann::json::parse(R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}])");
    full.provider_state = nlohmann::json{{"anthropic", {1, 2.5}}};
    ChatMessage stateless = msg("assistant", "x");
    stateless.provider_state = nlohmann::json(false);

    const Case cases[] = {
        {R"({"role":"user"})", msg("user")},
        {R"({"role":"tool","content":"ok","tool_call_id":"c1","tool_name":"read_file","extra":1})", tool},
        {R"({"role":"user","images":null,"tool_call_id":null,"tool_name":null,"tool_calls":null,"provider_state":null})",
         msg("user")},
        {R"({"role":"user","images":[]})", empty_images},
        {R"({"role":"narrator","content":"as is"})", msg("narrator", "as is")},
        {R"({"provider_state":{"anthropic":[1,2.5]},"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],)"
         R"("tool_name":"grep","tool_call_id":"c9","images":["data:image/png;base64,AA=="],"content":"x","role":"assistant"})",
         full},
        {R"({"role":"assistant","content":"x","provider_state":false})", stateless},
        {R"(["assistant","done"])", msg("assistant", "done")},
        {R"(["user"])", msg("user")},
        {R"(["tool","ok",null,"c1","read_file",null,null])", tool},
        {R"(["assistant","x",["data:image/png;base64,AA=="],"c9","grep",)"
         R"([{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}],{"anthropic":[1,2.5]}])",
         full},
    };
    for (const auto& c : cases) {
        auto got = parse_chat_message(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.expected) << c.text;
    }
    // A float stays a float and an integer an integer inside the free-form members.
    auto kept = parse_chat_message(R"({"role":"assistant","provider_state":{"n":1,"f":1.0}})");
    ASSERT_TRUE(kept);
    EXPECT_TRUE((*kept->provider_state)["n"].is_number_integer());
    EXPECT_TRUE((*kept->provider_state)["f"].is_number_float());
}

TEST(ChatMessageJson, RefusalsCarryTheExactTexts) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"content":"hi"})", "missing field `role`"},
        {R"({"role":"user","role":"assistant"})", "duplicate field `role`"},
        {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content`"},
        {R"({"role":"user","tool_calls":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
        {R"({"role":"user","content":null})", "invalid type: null, expected a string"},
        {R"({"role":null})", "invalid type: null, expected a string"},
        {R"({"role":5})", "invalid type: integer `5`, expected a string"},
        {R"({"role":"user","images":[1]})", "invalid type: integer `1`, expected a string"},
        {R"({"role":"user","images":"data:x"})", "invalid type: string \"data:x\", expected a sequence"},
        {R"({"role":"tool","tool_call_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"role":"tool","tool_name":true})", "invalid type: boolean `true`, expected a string"},
        {R"([])", "invalid length 0, expected struct ChatMessage with 7 elements"},
        {R"(["user","x",null,null,null,null,null,1])", "invalid length 8, expected fewer elements in array"},
        {R"(["user",null])", "invalid type: null, expected a string"},
        {R"([null])", "invalid type: null, expected a string"},
        {R"("user")", "invalid type: string \"user\", expected struct ChatMessage"},
        {R"(3.5)", "invalid type: floating point `3.5`, expected struct ChatMessage"},
        {R"(null)", "invalid type: null, expected struct ChatMessage"},
    };
    for (const auto& c : cases) {
        auto got = parse_chat_message(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
}

TEST(ChatMessageJson, AHistoryIsAnArrayAndFailsAtItsFirstBadMessage) {
    auto history = parse_chat_history(R"([{"role":"user","content":"hi"},["assistant","hello"]])");
    ASSERT_TRUE(history) << history.error().message();
    EXPECT_EQ(*history, (std::vector<ChatMessage>{msg("user", "hi"), msg("assistant", "hello")}));

    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"role":"user"})", "invalid type: map, expected a sequence"},
        {R"("hi")", "invalid type: string \"hi\", expected a sequence"},
        {R"([{"role":"user"},{"content":"x"},{"role":1}])", "missing field `role`"},
        {R"([{"role":"user"},{"role":"a","role":"b"}])", "duplicate field `role`"},
    };
    for (const auto& c : cases) {
        auto got = parse_chat_history(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
    // Malformed text keeps the parser's own account of where it stopped.
    auto broken = parse_chat_history(R"([{"role":"user"})");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "EOF while parsing a list at line 1 column 16");

    // The parsed-value readers give the same answers.
    auto value = read_chat_history(nlohmann::json::parse(R"([{"role":"user","content":null}])"));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "invalid type: null, expected a string");
}

TEST(ChatMessageJson, WritingKeepsFieldOrderAndReadsBackTheSame) {
    ChatMessage full = msg("assistant", "x \"q\"");
    full.images = std::vector<std::string>{};
    full.tool_call_id = "c9";
    full.tool_name = "grep";
    full.tool_calls = nlohmann::json::parse(R"([{"id":"c1","function":{"name":"f","arguments":"{}"}}])");
    full.provider_state = nlohmann::json{{"z", 1}, {"a", 2.0}};
    EXPECT_EQ(write_chat_message(full),
              R"({"role":"assistant","content":"x \"q\"","images":[],"tool_call_id":"c9","tool_name":"grep",)"
              R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1"}],"provider_state":{"a":2.0,"z":1}})");
    EXPECT_EQ(write_chat_message(msg("user")), R"({"role":"user","content":""})");

    const std::vector<ChatMessage> history{full, msg("user", "hi")};
    auto back = parse_chat_history(write_chat_history(history));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, history);
}

}  // namespace brind::agent
