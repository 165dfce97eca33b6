#include "llm/gemini.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <vector>

#include "fixtures/wire_server.hpp"
#include "platform/runtime.hpp"

namespace brind::llm {
namespace {

using nlohmann::json;
using testing::WireReply;
using testing::WireServer;
using testing::WireStep;

const std::string k_fixture_dir = BRIND_SOURCE_DIR + "/tests/fixtures/wire/gemini";
constexpr const char* k_gemini_key = "AIzaSyTestKey-0123456789abcdef";

// A history message written as JSON, so that cases read as the data they are.
ChatMessage message(const json& m) {
    ChatMessage out;
    out.role = m.value("role", "");
    out.content = m.value("content", "");
    if (m.contains("images")) out.images = m["images"].get<std::vector<std::string>>();
    if (m.contains("tool_calls")) out.tool_calls = m["tool_calls"];
    if (m.contains("tool_call_id")) out.tool_call_id = m["tool_call_id"].get<std::string>();
    if (m.contains("tool_name")) out.tool_name = m["tool_name"].get<std::string>();
    if (m.contains("provider_state")) out.provider_state = m["provider_state"];
    return out;
}

std::vector<ChatMessage> history(const json& messages) {
    std::vector<ChatMessage> out;
    for (const auto& m : messages) out.push_back(message(m));
    return out;
}

std::vector<ChatMessage> one_user_turn() { return history(json::parse(R"([{"role":"user","content":"hi"}])")); }

// Every test points the clients at its own server and puts the public address back after.
class GeminiServer : public ::testing::Test {
protected:
    void SetUp() override { set_gemini_base_url_for_tests(server.base_url()); }
    void TearDown() override {
        server.release();
        set_gemini_base_url_for_tests(std::nullopt);
    }

    GeminiClient client(std::string model = "gemini-2.5-flash", std::string key = k_gemini_key) const {
        GeminiClient c;
        c.config.api_key = std::move(key);
        c.config.model = std::move(model);
        c.config.effort = "medium";
        c.http = shared_http_client();
        return c;
    }

    WireServer server;
};

// ---- replies played from the shared fixture files ----------------------------------

// "expect" holds either the reply's fields or {"error": text, "transient": flags}. An error
// text ending in ": " is a leading text; any other is exact. With "transient" the error must
// be a Transient whose named flags are set and whose other flags are clear, without a wait;
// without it, a plain error.
void check_against(const ProviderResult<ModelReply>& got, const json& expect, const std::string& name) {
    SCOPED_TRACE(name);
    if (expect.contains("error")) {
        ASSERT_FALSE(got) << "expected an error";
        const auto wanted = expect["error"].get<std::string>();
        if (wanted.ends_with(": ")) EXPECT_TRUE(got.error().message().starts_with(wanted)) << got.error().message();
        else EXPECT_EQ(got.error().message(), wanted);
        const Transient* t = got.error().transient();
        if (!expect.contains("transient")) {
            EXPECT_EQ(t, nullptr) << "expected a plain error";
            return;
        }
        ASSERT_NE(t, nullptr) << "expected a Transient";
        const json& flags = expect["transient"];
        EXPECT_EQ(t->account_exhausted, flags.value("account_exhausted", false));
        EXPECT_EQ(t->key_rejected, flags.value("key_rejected", false));
        EXPECT_EQ(t->stream_cut, flags.value("stream_cut", false));
        EXPECT_EQ(t->silent, flags.value("silent", false));
        EXPECT_EQ(t->retry_after, std::nullopt);
        return;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->text, expect["text"].get<std::string>());
    EXPECT_EQ(got->reasoning, expect["reasoning"].get<std::string>());
    std::vector<ToolCall> calls;
    for (const auto& c : expect["tool_calls"])
        calls.push_back({c["id"].get<std::string>(), c["name"].get<std::string>(), c["arguments"]});
    EXPECT_EQ(got->tool_calls, calls);
    EXPECT_EQ(got->usage, (TokenUsage{expect["usage"]["input"].get<std::uint64_t>(),
                                      expect["usage"]["output"].get<std::uint64_t>(),
                                      expect["usage"]["cached"].get<std::uint64_t>()}));
    EXPECT_EQ(got->finish_reason, expect["finish_reason"].get<std::string>());
    EXPECT_EQ(got->incomplete, expect["incomplete"].get<bool>());
    EXPECT_EQ(got->output_ms, std::nullopt);
}

TEST_F(GeminiServer, RepliesReadAsTheirFixturesSay) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(k_fixture_dir))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    const auto c = client();
    for (const auto& file : files) {
        const json fixture = testing::load_json_file(file.string());
        server.enqueue(testing::wire_reply_from_json(fixture["reply"]));
        check_against(c.stream(one_user_turn(), json::array(), {}, nullptr), fixture["expect"], file.filename().string());
    }
}

