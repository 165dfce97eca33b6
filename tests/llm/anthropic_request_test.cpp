// The Messages request built from a history, and the reading of a whole reply.

#include "llm/anthropic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brind::llm {
using nlohmann::json;

namespace {

ChatMessage msg(std::string role, std::string content) {
    ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
}

ChatMessage assistant_calling(std::string content, json tool_calls, std::optional<json> state = std::nullopt) {
    ChatMessage m = msg("assistant", std::move(content));
    m.tool_calls = std::move(tool_calls);
    m.provider_state = std::move(state);
    return m;
}

ChatMessage tool_result(std::optional<std::string> id, std::string content) {
    ChatMessage m = msg("tool", std::move(content));
    m.tool_call_id = std::move(id);
    return m;
}

json call(std::string id, std::string name, json arguments) {
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

const json k_thinking = {{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig-1"}};
const json k_redacted = {{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va3pzix"}};

json own_state(const std::string& model, json blocks = json::array({k_thinking})) {
    return tag_provider_state(ClientKind::anthropic, model, json{{"anthropic", std::move(blocks)}});
}

const json k_weather_tool = json::array({json{
    {"type", "function"},
    {"function",
     {{"name", "get_weather"},
      {"description", "Weather of a city"},
      {"parameters", {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}}}}}}});

AnthropicClient client(std::string provider = "anthropic", std::string model = "claude-sonnet-4-5",
                       std::string effort = "high") {
    AnthropicClient c;
    c.config.provider = std::move(provider);
    c.config.model = std::move(model);
    c.config.effort = std::move(effort);
    c.config.api_key = "sk-ant-test";
    c.config.base_url = "https://api.anthropic.com/v1";
    return c;
}

struct BodyCase {
    std::string name;
    AnthropicClient client;
    std::vector<ChatMessage> history;
    json tools;
    json expected;                   // these members must be exactly so
    std::vector<std::string> absent;  // and these must be missing
};

}  // namespace

TEST(AnthropicRequest, BodyCases) {
    const std::vector<BodyCase> cases = {
        {"only the first system message is sent; no tools means no tools key",
         client(),
         {msg("system", "first"), msg("user", "hi"), msg("system", "second")},
         json(nullptr),
         {{"system", "first"}, {"model", "claude-sonnet-4-5"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}},
         {"tools", "tool_choice", "stream", "temperature"}},
        {"no system message sends empty system text; empty user text stays plain",
         client(),
         {msg("user", "")},
         json::array(),
         {{"system", ""}, {"messages", json::array({{{"role", "user"}, {"content", ""}}})}},
         {"tools"}},
        {"tools are converted; elements without a function name are dropped",
         client(),
         {msg("user", "hi")},
         json::array({k_weather_tool[0], json{{"type", "function"}, {"function", {{"description", "nameless"}}}}, json("x"),
                      json{{"type", "function"}, {"function", {{"name", "bare"}}}}}),
         {{"tools", json::array({{{"name", "get_weather"},
                                  {"description", "Weather of a city"},
                                  {"input_schema", k_weather_tool[0]["function"]["parameters"]}},
                                 {{"name", "bare"}, {"description", ""}, {"input_schema", {{"type", "object"}}}}})}},
         {}},
        {"tool calls and results become blocks when tools are present",
         client(),
         {msg("user", "go"),
          assistant_calling("", json::array({call("c1", "get_weather", "{\"city\":\"Oslo\"}"), call("c2", "get_weather", "  "),
                                             json{{"id", "c3"}, {"function", {{"name", "get_weather"}}}}, json(7)}),
                            own_state("claude-sonnet-4-5")),
          tool_result("c1", "sunny"), tool_result(std::nullopt, "orphan")},
         k_weather_tool,
         {{"messages",
           json::array({{{"role", "user"}, {"content", "go"}},
                        {{"role", "assistant"},
                         {"content", json::array({k_thinking,
                                                  {{"type", "tool_use"}, {"id", "c1"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}},
                                                  {{"type", "tool_use"}, {"id", "c2"}, {"name", "get_weather"}, {"input", json::object()}},
                                                  {{"type", "tool_use"}, {"id", "c3"}, {"name", "get_weather"}, {"input", json::object()}},
                                                  {{"type", "tool_use"}, {"id", ""}, {"name", ""}, {"input", json::object()}}})}},
                        {{"role", "user"},
                         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "sunny"}}})}},
                        {{"role", "user"},
                         {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", nullptr}, {"content", "orphan"}}})}}})}},
         {}},
        {"without usable tools, tool blocks are flattened to text and thinking blocks stay",
         client(),
         {msg("user", "go"),
          assistant_calling("checking", json::array({call("c1", "get_weather", "{\"city\":\"Oslo\"}")}),
                            own_state("claude-sonnet-4-5")),
          tool_result("c1", "sunny")},
         json::array({json{{"type", "function"}, {"function", {{"description", "nameless"}}}}}),
         {{"messages", json::array({{{"role", "user"}, {"content", "go"}},
                                    {{"role", "assistant"},
                                     {"content", json::array({k_thinking,
                                                              {{"type", "text"}, {"text", "checking"}},
                                                              {{"type", "text"}, {"text", "[called get_weather with {\"city\":\"Oslo\"}]"}}})}},
                                    {{"role", "user"},
                                     {"content", json::array({{{"type", "text"}, {"text", "[tool result]\nsunny"}}})}}})}},
         {"tools"}},
        {"images: no text block for empty text, empty media type is png, a URL without comma is skipped",
         client(),
         {[] {
             ChatMessage m = msg("user", "");
             m.images = std::vector<std::string>{"data:image/jpeg;base64,AAAA", "data:;base64,BBBB", "data:image/png;base64",
                                                 "https://example.com/x.png"};
             return m;
         }()},
         json(nullptr),
         {{"messages",
           json::array({{{"role", "user"},
                         {"content", json::array({{{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/jpeg"}, {"data", "AAAA"}}}},
                                                  {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "BBBB"}}}}})}}})}},
         {}},
        {"images after the text; payloads go out unchanged",
         client(),
         {[] {
             ChatMessage m = msg("user", "what is this?");
             m.images = std::vector<std::string>{"data: image/webp ;base64,not base64!"};
             return m;
         }()},
         json(nullptr),
         {{"messages",
           json::array({{{"role", "user"},
                         {"content", json::array({{{"type", "text"}, {"text", "what is this?"}},
                                                  {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/webp"}, {"data", "not base64!"}}}}})}}})}},
         {}},
        {"thinking blocks made for another model or another client are not replayed",
         client(),
         {msg("user", "a"), assistant_calling("one", json(nullptr), own_state("claude-opus-4-1")), msg("user", "b"),
          assistant_calling("two", json(nullptr),
                            tag_provider_state(ClientKind::responses, "claude-sonnet-4-5", json{{"anthropic", json::array({k_thinking})}})),
          msg("user", "c"), assistant_calling("three", json(nullptr), own_state("claude-sonnet-4-5", json::array({k_thinking, k_redacted}))),
          msg("user", "d")},
         json(nullptr),
         {{"messages", json::array({{{"role", "user"}, {"content", "a"}},
                                    {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "one"}}})}},
                                    {{"role", "user"}, {"content", "b"}},
                                    {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "two"}}})}},
                                    {{"role", "user"}, {"content", "c"}},
                                    {{"role", "assistant"},
                                     {"content", json::array({k_thinking, k_redacted, {{"type", "text"}, {"text", "three"}}})}},
                                    {{"role", "user"}, {"content", "d"}}})}},
         {}},
        {"fixed budget: ultra clamps to max",
         client("anthropic", "claude-sonnet-4-5", "ultra"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "enabled"}, {"budget_tokens", 32000}}}, {"max_tokens", 48000}},
         {"output_config", "reasoning_effort"}},
        {"fixed budget: none maps to low",
         client("anthropic", "claude-haiku-4-5", "none"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "enabled"}, {"budget_tokens", 2000}}}, {"max_tokens", 18000}},
         {"output_config"}},
        {"fixed budget: medium",
         client("anthropic", "claude-opus-4-1", "medium"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "enabled"}, {"budget_tokens", 8000}}}, {"max_tokens", 24000}},
         {}},
        {"a date stamp after the family is not a version: fixed budget",
         client("anthropic", "claude-3-7-sonnet-20250219", "high"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "enabled"}, {"budget_tokens", 16000}}}, {"max_tokens", 32000}},
         {"output_config"}},
        {"adaptive on 4.6, no display",
         client("anthropic", "claude-sonnet-4-6", "high"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "adaptive"}}}, {"output_config", {{"effort", "high"}}}, {"max_tokens", 32000}},
         {}},
        {"adaptive with display on the newest; ultra is max",
         client("anthropic", "claude-opus-4-7", "ultra"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "adaptive"}, {"display", "summarized"}}}, {"output_config", {{"effort", "max"}}}, {"max_tokens", 32000}},
         {}},
        {"xhigh where the model takes it",
         client("anthropic", "claude-opus-4-7", "xhigh"),
         {msg("user", "hi")},
         json(nullptr),
         {{"output_config", {{"effort", "xhigh"}}}},
         {}},
        {"xhigh clamps to high where the model does not take it",
         client("anthropic", "claude-sonnet-4-6", "xhigh"),
         {msg("user", "hi")},
         json(nullptr),
         {{"output_config", {{"effort", "high"}}}},
         {}},
        {"adaptive only for the anthropic provider itself",
         client("opencode", "claude-opus-4-7", "low"),
         {msg("user", "hi")},
         json(nullptr),
         {{"thinking", {{"type", "enabled"}, {"budget_tokens", 2000}}}, {"max_tokens", 18000}},
         {"output_config"}},
        {"Command Code endpoints take reasoning_effort and no thinking",
         [] {
             auto c = client("commandcode", "claude-sonnet-4-5", "high");
             c.config.base_url = "https://api.commandcode.ai/provider/v1";
             return c;
         }(),
         {msg("user", "hi")},
         json(nullptr),
         {{"reasoning_effort", "high"}, {"max_tokens", 16000}},
         {"thinking", "output_config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json body = build_anthropic_request(c.client, c.history, c.tools).body;
        for (const auto& [key, value] : c.expected.items()) {
            ASSERT_TRUE(body.contains(key)) << key;
            EXPECT_EQ(body[key], value) << key;
        }
        for (const auto& key : c.absent) EXPECT_FALSE(body.contains(key)) << key;
        for (const auto& key : {"model", "max_tokens", "system", "messages"}) EXPECT_TRUE(body.contains(key)) << key;
    }
}

