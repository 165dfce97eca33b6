#include "llm/chat_completions.hpp"
#include "llm/chat_completions_stream.hpp"
#include "llm/effort.hpp"
#include "llm/output_pace.hpp"
#include "llm/provider_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/wire_server.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "state/model_tables.hpp"

namespace brind::llm {
namespace {

using brind::testing::WireReply;
using brind::testing::WireServer;
using brind::testing::WireStep;
using nlohmann::json;

constexpr const char* k_wire_key = "sk-wire-secret-4242";

std::string fixture_path(std::string_view name) {
    return std::string(BRIND_SOURCE_DIR) + "/tests/fixtures/wire/chat/" + std::string(name) + ".json";
}

ChatCompletionsClient client_at(const std::string& base_url, std::string provider = "custom-wire",
                                std::string model = "gpt-5.4-mini") {
    ChatCompletionsClient c;
    c.config.provider = std::move(provider);
    c.config.base_url = base_url;
    c.config.api_key = k_wire_key;
    c.config.model = std::move(model);
    c.config.effort = "high";
    c.http = shared_http_client();
    return c;
}

std::vector<ChatMessage> hi_message() { return {ChatMessage{.role = "user", .content = "Hi"}}; }

// What the callbacks saw.
struct Seen {
    std::string text;
    std::string reasoning;
    std::vector<ToolCall> calls;
    std::function<void()> on_any;