// ---- the request -------------------------------------------------------------------

TEST(GeminiRequest, ContentsFromHistory) {
    const json tagged_parts = json::parse(R"({"client":"gemini","model":"gemini-2.5-flash","state":
        {"gemini":[{"text":"Reading."},{"functionCall":{"name":"read_file","args":{"path":"a"}},"thoughtSignature":"c2ln"}]}})");
    struct Case {
        const char* name;
        json history;
        json contents;
    };
    const Case cases[] = {
        {"empty history", json::array(), json::array()},
        {"system messages are never sent as contents",
         json::parse(R"([{"role":"system","content":"one"},{"role":"user","content":"hi"},{"role":"system","content":"two"}])"),
         json::parse(R"([{"role":"user","parts":[{"text":"hi"}]}])")},
        {"turns without any part are left out, as the API refuses them",
         json::parse(R"([{"role":"user","content":""},{"role":"assistant","content":""},{"role":"user","content":"go"}])"),
         json::parse(R"([{"role":"user","parts":[{"text":"go"}]}])")},
        {"an unknown role is sent as it stands",
         json::parse(R"([{"role":"developer","content":"x"}])"),
         json::parse(R"([{"role":"developer","parts":[{"text":"x"}]}])")},
        {"assistant text and calls; no call id is sent; arguments read from text",
         json::parse(R"([{"role":"assistant","content":"Let me look.","tool_calls":[
             {"id":"c1","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},
             {"id":"c2","function":{"name":"list_dir","arguments":""}},
             {"id":"c3","function":{"name":"grep","arguments":{"pattern":"x"}}},
             {"id":"c4","function":{"name":7}},
             "not a call"]}])"),
         json::parse(R"([{"role":"model","parts":[{"text":"Let me look."},
             {"functionCall":{"name":"read_file","args":{"path":"a"}}},
             {"functionCall":{"name":"list_dir","args":{}}},
             {"functionCall":{"name":"grep","args":{"pattern":"x"}}},
             {"functionCall":{"name":"","args":{}}},
             {"functionCall":{"name":"","args":{}}}]}])")},
        {"stored raw parts of this model replace content and calls",
         json::array({{{"role", "assistant"}, {"content", "ignored"}, {"provider_state", tagged_parts},
                       {"tool_calls", json::parse(R"([{"id":"x","function":{"name":"other","arguments":"{}"}}])")}}}),
         json::array({{{"role", "model"}, {"parts", tagged_parts["state"]["gemini"]}}})},
        {"raw parts of another model are not replayed",
         json::array({{{"role", "assistant"}, {"content", "again"},
                       {"provider_state", tag_provider_state(ClientKind::gemini, "gemini-3-pro", tagged_parts["state"])}}}),
         json::parse(R"([{"role":"model","parts":[{"text":"again"}]}])")},
        {"state of another client is not replayed",
         json::array({{{"role", "assistant"}, {"content", "again"},
                       {"provider_state", tag_provider_state(ClientKind::anthropic, "gemini-2.5-flash", tagged_parts["state"])}}}),
         json::parse(R"([{"role":"model","parts":[{"text":"again"}]}])")},
        {"an empty stored parts list falls back to content",
         json::parse(R"([{"role":"assistant","content":"plain","provider_state":{"gemini":[]}}])"),
         json::parse(R"([{"role":"model","parts":[{"text":"plain"}]}])")},
        {"consecutive tool results join one user turn; a missing tool name is null",
         json::parse(R"([{"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"t","arguments":"{}"}}]},
             {"role":"tool","content":"r1","tool_name":"t","tool_call_id":"a"},
             {"role":"tool","content":"r2","tool_name":"u"},
             {"role":"tool","content":"r3"}])"),
         json::parse(R"([{"role":"model","parts":[{"functionCall":{"name":"t","args":{}}}]},
             {"role":"user","parts":[{"functionResponse":{"name":"t","response":{"result":"r1"}}},
                                     {"functionResponse":{"name":"u","response":{"result":"r2"}}},
                                     {"functionResponse":{"name":null,"response":{"result":"r3"}}}]}])")},
        {"a tool result after user text starts its own user turn",
         json::parse(R"([{"role":"user","content":"hi"},{"role":"tool","content":"r","tool_name":"t"}])"),
         json::parse(R"([{"role":"user","parts":[{"text":"hi"}]},
             {"role":"user","parts":[{"functionResponse":{"name":"t","response":{"result":"r"}}}]}])")},
        {"images go inline; addresses that are not data URLs are dropped",
         json::parse(R"([{"role":"user","content":"look","images":["data:image/jpeg;base64,/9j/4A==","https://example.com/a.png",
             "data:,iVBO","data: image/webp ;base64,UklG"]}])"),
         json::parse(R"([{"role":"user","parts":[{"text":"look"},
             {"inlineData":{"mimeType":"image/jpeg","data":"/9j/4A=="}},
             {"inlineData":{"mimeType":"image/png","data":"iVBO"}},
             {"inlineData":{"mimeType":"image/webp","data":"UklG"}}]}])")},
        {"an image without text sends no empty text part",
         json::parse(R"([{"role":"user","content":"","images":["data:image/png;base64,AAAA"]}])"),
         json::parse(R"([{"role":"user","parts":[{"inlineData":{"mimeType":"image/png","data":"AAAA"}}]}])")},
    };
    for (const auto& c : cases) {
        const auto h = history(c.history);
        EXPECT_EQ(gemini_contents(h, "gemini-2.5-flash"), c.contents) << c.name;
    }
}