// With thinking on, a tool loop still in progress must open with a thinking block; steps that
// another client made (no blocks of ours) go out as text up to our first step that thinks.
TEST(AnthropicRequest, OpenToolLoopWithoutOurThinking) {
    const json calls = json::array({call("c1", "get_weather", "{\"city\":\"Oslo\"}")});
    const json foreign = tag_provider_state(ClientKind::chat_completions, "claude-sonnet-4-5", json{{"reasoning", "x"}});
    const json tool_use = {{"type", "tool_use"}, {"id", "c1"}, {"name", "get_weather"}, {"input", {{"city", "Oslo"}}}};
    const json result = {{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "sunny"}};
    const json as_text_call = {{"type", "text"}, {"text", "[called get_weather with {\"city\":\"Oslo\"}]"}};
    const json as_text_result = {{"type", "text"}, {"text", "[tool result]\nsunny"}};

    struct Case {
        std::string name;
        AnthropicClient client;
        std::vector<ChatMessage> history;
        std::vector<json> expected_contents;  // content of each message after the first user one
    };
    auto commandcode = client("commandcode");
    commandcode.config.base_url = "https://api.commandcode.ai/provider/v1";
    const std::vector<Case> cases = {
        {"loop begun by another client is sent as text",
         client(),
         {msg("user", "go"), assistant_calling("", calls, foreign), tool_result("c1", "sunny")},
         {json::array({as_text_call}), json::array({as_text_result})}},
        {"our own loop keeps its blocks",
         client(),
         {msg("user", "go"), assistant_calling("", calls, own_state("claude-sonnet-4-5")), tool_result("c1", "sunny")},
         {json::array({k_thinking, tool_use}), json::array({result})}},
        {"foreign steps flattened up to our first thinking step",
         client(),
         {msg("user", "go"), assistant_calling("", calls, foreign), tool_result("c1", "sunny"),
          assistant_calling("", calls, own_state("claude-sonnet-4-5")), tool_result("c1", "sunny")},
         {json::array({as_text_call}), json::array({as_text_result}), json::array({k_thinking, tool_use}), json::array({result})}},
        {"a finished earlier turn is left alone",
         client(),
         {msg("user", "go"), assistant_calling("", calls, foreign), tool_result("c1", "sunny"), assistant_calling("done", json(nullptr)),
          msg("user", "next")},
         {json::array({tool_use}), json::array({result}), json::array({{{"type", "text"}, {"text", "done"}}}), json("next")}},
        {"thinking off (Command Code): nothing to repair",
         commandcode,
         {msg("user", "go"), assistant_calling("", calls, foreign), tool_result("c1", "sunny")},
         {json::array({tool_use}), json::array({result})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json messages = build_anthropic_request(c.client, c.history, k_weather_tool).body["messages"];
        ASSERT_EQ(messages.size(), c.expected_contents.size() + 1);
        for (std::size_t i = 0; i < c.expected_contents.size(); ++i)
            EXPECT_EQ(messages[i + 1]["content"], c.expected_contents[i]) << "message " << i + 1;
    }
}

TEST(AnthropicRequest, AddressAndHeaders) {
    auto c = client();
    c.config.base_url = "http://127.0.0.1:9/v1//";
    auto request = build_anthropic_request(c, std::vector{msg("user", "hi")}, json(nullptr));
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/messages");
    using H = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(request.headers,
              (H{{"content-type", "application/json"}, {"x-api-key", "sk-ant-test"}, {"anthropic-version", "2023-06-01"}}));

    c.config.opencode_session = "brindlemarsh-1-0";
    c.config.api_key.clear();
    request = build_anthropic_request(c, std::vector{msg("user", "hi")}, json(nullptr));
    // Without a key no key header goes at all.
    EXPECT_EQ(request.headers, (H{{"content-type", "application/json"},
                                  {"anthropic-version", "2023-06-01"},
                                  {"x-opencode-session", "brindlemarsh-1-0"}}));
}

TEST(AnthropicReply, ReadingCases) {
    struct Case {
        std::string name;
        json reply;
        std::function<void(const ModelReply&, const std::vector<std::string>&)> check;
    };
    const std::vector<Case> cases = {
        {"two text blocks join directly, one callback each",
         {{"content", json::array({{{"type", "text"}, {"text", "Hel"}}, {{"type", "text"}, {"text", "lo"}}})}, {"stop_reason", "end_turn"}},
         [](const ModelReply& r, const std::vector<std::string>& seen) {
             EXPECT_EQ(r.text, "Hello");
             EXPECT_EQ(seen, (std::vector<std::string>{"text:Hel", "text:lo"}));
             EXPECT_FALSE(r.provider_state);
         }},
        {"only a redacted block: no text, no callback, the block kept whole",
         {{"content", json::array({k_redacted})}, {"stop_reason", "end_turn"}},
         [](const ModelReply& r, const std::vector<std::string>& seen) {
             EXPECT_EQ(r.text, "");
             EXPECT_TRUE(seen.empty());
             ASSERT_TRUE(r.provider_state);
             EXPECT_EQ(*r.provider_state, own_state("m", json::array({k_redacted})));
         }},
        {"tool use without input, empty id kept, odd blocks ignored",
         {{"content", json::array({json(3), {{"type", "server_tool_use"}, {"id", "s"}}, {{"text", "untyped"}},
                                   {{"type", "tool_use"}, {"id", ""}, {"name", "ls"}},
                                   {{"type", "tool_use"}, {"id", 5}, {"input", json::array({1})}}})},
          {"usage", nullptr}, {"stop_reason", "tool_use"}},
         [](const ModelReply& r, const std::vector<std::string>& seen) {
             ASSERT_EQ(r.tool_calls.size(), 2u);
             EXPECT_EQ(r.tool_calls[0], (ToolCall{"", "ls", json::object()}));
             EXPECT_EQ(r.tool_calls[1], (ToolCall{"", "", json::array({1})}));
             EXPECT_EQ(seen, (std::vector<std::string>{"tool:ls", "tool:"}));
             EXPECT_EQ(r.usage, TokenUsage{});
             EXPECT_EQ(r.finish_reason, "tool_use");
         }},
        {"empty thinking still fires its callback",
         {{"content", json::array({{{"type", "thinking"}, {"thinking", ""}, {"signature", "s"}}})}, {"stop_reason", "max_tokens"}},
         [](const ModelReply& r, const std::vector<std::string>& seen) {
             EXPECT_EQ(seen, (std::vector<std::string>{"reasoning:"}));
             EXPECT_EQ(r.finish_reason, "max_tokens");
             EXPECT_TRUE(r.provider_state);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        StreamCallbacks callbacks{
            .on_text = [&](std::string_view t) { seen.push_back("text:" + std::string(t)); },
            .on_reasoning = [&](std::string_view t) { seen.push_back("reasoning:" + std::string(t)); },
            .on_tool_call = [&](const ToolCall& call) { seen.push_back("tool:" + call.name); },
        };
        const ModelReply reply = read_anthropic_reply(c.reply, "m", callbacks);
        EXPECT_FALSE(reply.output_ms);
        EXPECT_FALSE(reply.incomplete);
        c.check(reply, seen);
    }
}

TEST(AnthropicReply, AReplyWithoutItsStopReasonWasCutShort) {
    const json text = json::array({{{"type", "text"}, {"text", "Half an ans"}}});
    const json cases[] = {
        {{"content", text}},
        {{"content", text}, {"stop_reason", nullptr}},
        {{"content", text}, {"stop_reason", ""}},
        {{"content", text}, {"stop_reason", 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dump());
        const ModelReply reply = read_anthropic_reply(c, "m", {});
        EXPECT_EQ(reply.text, "Half an ans");
        EXPECT_TRUE(reply.incomplete);
        EXPECT_EQ(reply.finish_reason, "");
    }
    EXPECT_TRUE(read_anthropic_reply(json::array(), "m", {}).incomplete);
}

}  // namespace brind::llm