    StreamCallbacks callbacks() {
        return StreamCallbacks{
            .on_text = [this](std::string_view t) { text += t; if (on_any) on_any(); },
            .on_reasoning = [this](std::string_view t) { reasoning += t; if (on_any) on_any(); },
            .on_tool_call = [this](const ToolCall& c) { calls.push_back(c); if (on_any) on_any(); },
        };
    }
};

ProviderResult<ModelReply> run(const ChatCompletionsClient& client, Seen& seen, const runtime::CancelFlag* cancel = nullptr,
                               const json& tools = json::array()) {
    return client.stream(hi_message(), tools, seen.callbacks(), cancel);
}

// Runs a scripted reply against a fresh server.
ProviderResult<ModelReply> play(WireReply reply, Seen& seen, std::string provider = "custom-wire",
                                std::string model = "gpt-5.4-mini") {
    WireServer server;
    server.enqueue(std::move(reply));
    return run(client_at(server.base_url("/v1"), std::move(provider), std::move(model)), seen);
}

struct ClockGuard {
    runtime::ManualClock clock;
    ClockGuard() { runtime::set_clock_for_tests(&clock); }
    ~ClockGuard() { runtime::set_clock_for_tests(nullptr); }
};

json chunk(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-t1"},
            {"object", "chat.completion.chunk"},
            {"created", 1767225600},
            {"model", "m"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

json tool_piece(int index, std::string id, std::string name, std::string args) {
    json e = {{"index", index}, {"function", json::object()}};
    if (!id.empty()) e["id"] = id;
    if (!name.empty()) e["function"]["name"] = name;
    if (!args.empty()) e["function"]["arguments"] = args;
    return e;
}

// ---- the wire fixtures shared with the official client's cross-check ------------------

TEST(ChatCompletionsWire, FixturesGiveTheExpectedReplyOrError) {
    const char* names[] = {"text_streamed",       "whole_in_one_chunk", "split_utf8",      "think_tags_split",
                           "parallel_tool_calls", "cut_after_output",   "no_response",     "rate_limited_429",
                           "key_rejected_401",    "ends_without_finish"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const json fixture = testing::load_json_file(fixture_path(name));
        Seen seen;
        auto reply = play(testing::wire_reply_from_json(fixture["reply"]), seen);
        const json& expect = fixture["expect"];
        if (expect.contains("error")) {
            ASSERT_FALSE(reply) << "got a reply with text '" << reply->text << "'";
            const std::string want = expect["error"];
            EXPECT_TRUE(reply.error().message().starts_with(want)) << reply.error().message();
            EXPECT_EQ(reply.error().long_form().find(k_wire_key), std::string::npos) << reply.error().long_form();
            const Transient* t = reply.error().transient();
            ASSERT_NE(t, nullptr);
            const json& flags = expect["transient"];
            if (flags.contains("retry_after")) {
                EXPECT_EQ(t->retry_after, flags["retry_after"].get<std::uint64_t>());
            }
            for (const auto& [flag, field] : {std::pair{"account_exhausted", &Transient::account_exhausted},
                                              {"key_rejected", &Transient::key_rejected},
                                              {"silent", &Transient::silent},
                                              {"stream_cut", &Transient::stream_cut}})
                if (flags.contains(flag)) {
                    EXPECT_EQ(t->*field, flags[flag].get<bool>()) << flag;
                }
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().long_form();
        EXPECT_EQ(reply->text, expect["text"]);
        EXPECT_EQ(reply->reasoning, expect["reasoning"]);
        EXPECT_EQ(reply->finish_reason, expect["finish_reason"]);
        EXPECT_EQ(reply->incomplete, expect["incomplete"].get<bool>());
        EXPECT_EQ(reply->usage, (TokenUsage{expect["usage"]["input"], expect["usage"]["output"], expect["usage"]["cached"]}));
        std::vector<ToolCall> calls;
        for (const auto& c : expect["tool_calls"]) calls.push_back({c["id"], c["name"], c["arguments"]});
        EXPECT_EQ(reply->tool_calls, calls);
        // Streaming shows the same text as the reply, piece by piece.
        EXPECT_EQ(seen.text, reply->text);
        EXPECT_EQ(seen.reasoning, reply->reasoning);
        // A reply timed from its first to its last output delta; a cut reply carries no timing.
        EXPECT_EQ(reply->output_ms.has_value(), !reply->incomplete);
    }
}

TEST(ChatCompletionsWire, ParallelToolCallsReportTheFirstCallEarlyWithItsFinalId) {
    const json fixture = testing::load_json_file(fixture_path("parallel_tool_calls"));
    Seen seen;
    auto reply = play(testing::wire_reply_from_json(fixture["reply"]), seen);
    ASSERT_TRUE(reply) << reply.error().long_form();
    ASSERT_EQ(reply->tool_calls.size(), 2u);
    // Call 0 is finished once call 1 begins; the last call is only in the reply.
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0], reply->tool_calls[0]);
}

TEST(ChatCompletionsWire, EarlyReportedCallsWithoutOrWithRepeatedIdsKeepTheirIdInTheReply) {
    Seen seen;
    auto reply = play(WireReply::events({
                          chunk({{"tool_calls", {tool_piece(0, "", "a", "{}")}}}),
                          chunk({{"tool_calls", {tool_piece(1, "", "b", "{}")}}}),
                          chunk({{"tool_calls", {tool_piece(2, "dup", "c", "{}")}}}),
                          chunk({{"tool_calls", {tool_piece(3, "dup", "d", "{}")}}}),
                          chunk({{"tool_calls", {tool_piece(4, "call_bm_4", "e", "{}")}}}),
                          chunk(json::object(), "tool_calls"),
                      }),
                      seen);
    ASSERT_TRUE(reply) << reply.error().long_form();
    std::vector<std::string> ids;
    for (const auto& c : reply->tool_calls) ids.push_back(c.id);
    // The fourth repeats "dup" and becomes call_bm_4, so the fifth's own "call_bm_4" is taken.
    EXPECT_EQ(ids, (std::vector<std::string>{"call_bm_1", "call_bm_2", "dup", "call_bm_4", "call_bm_5"}));
    ASSERT_EQ(seen.calls.size(), 4u);
    for (std::size_t i = 0; i < seen.calls.size(); ++i) EXPECT_EQ(seen.calls[i], reply->tool_calls[i]) << i;
}

// ---- tool-call slots -----------------------------------------------------------------

TEST(ToolCallSlots, AssemblesCallsByIndexAndId) {
    struct Case {
        const char* name;
        std::vector<json> deltas;
        std::vector<ToolCall> want;
    };
    const Case cases[] = {
        {"an index reused for another call starts a new slot",
         {json::array({tool_piece(0, "x1", "a", "{\"k\":")}), json::array({tool_piece(0, "", "", "1}")}),
          json::array({tool_piece(0, "x2", "b", "{}")})},
         {{"x1", "a", {{"k", 1}}}, {"x2", "b", json::object()}}},
        {"two calls with one id: the second is renamed",
         {json::array({tool_piece(0, "same", "a", ""), tool_piece(1, "same", "b", "")})},
         {{"same", "a", json::object()}, {"call_bm_2", "b", json::object()}}},
        {"pieces without an index follow their id",
         {json::array({json{{"id", "p"}, {"function", {{"name", "a"}, {"arguments", "{\"n\""}}}}}),
          json::array({json{{"function", {{"arguments", ":2}"}}}}}),
          json::array({json{{"id", "q"}, {"function", {{"name", "b"}}}}})},
         {{"p", "a", {{"n", 2}}}, {"q", "b", json::object()}}},
        {"nameless and blank-named slots are dropped; a float index counts as none",
         {json::array({tool_piece(0, "i", "", "{}"), tool_piece(1, "j", "  ", "{}")}),
          json::array({json{{"index", 1.0}, {"id", "k"}, {"function", {{"name", "c"}}}}})},
         {{"k", "c", json::object()}}},
        {"broken arguments become a note, not a failure",
         {json::array({tool_piece(0, "i", "a", "{\"cut")})},
         {{"i", "a", parse_tool_arguments("{\"cut")}}},
        {"an absurd index does not blow up the slot list",
         {json::array({json{{"index", 4000000000u}, {"id", "far"}, {"function", {{"name", "a"}}}}})},
         {{"far", "a", json::object()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolCallSlots slots;
        for (const auto& d : c.deltas) slots.apply(d, true);
        EXPECT_EQ(slots.finish(), c.want);
    }
}

TEST(ToolCallSlots, ReportsAFinishedCallOnlyOnceItsArgumentsParse) {
    ToolCallSlots slots;
    EXPECT_TRUE(slots.apply(json::array({tool_piece(0, "a", "f", "{\"x\":")}), true).empty());
    EXPECT_TRUE(slots.apply(json::array({tool_piece(1, "b", "g", "{}")}), true).empty());  // call 0 not whole yet
    // Completing call 0 touches only call 0; it is reported once a later call moves on.
    EXPECT_TRUE(slots.apply(json::array({tool_piece(0, "", "", "1}")}), true).empty());
    auto late = slots.apply(json::array({tool_piece(1, "", "", " ")}), true);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], (ToolCall{"a", "f", {{"x", 1}}}));
}

// ---- the think splitter --------------------------------------------------------------

TEST(ThinkSplitter, SeparatesReasoningFromAnswerAcrossDeltas) {
    const std::string marker(k_end_of_thinking_marker);
    const std::string marker_start = marker.substr(0, 6);  // the bar and "end"
    struct Case {
        const char* name;
        std::vector<std::string> deltas;
        std::vector<ThinkPiece> want;  // flush included
    };
    const Case cases[] = {
        {"one delta with both", {"<think>plan</think>answer"}, {{true, "plan"}, {false, "answer"}}},
        {"a tag start waits for its end", {"<th", "ink>deep"}, {{true, "deep"}}},
        {"a stray end tag outside disappears", {"one</think>two"}, {{false, "one"}, {false, "two"}}},
        {"a lone < that is no tag comes out whole", {"a <", "b"}, {{false, "a "}, {false, "<b"}}},
        {"an end tag split inside a think block", {"<think>x</th", "ink>y"}, {{true, "x"}, {false, "y"}}},
        {"the end-of-thinking marker is removed", {"done" + marker + " now"}, {{false, "done now"}}},
        {"a split marker is held back and removed", {"ok" + marker_start, marker.substr(6) + "go"},
         {{false, "ok"}, {false, "go"}}},
        {"a held tail that was no marker comes out in order", {"a<th" + marker_start},
         {{false, "a"}, {false, "<th" + marker_start}}},
        {"unclosed reasoning flushes as reasoning", {"<think>still"}, {{true, "still"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThinkSplitter splitter;
        std::vector<ThinkPiece> got;
        for (const auto& d : c.deltas)
            for (auto& p : splitter.feed(d)) got.push_back(std::move(p));
        if (auto rest = splitter.flush()) got.push_back(std::move(*rest));
        EXPECT_EQ(got, c.want);
    }
}

// ---- stream rules ------------------------------------------------------------------------

TEST(ChatCompletionsWire, EndAndErrorRulesOfTheStream) {
    struct Case {
        const char* name;
        std::vector<json> events;
        bool done;
        std::string provider;
        bool want_incomplete;
        std::string want_error;  // empty: a reply
        bool want_stream_cut = false;
    };
    const json error_event = {{"error", {{"message", "upstream overloaded"}, {"code", 503}}}};
    const Case cases[] = {
        {"reasoning only, no finish", {chunk({{"reasoning_content", "hmm"}})}, false, "custom-wire", true, ""},
        {"text without finish or [DONE] was cut", {chunk({{"content", "hi"}})}, false, "custom-wire", true, ""},
        {"the same on the gateway", {chunk({{"content", "hi"}})}, false, "brindlemarsh", true, ""},
        {"tool calls without finish or [DONE] were cut", {chunk({{"tool_calls", {tool_piece(0, "c", "read", "{}")}}})},
         false, "custom-wire", true, ""},
        {"a finish reason ends the reply without [DONE]", {chunk({{"content", "hi"}}, "stop")}, false, "custom-wire",
         false, ""},
        {"[DONE] ends the reply without a finish reason", {chunk({{"content", "hi"}})}, true, "custom-wire", false, ""},
        {"nothing at all and no end is a dropped stream", {chunk({{"role", "assistant"}})}, false, "custom-wire", false,
         "Custom provider stream dropped: the stream ended before the reply was finished"},
        {"error null is ignored", {chunk({{"content", "hi"}}), {{"error", nullptr}}}, true, "custom-wire", false, ""},
        {"an error after text cuts the reply", {chunk({{"content", "hi"}}), error_event, chunk({{"content", "lost"}})},
         true, "custom-wire", true, ""},
        {"an error before output fails", {chunk({{"reasoning", "r"}}), error_event}, true, "custom-wire", false,
         "Custom provider stream cut before any output: {\"code\":503,\"message\":\"upstream overloaded\"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        WireServer server;
        server.enqueue(WireReply::events(c.events, c.done));
        auto client = client_at(server.base_url("/v1"), c.provider);
        if (c.provider == "brindlemarsh") client.config.base_url = server.base_url("/custom");  // one target only
        auto reply = run(client, seen);
        if (!c.want_error.empty()) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), c.want_error);
            ASSERT_NE(reply.error().transient(), nullptr);
            EXPECT_EQ(reply.error().transient()->stream_cut, c.want_stream_cut);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().long_form();
        EXPECT_EQ(reply->incomplete, c.want_incomplete);
        EXPECT_EQ(reply->output_ms.has_value(), !c.want_incomplete);
    }
}

TEST(ChatCompletionsWire, AnErrorEventThatEchoesTheKeyNeverShowsIt) {
    const std::string key = k_wire_key;
    // The error's text is cut to 300 characters; `{"message":"` comes before the padding.
    struct Case {
        const char* name;
        std::size_t padding;
        bool shows_marker;  // the whole marker fits before the cut
    };
    const Case cases[] = {{"the key inside the kept text", 20, true}, {"the key across the cut", 300 - 12 - 5, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto reply = play(WireReply::events({{{"error", {{"message", std::string(c.padding, 'a') + key + " refused"}}}}}, true),
                          seen);
        ASSERT_FALSE(reply);
        const std::string message = reply.error().message();
        EXPECT_TRUE(message.starts_with("Custom provider stream cut before any output: ")) << message;
        EXPECT_EQ(message.find(key.substr(0, 5)), std::string::npos) << message;
        EXPECT_EQ(message.find(k_hidden_key) != std::string::npos, c.shows_marker) << message;
        ASSERT_NE(reply.error().transient(), nullptr);
        EXPECT_EQ(reply.error().transient()->message.find(key.substr(0, 5)), std::string::npos);
    }
}

TEST(ChatCompletionsWire, ALineThatNeverEndsStopsTheStream) {
    WireReply reply = WireReply::events({chunk({{"content", "start"}})}, false);
    reply.steps.push_back(WireStep::data("data: {\"choices\":\""));
    for (int i = 0; i < 9; ++i) reply.steps.push_back(WireStep::data(std::string(1024 * 1024, 'x')));
    reply.steps.push_back(WireStep::stall());
    WireServer server;
    server.enqueue(std::move(reply));
    Seen seen;
    auto call = std::async(std::launch::async, [&] { return run(client_at(server.base_url("/v1")), seen); });
    const bool returned = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    server.release();  // a reader that holds the whole line waits for more of it
    ASSERT_TRUE(returned) << "the reader kept taking the line";
    auto result = call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Custom provider stream was stopped: a line of the stream is longer than 8 MiB");
    EXPECT_EQ(result.error().transient(), nullptr) << "the same stream would come again";
    EXPECT_EQ(seen.text, "start");
}

TEST(ChatCompletionsWire, ReadsReasoningFieldsAndPrefixesLikeTheProvidersSendThem) {
    Seen seen;
    WireReply reply = WireReply::events({
        chunk({{"reasoning_details", json::array({{{"type", "reasoning.summary"}}, {{"text", "a"}}})}}),
        chunk({{"reasoning", "b"}}),
        chunk({{"reasoning_content", ""}, {"reasoning", "ignored"}}),  // an empty first choice still wins
        chunk({{"content", "ans"}}),
        chunk({{"reasoning_content", "late"}}),  // kept, but not shown once the answer began
    });
    // A doubled prefix and a bare "data:" line read as ordinary data lines.
    reply.steps.insert(reply.steps.begin() + 2, WireStep::data("data:\n\ndata: data: " + chunk({{"content", "!"}}).dump() + "\n\n"));
    auto r = play(std::move(reply), seen);
    ASSERT_TRUE(r) << r.error().long_form();
    EXPECT_EQ(r->text, "!ans");
    EXPECT_EQ(r->reasoning, "ablate");
    EXPECT_EQ(seen.reasoning, "ab");
}

TEST(ChatCompletionsWire, ProviderStateLeavesTaggedAndIsReplayedOnlyToItsModel) {
    Seen seen;
    auto reply = play(WireReply::events({
                          chunk({{"reasoning_content", "think first"}}),
                          chunk({{"tool_calls", {tool_piece(0, "c1", "read", "{}")}}}),
                          chunk(json::object(), "tool_calls"),
                      }),
                      seen, "deepseek", "deepseek-v4-pro");
    ASSERT_TRUE(reply) << reply.error().long_form();
    ASSERT_TRUE(reply->provider_state);
    EXPECT_EQ(*reply->provider_state, tag_provider_state(ClientKind::chat_completions, "deepseek-v4-pro",
                                                         {{"reasoning_content", "think first"}}));

    ChatMessage assistant{.role = "assistant", .tool_calls = json::array(), .provider_state = reply->provider_state};
    EXPECT_EQ(chat_message_json(assistant, "deepseek-v4-pro")["reasoning_content"], "think first");
    EXPECT_FALSE(chat_message_json(assistant, "deepseek-v4-flash").contains("reasoning_content"));
    assistant.provider_state = tag_provider_state(ClientKind::responses, "deepseek-v4-pro", json::array({{{"id", "r"}}}));
    EXPECT_FALSE(chat_message_json(assistant, "deepseek-v4-pro").contains("reasoning_items"));

    // Without a tool call there is nothing to carry.
    Seen plain;
    auto text_only = play(WireReply::events({chunk({{"reasoning_content", "t"}}), chunk({{"content", "x"}}, "stop")}),
                          plain, "deepseek", "deepseek-v4-pro");
    ASSERT_TRUE(text_only);
    EXPECT_FALSE(text_only->provider_state);
}

// ---- the request -------------------------------------------------------------------------

TEST(ChatCompletionsRequest, BodyCases) {
    struct Case {
        const char* name;
        std::string provider;
        std::string model;
        std::string effort;
        std::vector<ChatMessage> messages;
        json tools;
        json want;
    };
    auto body = [](json messages, std::optional<std::string> effort, json tools = nullptr, std::string model = "m") {
        json b = {{"messages", std::move(messages)}, {"model", model}, {"stream", true},
                  {"stream_options", {{"include_usage", true}}}};
        if (effort) b["reasoning_effort"] = *effort;
        if (!tools.is_null()) b["tools"] = tools;
        return b;
    };
    const json user_hi = json::array({{{"role", "user"}, {"content", "hi"}}});
    const std::vector<ChatMessage> hi = {{.role = "user", .content = "hi"}};
    const json tool_schema = json::array({{{"type", "function"}, {"function", {{"name", "f"}}}}});
    const Case cases[] = {
        {"opencode never gets an effort", "opencode", "gpt-5", "high", hi, json::array(), body(user_hi, {}, nullptr, "gpt-5")},
        {"opencodego reads as opencode-go", "opencodego", "m", "light", hi, json::array(), body(user_hi, "low")},
        {"deepseek without a reasoning model", "deepseek", "deepseek-chat", "high", hi, json::array(),
         body(user_hi, {}, nullptr, "deepseek-chat")},
        {"deepseek reasoner", "deepseek", "deepseek-reasoner", "high", hi, json::array(),
         body(user_hi, "high", nullptr, "deepseek-reasoner")},
        {"custom GPT-5 in capitals, ultra clamps to max", "custom-x", "GPT-5-mini", "ultra", hi, json::array(),
         body(user_hi, "max", nullptr, "GPT-5-mini")},
        {"an empty effort is max", "custom-x", "o3-mini", "", hi, json::array(), body(user_hi, "max", nullptr, "o3-mini")},
        {"OPENAI takes the OpenAI mapping", "OPENAI", "gpt-5", "none", hi, json::array(),
         body(user_hi, std::string(openai_effort_for_model("gpt-5", "none")), nullptr, "gpt-5")},
        {"the gateway passes none", "brindlemarsh", "m", "none", hi, json::array(), body(user_hi, "none")},
        {"tools are copied; a non-array means none", "glm", "m", "high", hi, tool_schema, body(user_hi, {}, tool_schema)},
        {"a tools object is no tools", "glm", "m", "high", hi, json::object(), body(user_hi, {})},
        {"message shapes", "glm", "m", "high",
         {{.role = "assistant", .content = "", .tool_calls = json::array({{{"id", "c"}}})},
          {.role = "assistant", .content = ""},
          {.role = "user", .content = "", .images = std::vector<std::string>{"data:image/png;base64,AA", "https://x/i.png"}},
          {.role = "user", .content = "look", .images = std::vector<std::string>{"u"}},
          {.role = "tool", .content = "out"},
          {.role = "tool", .content = "out", .tool_call_id = "c"},
          {.role = "Tool", .content = "as written"}},
         json::array(),
         body(json::array({
                  {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({{{"id", "c"}}})}},
                  {{"role", "assistant"}, {"content", ""}},
                  {{"role", "user"},
                   {"content", json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                            {{"type", "image_url"}, {"image_url", {{"url", "https://x/i.png"}}}}})}},
                  {{"role", "user"},
                   {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                            {{"type", "image_url"}, {"image_url", {{"url", "u"}}}}})}},
                  {{"role", "tool"}, {"tool_call_id", nullptr}, {"content", "out"}},
                  {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "out"}},
                  {{"role", "Tool"}, {"content", "as written"}},
              }),
              {})},
        {"untagged reasoning items ride along with tool calls", "glm", "m", "high",
         {{.role = "assistant", .content = "x", .tool_calls = json::array(), .provider_state = json::array({{{"id", "r1"}}})},
          {.role = "assistant", .content = "y", .provider_state = json::array({{{"id", "r2"}}})}},
         json::array(),
         body(json::array({{{"role", "assistant"}, {"content", "x"}, {"tool_calls", json::array()},
                            {"reasoning_items", json::array({{{"id", "r1"}}})}},
                           {{"role", "assistant"}, {"content", "y"}}}),
              {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatCompletionsClient client;
        client.config.provider = c.provider;
        client.config.model = c.model;
        client.config.effort = c.effort;
        EXPECT_EQ(chat_completions_body(client, c.messages, c.tools), c.want);
    }
}

TEST(ChatCompletionsRequest, SendsTheHeadersAndKeyOrderedBodyToTheAddress) {
    WireServer server;
    server.enqueue(WireReply::events({chunk({{"content", "ok"}}, "stop")}));
    auto client = client_at(server.base_url("/v1///"), "opencode", "deepseek-v4");
    client.config.opencode_session = "sess-1";
    client.fusion = true;  // only the gateway gets the fusion header
    Seen seen;
    ASSERT_TRUE(run(client, seen));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + k_wire_key);
    EXPECT_EQ(r.header("x-opencode-session"), "sess-1");
    EXPECT_EQ(r.header("x-brind-fusion"), std::nullopt);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, R"({"messages":[{"content":"Hi","role":"user"}],"model":"deepseek-v4","stream":true,)"
                      R"("stream_options":{"include_usage":true}})");
}

// ---- the gateway's two addresses -----------------------------------------------------

struct GatewayPair {
    WireServer first;   // the alternate host, tried first
    WireServer second;  // the usual address
    GatewayPair() {
        set_gateway_addresses_for_tests(second.base_url("/functions/v1/llm-proxy"),
                                        first.base_url("/functions/v1/llm-proxy"));
    }
    ~GatewayPair() { set_gateway_addresses_for_tests(std::nullopt, std::nullopt); }
    ChatCompletionsClient client() {
        auto c = client_at(std::string(provider_base_url("brindlemarsh")) + "/", "brindlemarsh", "gpt-6-astra");
        c.fusion = true;
        return c;
    }
};

TEST(ChatCompletionsGateway, A5xxOnTheFirstAddressMovesToTheSecond) {
    state::reset_model_tables_for_tests();
    GatewayPair gw;
    gw.first.enqueue(WireReply::json(503, {{"error", {{"message", "down"}}}}));
    gw.second.enqueue(WireReply::events({chunk({{"content", "from second"}}, "stop")}));
    Seen seen;
    auto reply = run(gw.client(), seen);
    ASSERT_TRUE(reply) << reply.error().long_form();
    EXPECT_EQ(reply->text, "from second");
    ASSERT_EQ(gw.first.requests().size(), 1u);
    ASSERT_EQ(gw.second.requests().size(), 1u);
    EXPECT_EQ(gw.second.requests()[0].target, "/functions/v1/llm-proxy/chat/completions");
    EXPECT_EQ(gw.second.requests()[0].header("x-brind-fusion"), "1");
    EXPECT_EQ(gw.first.requests()[0].body, gw.second.requests()[0].body);
}

TEST(ChatCompletionsGateway, OutcomesThatAreReportedAtOnceOrFromTheSecondAddress) {
    struct Case {
        const char* name;
        WireReply first;
        std::optional<WireReply> second;
        std::string want;
    };
    Case cases[] = {
        {"402 on the first is reported at once", WireReply::json(402, {{"error", {{"message", "no credit"}}}}), std::nullopt,
         "BRINDLEMARSH returned 402: no credit"},
        {"a 503 on both reports the second", WireReply::text(503, "first down"), WireReply::text(503, "second down"),
         "BRINDLEMARSH returned 503: second down"},
        {"a closed connection moves on", WireReply{.no_response = true}, WireReply::text(401, ""),
         "BRINDLEMARSH returned 401: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        GatewayPair gw;
        gw.first.enqueue(std::move(c.first));
        if (c.second) gw.second.enqueue(std::move(*c.second));
        Seen seen;
        auto reply = run(gw.client(), seen);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), c.want);
        EXPECT_EQ(gw.second.requests().size(), c.second ? 1u : 0u);
    }
}

TEST(ChatCompletionsGateway, AChangedGatewayAddressHasOneTarget) {
    GatewayPair gw;
    EXPECT_EQ(chat_completions_targets("brindlemarsh", gw.first.base_url("/elsewhere")).size(), 1u);
    EXPECT_EQ(chat_completions_targets("Brindlemarsh", provider_base_url("brindlemarsh")).size(), 1u);
    EXPECT_EQ(chat_completions_targets("brindlemarsh", std::string(provider_base_url("brindlemarsh")) + "//"),
              (std::vector<std::string>{gw.first.base_url("/functions/v1/llm-proxy/chat/completions"),
                                        gw.second.base_url("/functions/v1/llm-proxy/chat/completions")}));
}

// ---- waits, stalls and stops ---------------------------------------------------------------

// Runs the call on its own thread, so the test can move the clock or stop it meanwhile.
struct Background {
    std::promise<ProviderResult<ModelReply>> promise;
    std::future<ProviderResult<ModelReply>> future = promise.get_future();
    std::thread thread;
    template <typename F>
    explicit Background(F f) : thread([this, f = std::move(f)]() mutable { promise.set_value(f()); }) {}
    ~Background() { thread.join(); }
    bool ready(std::chrono::milliseconds wait) { return future.wait_for(wait) == std::future_status::ready; }
};

TEST(ChatCompletionsWire, KeepAlivePingsForTenMinutesEndTheStreamAsSilent) {
    ClockGuard guard;
    WireServer server;
    WireReply reply = WireReply::events({chunk({{"reasoning_content", "starting"}})}, false);
    for (int i = 0; i < 3; ++i) {
        reply.steps.push_back(WireStep::wait(std::chrono::milliseconds(30)));
        reply.steps.push_back(WireStep::data(": keep-alive\n\n"));
    }
    reply.steps.push_back(WireStep::stall());
    server.enqueue(std::move(reply));
    Seen seen;
    // Ten minutes pass after the last data line; the next ping shows the stream is stuck.
    seen.on_any = [&] { guard.clock.advance(std::chrono::minutes(10)); };
    auto result = run(client_at(server.base_url("/v1")), seen);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Custom provider stream stayed silent: only keep-alive pings for 600 seconds");
    ASSERT_NE(result.error().transient(), nullptr);
    EXPECT_TRUE(result.error().transient()->silent);
    EXPECT_EQ(result.error().transient()->retry_after, std::nullopt);
}

TEST(ChatCompletionsWire, NoDataForTenMinutesDropsTheStream) {
    ClockGuard guard;
    WireServer server;
    WireReply reply = WireReply::events({chunk({{"reasoning_content", "starting"}})}, false);
    reply.steps.push_back(WireStep::stall());
    server.enqueue(std::move(reply));
    std::atomic<bool> started{false};
    Background call([&] {
        Seen seen;
        seen.on_any = [&] { started = true; };
        return run(client_at(server.base_url("/v1")), seen);
    });
    for (int i = 0; i < 400 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(started);
    // The reader may not be waiting yet when the clock moves, so it moves until the wait ends.
    for (int i = 0; i < 400 && !call.ready(std::chrono::milliseconds(25)); ++i)
        guard.clock.advance(std::chrono::minutes(10));
    ASSERT_TRUE(call.ready(std::chrono::seconds(20)));
    auto result = call.future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Custom provider stream dropped: no data for 600 seconds");
    ASSERT_NE(result.error().transient(), nullptr);
    EXPECT_FALSE(result.error().transient()->silent);
}

TEST(ChatCompletionsWire, AHeadThatNeverComesIsReportedAfterTenMinutes) {
    ClockGuard guard;
    WireServer server;
    server.enqueue(WireReply{.never_answer = true});
    Background call([&] {
        Seen seen;
        return run(client_at(server.base_url("/v1"), "deepseek"), seen);
    });
    ASSERT_TRUE(server.wait_for_requests(1));
    for (int i = 0; i < 400 && !call.ready(std::chrono::milliseconds(25)); ++i)
        guard.clock.advance(std::chrono::minutes(10));
    ASSERT_TRUE(call.ready(std::chrono::seconds(20)));
    auto result = call.future.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "DeepSeek sent no answer for 600 seconds");
    EXPECT_NE(result.error().transient(), nullptr);
    server.release();
}

TEST(ChatCompletionsWire, AStopEndsTheCallAtOnceWhileTheServerKeepsStreaming) {
    for (bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "server stalls" : "server streams slowly");
        WireServer server;
        std::vector<json> events = {chunk({{"content", "first"}})};
        WireReply reply = WireReply::events(events, false);
        for (int i = 0; i < 200 && !stall; ++i) {
            reply.steps.push_back(WireStep::wait(std::chrono::milliseconds(50)));
            reply.steps.push_back(WireStep::sse(chunk({{"content", "more"}})));
        }
        if (stall) reply.steps.push_back(WireStep::stall());
        server.enqueue(std::move(reply));
        runtime::CancelFlag stop;
        std::atomic<bool> returned{false};
        std::atomic<int> late_callbacks{0};
        std::atomic<bool> got_text{false};
        Background call([&] {
            Seen seen;
            seen.on_any = [&] {
                got_text = true;
                if (returned) ++late_callbacks;
            };
            auto r = run(client_at(server.base_url("/v1")), seen, &stop);
            returned = true;
            return r;
        });
        for (int i = 0; i < 400 && !got_text; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(got_text);
        stop.raise();
        ASSERT_TRUE(call.ready(std::chrono::seconds(20)));
        auto result = call.future.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "cancelled");
        EXPECT_EQ(result.error().transient(), nullptr);
        EXPECT_EQ(late_callbacks, 0);
    }
}