TEST(GeminiRequest, BodyLeavesOutEmptySystemAndToolsAndSetsThinkingByModel) {
    const json tools = json::parse(R"([
        {"type":"function","function":{"name":"read_file","description":"Reads.","parameters":{"type":"object","properties":{"path":{"type":"string"}},"additionalProperties":false}}},
        {"type":"function","function":{"name":"now"}},
        {"type":"function","function":{"description":"no name"}},
        {"type":"function"}, 5])");
    struct Case {
        const char* name;
        json history;
        json tools;
        const char* model;
        json body;
    };
    const Case cases[] = {
        {"nothing to say but the contents", json::array(), json::array(), "gemini-2.0-flash",
         json::parse(R"({"contents":[]})")},
        {"the first system message is the instruction",
         json::parse(R"([{"role":"system","content":"Be brief."},{"role":"system","content":"Later."}])"), "not an array",
         "gemini-1.5-pro", json::parse(R"({"contents":[],"systemInstruction":{"parts":[{"text":"Be brief."}]}})")},
        {"an empty system text is not sent", json::parse(R"([{"role":"system","content":""}])"), json::array(),
         "gemini-1.5-pro", json::parse(R"({"contents":[]})")},
        {"declarations keep the schema as given; nameless tools are dropped", json::array(), tools, "gemini-3-flash",
         json::parse(R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingLevel":"medium"}},
             "tools":[{"functionDeclarations":[
               {"name":"read_file","description":"Reads.","parametersJsonSchema":{"type":"object","properties":{"path":{"type":"string"}},"additionalProperties":false}},
               {"name":"now","description":"","parametersJsonSchema":{"type":"object"}}]}]})")},
        {"no declaration at all sends no tools", json::array(), json::parse(R"([{"type":"function","function":{}}])"),
         "gemini-2.5-pro", json::parse(R"({"contents":[],"generationConfig":{"thinkingConfig":{"thinkingBudget":8192}}})")},
    };
    for (const auto& c : cases) {
        const auto h = history(c.history);
        EXPECT_EQ(gemini_request_body(h, c.tools, c.model, "medium"), c.body) << c.name;
    }
}

TEST(GeminiRequest, ThinkingConfigByModelAndEffort) {
    struct Case {
        const char* model;
        const char* effort;
        std::optional<json> config;
    };
    auto level = [](const char* l) { return json{{"thinkingLevel", l}}; };
    auto budget = [](int b) { return json{{"thinkingBudget", b}}; };
    const Case cases[] = {
        {"models/Gemini-2.5-FLASH-preview", "none", budget(0)},
        {"gemini-2.5-pro", "none", budget(128)},
        {"gemini-2.5-pro", "low", budget(1024)},
        {"gemini-2.5-pro", "minimal", budget(1024)},
        {"gemini-2.5-pro", "light", budget(1024)},
        {"gemini-2.5-pro", "medium", budget(8192)},
        {"gemini-2.5-pro", "high", budget(16384)},
        {"gemini-2.5-pro", "xhigh", budget(16384)},
        {"gemini-2.5-pro", "ultra", budget(32768)},
        {"gemini-2.5-flash-lite", "max", budget(24576)},
        {"gemini-2.5-flash", "", budget(24576)},  // an empty effort reads as max
        {"gemini-2.7-pro", "high", budget(16384)},
        {"gemini-2.0-flash", "high", std::nullopt},
        {"gemini-2-flash", "high", std::nullopt},
        {"gemini-1.5-pro", "high", std::nullopt},
        {"gemini-3.1-pro", "medium", level("high")},
        {"gemini-3-flash", "medium", level("medium")},
        {"gemini-3-flash", "none", level("minimal")},
        {"gemini-3-pro", "none", level("low")},
        {"gemini-3-pro", "light", level("low")},
        {"gemini-4", "max", level("high")},
        {"vendor/gemini-3-pro", "xhigh", level("high")},
        {"flash/gemini-2.5-pro", "none", budget(0)},  // "flash" anywhere in the id counts
        {"gemini-3-pro/other", "high", std::nullopt},
        {"gemini-x", "high", std::nullopt},
        {"gemini-99999999999", "high", std::nullopt},
        {"gemma-3-27b", "high", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gemini_thinking_config(c.model, c.effort), c.config) << c.model << " " << c.effort;
}

TEST(GeminiRequest, DataUrlSplit) {
    using Split = std::optional<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(parse_data_url("data:image/gif;base64,R0lG"), (Split{{"image/gif", "R0lG"}}));
    EXPECT_EQ(parse_data_url("data:,abc"), (Split{{"image/png", "abc"}}));
    EXPECT_EQ(parse_data_url("data: ;base64,abc"), (Split{{"image/png", "abc"}}));
    EXPECT_EQ(parse_data_url("data:image/png,a,b"), (Split{{"image/png", "a,b"}}));  // first comma splits
    EXPECT_EQ(parse_data_url("data:text/plain"), std::nullopt);
    EXPECT_EQ(parse_data_url("DATA:image/png,abc"), std::nullopt);
    EXPECT_EQ(parse_data_url("https://example.com/a.png"), std::nullopt);
}

TEST(GeminiRequest, ModelIdCannotChangeThePathOrAddAQuery) {
    set_gemini_base_url_for_tests(std::nullopt);
    EXPECT_EQ(gemini_request_url("gemini-2.5-flash"),
              "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent");
    EXPECT_EQ(gemini_request_url("../../x?key=1#f"),
              "https://generativelanguage.googleapis.com/v1beta/models/..%2F..%2Fx%3Fkey%3D1%23f:generateContent");
}

// ---- the reply ---------------------------------------------------------------------

TEST(GeminiReply, UsageCountsOnlyWholeNonNegativeNumbers) {
    struct Case {
        const char* reply;
        TokenUsage usage;
    };
    const Case cases[] = {
        {R"({"usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":30,"candidatesTokenCount":20,"thoughtsTokenCount":5}})",
         {70, 25, 30}},
        {R"({"usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":120}})", {0, 0, 120}},
        {R"({"usageMetadata":{"promptTokenCount":10.5,"candidatesTokenCount":-3,"thoughtsTokenCount":"4"}})", {0, 0, 0}},
        {R"({"usageMetadata":"none"})", {0, 0, 0}},
        {R"({"candidates":[]})", {0, 0, 0}},
        {R"([1,2])", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(gemini_usage(json::parse(c.reply)), c.usage) << c.reply;
}

TEST(GeminiReply, OddPartsAndCallsAreReadSafely) {
    const json reply = json::parse(R"({"candidates":[{"content":{"parts":[
        "not a part", {"text": 5}, {"text": ""}, {"functionCall": {"args": {"a": 1}}},
        {"functionCall": {"name": 3, "args": [1]}}, {"text": "end"}]}, "finishReason": 7}]})");
    std::vector<std::string> texts;
    StreamCallbacks callbacks;
    callbacks.on_text = [&](std::string_view t) { texts.emplace_back(t); };
    const auto got = read_gemini_reply(reply, "gemini-2.5-flash", {}, callbacks);
    EXPECT_EQ(got.text, "end");
    EXPECT_EQ(texts, std::vector<std::string>{"end"});  // an empty text shows nothing
    EXPECT_EQ(got.tool_calls, (std::vector<ToolCall>{{"gemini_0_", "", json{{"a", 1}}}, {"gemini_1_", "", json::array({1})}}));
    // A finish reason that is not text is none: the candidate had not finished.
    EXPECT_EQ(got.finish_reason, "");
    EXPECT_TRUE(got.incomplete);
    ASSERT_TRUE(got.provider_state);
    EXPECT_EQ(*got.provider_state,
              tag_provider_state(ClientKind::gemini, "gemini-2.5-flash",
                                 json{{"gemini", reply["candidates"][0]["content"]["parts"]}}));

    const auto text_only = read_gemini_reply(
        json::parse(R"({"candidates":[{"content":{"parts":[{"text":"hi","thoughtSignature":"c2ln"}]}}]})"), "m", {}, {});
    EXPECT_EQ(text_only.provider_state, std::nullopt);
    EXPECT_TRUE(text_only.incomplete) << "no finish reason: the candidate had not finished";
}