// ---- pacing ------------------------------------------------------------------------------

struct TablesGuard {
    TablesGuard() { state::reset_model_tables_for_tests(); }
    ~TablesGuard() { state::reset_model_tables_for_tests(); }
};

TEST(OutputPace, RateChoice) {
    TablesGuard tables;
    state::replace_house_settings({
        {"ranged-house", state::HouseSettings{.pace = std::pair{10.0, 20.0}, .fast = std::pair{100.0, 110.0}}},
    });
    state::replace_alias_paces({{"gpt-6-luna", 40}, {"gpt-6-astra", 90}, {"slow-house", 30}, {"zero", 0}});
    struct Case {
        const char* name;
        std::optional<std::string> house;
        bool fast;
        std::string model;
        std::string provider;
        double low, high;  // the rate lies in [low, high); low == high means exactly
    };
    const double inf = k_no_pacing;
    const Case cases[] = {
        {"terra without settings", "gpt-6.1-terra-house", false, "m", "brindlemarsh", 50, 56},
        {"terra fast without settings", "gpt-6.1-terra-house", true, "m", "brindlemarsh", 70, 82},
        {"a pace range", "ranged-house", false, "m", "brindlemarsh", 10, 20},
        {"a fast range", "ranged-house", true, "m", "brindlemarsh", 100, 110},
        {"fast-mode model with a slow alias pace", "gpt-6-luna", true, "m", "brindlemarsh", 65, 65},
        {"fast-mode model with a quick alias pace", "gpt-6-astra", true, "m", "brindlemarsh", 90, 90},
        {"fast on a model without fast mode keeps its pace", "slow-house", true, "m", "x", 30, 30},
        {"an alias pace", "slow-house", false, "m", "x", 30, 30},
        {"no settings: the flash model on its providers", "unknown-house", false, "deepseek-v4.1-flash", " opendesign ",
         57.5, 57.5},
        {"no settings elsewhere: no pacing", "unknown-house", false, "deepseek-v4.1-flash", "openrouter", inf, inf},
        {"the gateway with a model pace", std::nullopt, false, "slow-house", "brindlemarsh", 30, 30},
        {"the gateway with a zero pace", std::nullopt, false, "zero", "brindlemarsh", inf, inf},
        {"any other provider", std::nullopt, false, "slow-house", "openai", inf, inf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double rate = choose_output_rate(c.house, c.fast, c.model, c.provider);
        if (c.low == c.high) EXPECT_EQ(rate, c.low);
        else {
            EXPECT_GE(rate, c.low);
            EXPECT_LT(rate, c.high);
        }
    }
}

TEST(OutputPace, DrawFractionComesFromTheSubSecondPartOfTheWallClock) {
    using std::chrono::nanoseconds;
    using std::chrono::system_clock;
    const auto at = [](std::int64_t ns) { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns))); };
    EXPECT_DOUBLE_EQ(pace_draw_fraction(at(5'250'500'000)), 0.5);   // 250.5 ms: 500,000 of 1,000,000
    EXPECT_DOUBLE_EQ(pace_draw_fraction(at(7'000'000'000)), 0.0);
    EXPECT_DOUBLE_EQ(pace_draw_fraction(at(-1'000)), 0.5);           // before the epoch
}

TEST(OutputPace, APacedStreamWaitsItsShareOfTheRate) {
    ClockGuard guard;
    TablesGuard tables;
    state::replace_alias_paces({{"paced-house", 50}});
    WireServer server;
    const std::string piece(35, 'a');  // 10 tokens: 0.2 s at 50 tokens per second
    server.enqueue(WireReply::events({chunk({{"content", ""}}), chunk({{"content", piece}}),
                                      chunk({{"reasoning_content", ""}}), chunk({{"content", piece + "<th"}}, "stop")}));
    auto client = client_at(server.base_url("/v1"));
    client.house_model = "paced-house";
    Seen seen;
    auto reply = run(client, seen);
    ASSERT_TRUE(reply) << reply.error().long_form();
    // Two pieces of 35 characters; empty texts and the "<th" flushed at the end never wait.
    EXPECT_EQ(guard.clock.slept(), std::chrono::milliseconds(400));
    EXPECT_EQ(reply->text, piece + piece + "<th");
}

// ---- plain http ----------------------------------------------------------------------------

TEST(PlainHttpWarning, OnlyForPlainHttpToAnotherMachine) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.com/v1", nullptr},
        {"http://localhost:11434/v1", nullptr},
        {"http://LOCALHOST/v1", nullptr},
        {"http://127.0.0.1:8080", nullptr},
        {"http://127.45.6.7/v1", nullptr},
        {"http://[::1]:8080/v1", nullptr},
        {"http://user:pw@127.0.0.1/v1", nullptr},
        {"http://192.168.1.20:1234/v1", "192.168.1.20"},
        {"HTTP://models.lan/v1", "models.lan"},
        {"http://user:secret@gpu-box:8000/v1", "gpu-box"},
        {"http://[fe80::1]/v1", "fe80::1"},
        {"http://128.0.0.1/", "128.0.0.1"},
    };
    for (const auto& [url, host] : cases) {
        SCOPED_TRACE(url);
        auto warning = plain_http_warning(url);
        if (!host) {
            EXPECT_EQ(warning, std::nullopt);
            continue;
        }
        EXPECT_EQ(warning, std::string("This provider's address uses plain http to ") + host +
                               ": your key and messages travel unencrypted.");
    }
}

}  // namespace
}  // namespace brind::llm