// ---- the client against a server ---------------------------------------------------

TEST_F(GeminiServer, SendsOnePostWithTheKeyInItsHeaderOnly) {
    server.enqueue(WireReply::json(200, json::parse(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})")));
    const auto h = history(json::parse(R"([{"role":"system","content":"Be brief."},{"role":"user","content":"hi"}])"));
    const json tools = json::parse(R"([{"type":"function","function":{"name":"now","parameters":{"type":"object"}}}])");
    const auto c = client("gemini-3-pro-preview");
    ASSERT_TRUE(c.stream(h, tools, {}, nullptr));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1beta/models/gemini-3-pro-preview:generateContent");
    EXPECT_EQ(r.header("x-goog-api-key"), k_gemini_key);
    EXPECT_EQ(r.header("authorization"), std::nullopt);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.json(), gemini_request_body(h, tools, "gemini-3-pro-preview", "medium"));
    EXPECT_EQ(r.body.find(k_gemini_key), std::string::npos);
}

TEST_F(GeminiServer, CallbacksFollowPartOrderAfterTheWholeReply) {
    server.enqueue(testing::wire_reply_from_json(
        testing::load_json_file(std::string(k_fixture_dir) + "/function_call.json")["reply"]));
    std::vector<std::string> events;
    StreamCallbacks callbacks;
    callbacks.on_text = [&](std::string_view t) { events.push_back("text:" + std::string(t)); };
    callbacks.on_reasoning = [&](std::string_view) { events.push_back("reasoning"); };
    callbacks.on_tool_call = [&](const ToolCall& call) { events.push_back("call:" + call.id); };
    const auto got = client().stream(one_user_turn(), json::array(), callbacks, nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(events, (std::vector<std::string>{"text:I'll read the file first.", "call:gemini_0_read_file"}));
}

// A second step must not reuse the first step's made-up ids, and the first step's raw parts
// (with their thought signature) must go back exactly as they came.
TEST_F(GeminiServer, SecondStepReplaysRawPartsAndMakesFreshIds) {
    const json step_reply = json::parse(R"({"candidates":[{"content":{"role":"model","parts":[
        {"functionCall":{"name":"read_file","args":{"path":"a.txt"}},"thoughtSignature":"EpwCAdHtim8="}]},
        "finishReason":"STOP","index":0}]})");
    server.enqueue(WireReply::json(200, step_reply));
    server.enqueue(WireReply::json(200, step_reply));
    const auto c = client();

    auto h = one_user_turn();
    const auto first = c.stream(h, json::array(), {}, nullptr);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->tool_calls.size(), 1u);
    EXPECT_EQ(first->tool_calls[0].id, "gemini_0_read_file");

    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = json::array(
        {{{"id", first->tool_calls[0].id}, {"function", {{"name", "read_file"}, {"arguments", "{\"path\":\"a.txt\"}"}}}}});
    assistant.provider_state = first->provider_state;
    h.push_back(assistant);
    h.push_back(message(json{{"role", "tool"}, {"content", "hello"}, {"tool_name", "read_file"},
                             {"tool_call_id", first->tool_calls[0].id}}));

    const auto second = c.stream(h, json::array(), {}, nullptr);
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(second->tool_calls.size(), 1u);
    EXPECT_EQ(second->tool_calls[0].id, "gemini_1_read_file");

    ASSERT_TRUE(server.wait_for_requests(2));
    const json sent = server.requests()[1].json()["contents"];
    EXPECT_EQ(sent, json::parse(R"([{"role":"user","parts":[{"text":"hi"}]},
        {"role":"model","parts":[{"functionCall":{"name":"read_file","args":{"path":"a.txt"}},"thoughtSignature":"EpwCAdHtim8="}]},
        {"role":"user","parts":[{"functionResponse":{"name":"read_file","response":{"result":"hello"}}}]}])"));

    // An id already in the history (a result kept after older turns were compacted) is skipped.
    auto compacted = history(json::parse(R"([{"role":"user","content":"hi"},
        {"role":"tool","content":"old","tool_name":"read_file","tool_call_id":"gemini_0_read_file"}])"));
    const auto third = read_gemini_reply(step_reply, c.config.model, compacted, {});
    ASSERT_EQ(third.tool_calls.size(), 1u);
    EXPECT_EQ(third.tool_calls[0].id, "gemini_1_read_file");
}

TEST_F(GeminiServer, ErrorsCarryNoWaitAndNeverTheKey) {
    // A 429 names a wait in its head and its body; this client reports none.
    server.enqueue(WireReply::json(
        429,
        json::parse(R"({"error":{"code":429,"message":"Resource has been exhausted (e.g. check quota).","status":"RESOURCE_EXHAUSTED",
            "details":[{"@type":"type.googleapis.com/google.rpc.RetryInfo","retryDelay":"30s"}]}})"),
        {{"retry-after", "30"}}));
    // A server that echoes the key back in its error.
    server.enqueue(WireReply::json(
        400, json{{"error", {{"code", 400}, {"message", std::string("Bad key ") + k_gemini_key}, {"status", "INVALID_ARGUMENT"}}}}));
    const auto c = client();

    const auto busy = c.stream(one_user_turn(), json::array(), {}, nullptr);
    ASSERT_FALSE(busy);
    ASSERT_NE(busy.error().transient(), nullptr);
    EXPECT_EQ(busy.error().message(), "Gemini is busy (429): Resource has been exhausted (e.g. check quota).");
    EXPECT_EQ(busy.error().transient()->retry_after, std::nullopt);

    const auto echoed = c.stream(one_user_turn(), json::array(), {}, nullptr);
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().message(), "Gemini returned 400: Bad key [hidden key]");
    EXPECT_EQ(echoed.error().long_form().find(k_gemini_key), std::string::npos);
}

TEST_F(GeminiServer, UnsendableKeysAndBrokenConnections) {
    for (const char* bad : {"key\x01", "key\x7f", "key\nx-other: 1", "a\tb"}) {
        const auto got = client("gemini-2.5-flash", bad).stream(one_user_turn(), json::array(), {}, nullptr);
        ASSERT_FALSE(got) << "key " << json(bad).dump();
        EXPECT_TRUE(got.error().message().starts_with("The API key for Gemini contains a control character"))
            << got.error().message();
        EXPECT_EQ(got.error().transient(), nullptr);
    }
    EXPECT_TRUE(server.requests().empty());

    // A server that hangs up without answering. The HTTP layer tries a reused connection once
    // more on a fresh one, so the second try must hang up too.
    WireReply hang_up;
    hang_up.no_response = true;
    server.enqueue(hang_up);
    server.enqueue(hang_up);
    const auto got = client().stream(one_user_turn(), json::array(), {}, nullptr);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("Gemini request failed: ")) << got.error().message();
    ASSERT_NE(got.error().transient(), nullptr);
    EXPECT_EQ(*got.error().transient(), (Transient{.message = got.error().message()}));
    EXPECT_EQ(got.error().message().find(k_gemini_key), std::string::npos);
}

TEST_F(GeminiServer, StopEndsTheCallWhileWaiting) {
    WireReply silent;
    silent.never_answer = true;
    WireReply half;
    half.headers = {{"content-type", "application/json"}};
    half.steps = {WireStep::data(R"({"candidates":[{"content":{"parts":[{"text":"Hal)"), WireStep::stall()};
    struct Case {
        const char* name;
        WireReply reply;
    };
    const Case cases[] = {{"before the head", silent}, {"in the middle of the body", half}};
    std::size_t stalls = 0;
    for (const auto& c : cases) {
        server.enqueue(c.reply);
        runtime::CancelFlag stop;
        std::atomic<int> callbacks{0};
        StreamCallbacks cb;
        cb.on_text = [&](std::string_view) { ++callbacks; };
        cb.on_tool_call = [&](const ToolCall&) { ++callbacks; };
        const auto g = client();
        auto call = std::async(std::launch::async, [&] { return g.stream(one_user_turn(), json::array(), cb, &stop); });
        ASSERT_TRUE(server.wait_for_stalls(++stalls)) << c.name;
        stop.raise();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
        const auto got = call.get();
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().message(), "cancelled") << c.name;
        EXPECT_EQ(got.error().transient(), nullptr) << c.name;
        EXPECT_EQ(callbacks.load(), 0) << c.name;
    }
}

}  // namespace
}  // namespace brind::llm
