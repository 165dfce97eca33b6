// The Messages client against a local server speaking the real wire format.

#include "llm/anthropic.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/wire_server.hpp"
#include "platform/runtime.hpp"

namespace brind::llm {
using brind::testing::WireReply;
using brind::testing::WireServer;
using brind::testing::WireStep;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string k_anthropic_fixtures = BRIND_SOURCE_DIR + "/tests/fixtures/wire/anthropic";
constexpr std::string_view k_anthropic_key = "sk-ant-api03-test-key";

AnthropicClient client_for(const WireServer& server, std::string model = "claude-sonnet-4-5") {
    AnthropicClient c;
    c.config.provider = "anthropic";
    c.config.api_key = std::string(k_anthropic_key);
    c.config.model = std::move(model);
    c.config.base_url = server.base_url("/v1");
    c.config.effort = "high";
    c.http = shared_http_client();
    return c;
}

std::vector<ChatMessage> capital_question() {
    ChatMessage user;
    user.role = "user";
    user.content = "What is the capital of France?";
    return {user};
}

json fixture(const std::string& name) { return brind::testing::load_json_file(k_anthropic_fixtures + "/" + name + ".json"); }

struct Recorded {
    std::vector<std::string> events;
    StreamCallbacks callbacks() {
        return StreamCallbacks{
            .on_text = [this](std::string_view t) { events.push_back("text:" + std::string(t)); },
            .on_reasoning = [this](std::string_view t) { events.push_back("reasoning:" + std::string(t)); },
            .on_tool_call = [this](const ToolCall& c) { events.push_back("tool:" + c.id); },
        };
    }
};

void expect_matches(const ProviderResult<ModelReply>& result, const json& expect) {
    if (expect.contains("error")) {
        ASSERT_FALSE(result) << "expected an error";
        const std::string& message = result.error().message();
        const std::string wanted = expect["error"].get<std::string>();
        EXPECT_TRUE(message.starts_with(wanted)) << message;
        EXPECT_EQ(message.find(k_anthropic_key), std::string::npos) << message;
        const Transient* t = result.error().transient();
        if (!expect.contains("transient")) {
            EXPECT_EQ(t, nullptr) << "expected a plain error";
            return;
        }
        ASSERT_NE(t, nullptr) << "expected a transient error";
        const json& want = expect["transient"];
        if (want.contains("key_rejected")) {
            EXPECT_EQ(t->key_rejected, want["key_rejected"].get<bool>());
        }
        if (want.contains("account_exhausted")) {
            EXPECT_EQ(t->account_exhausted, want["account_exhausted"].get<bool>());
        }
        if (want.contains("stream_cut")) {
            EXPECT_EQ(t->stream_cut, want["stream_cut"].get<bool>());
        }
        if (want.contains("silent")) {
            EXPECT_EQ(t->silent, want["silent"].get<bool>());
        }
        if (want.contains("retry_after")) {
            if (want["retry_after"].is_null()) {
                EXPECT_FALSE(t->retry_after);
            } else {
                EXPECT_EQ(t->retry_after, std::optional<std::uint64_t>(want["retry_after"].get<std::uint64_t>()));
            }
        }
        return;
    }
    ASSERT_TRUE(result) << result.error().long_form();
    const ModelReply& r = *result;
    EXPECT_EQ(r.text, expect["text"].get<std::string>());
    EXPECT_EQ(r.reasoning, expect["reasoning"].get<std::string>());
    ASSERT_EQ(r.tool_calls.size(), expect["tool_calls"].size());
    for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
        EXPECT_EQ(r.tool_calls[i].id, expect["tool_calls"][i]["id"]);
        EXPECT_EQ(r.tool_calls[i].name, expect["tool_calls"][i]["name"]);
        EXPECT_EQ(r.tool_calls[i].arguments, expect["tool_calls"][i]["arguments"]);
    }
    const json& usage = expect["usage"];
    EXPECT_EQ(r.usage, (TokenUsage{usage["input"].get<std::uint64_t>(), usage["output"].get<std::uint64_t>(),
                                   usage["cached"].get<std::uint64_t>()}));
    EXPECT_EQ(r.finish_reason, expect["finish_reason"].get<std::string>());
    EXPECT_EQ(r.incomplete, expect["incomplete"].get<bool>());
    EXPECT_FALSE(r.output_ms);
}

}  // namespace

// Every recorded reply in the fixture folder, successes and failures alike.
TEST(AnthropicWire, FixtureReplies) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(k_anthropic_fixtures))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const json f = brind::testing::load_json_file(path.string());
        WireServer server;
        server.enqueue(brind::testing::wire_reply_from_json(f["reply"]));
        Recorded recorded;
        auto result = client_for(server).stream(capital_question(), json::array(), recorded.callbacks(), nullptr);
        expect_matches(result, f["expect"]);
        if (!result) {
            EXPECT_TRUE(recorded.events.empty()) << "a failed call fired callbacks";
        }
    }
}

// The request as it reaches the server, and the thinking block's round trip into the next one.
TEST(AnthropicWire, RequestOnTheWireAndThinkingRoundTrip) {
    WireServer server;
    const json f = fixture("thinking_tool_use");
    server.enqueue(brind::testing::wire_reply_from_json(f["reply"]));
    server.enqueue(brind::testing::wire_reply_from_json(fixture("text")["reply"]));
    auto c = client_for(server);
    c.config.opencode_session = "brindlemarsh-7-1";

    Recorded recorded;
    auto first = c.stream(capital_question(), json::array(), recorded.callbacks(), nullptr);
    ASSERT_TRUE(first) << first.error().long_form();
    EXPECT_EQ(recorded.events,
              (std::vector<std::string>{"reasoning:" + f["expect"]["reasoning"].get<std::string>(),
                                        "text:I'll look up both cities.", "tool:toolu_01A09q90qw90lq917835lq9",
                                        "tool:toolu_01B7Xk2hVq3rLm8nP4sT6uWy"}));
    const json thinking_block = json::parse(f["reply"]["body"][0].get<std::string>())["content"][0];
    ASSERT_TRUE(first->provider_state);
    EXPECT_EQ(*first->provider_state,
              tag_provider_state(ClientKind::anthropic, "claude-sonnet-4-5", json{{"anthropic", json::array({thinking_block})}}));

    auto history = capital_question();
    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.content = first->text;
    assistant.provider_state = first->provider_state;
    json calls = json::array();
    for (const auto& call : first->tool_calls)
        calls.push_back({{"id", call.id}, {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
    assistant.tool_calls = calls;
    history.push_back(assistant);
    for (const auto& call : first->tool_calls) {
        ChatMessage result;
        result.role = "tool";
        result.tool_call_id = call.id;
        result.content = "14 C, clear";
        history.push_back(result);
    }
    const json tools = json::array({{{"type", "function"},
                                     {"function", {{"name", "get_weather"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}});
    auto second = c.stream(history, tools, {}, nullptr);
    ASSERT_TRUE(second) << second.error().long_form();

    ASSERT_TRUE(server.wait_for_requests(2));
    const auto requests = server.requests();
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/v1/messages");
        EXPECT_EQ(r.header("x-api-key"), std::string(k_anthropic_key));
        EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(r.header("x-opencode-session"), "brindlemarsh-7-1");
        EXPECT_TRUE(r.header("content-type").value_or("").starts_with("application/json"));
        EXPECT_FALSE(r.header("anthropic-beta"));
    }
    EXPECT_EQ(requests[0].json(), build_anthropic_request(c, capital_question(), json::array()).body);
    const json sent = requests[1].json()["messages"];
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1]["content"][0], thinking_block);  // verbatim, signature included
    EXPECT_EQ(sent[1]["content"][1], (json{{"type", "text"}, {"text", "I'll look up both cities."}}));
    EXPECT_EQ(sent[1]["content"][2]["input"], (json{{"location", "San Francisco, CA"}, {"unit", "celsius"}}));
    EXPECT_EQ(sent[3]["content"][0]["tool_use_id"], "toolu_01B7Xk2hVq3rLm8nP4sT6uWy");

    // The same history sent to another model replays none of those blocks.
    auto other = client_for(server, "claude-opus-4-1");
    server.enqueue(brind::testing::wire_reply_from_json(fixture("text")["reply"]));
    ASSERT_TRUE(other.stream(history, tools, {}, nullptr));
    ASSERT_TRUE(server.wait_for_requests(3));
    const json replayed = server.requests()[2].json()["messages"][1]["content"];
    for (const auto& block : replayed) EXPECT_NE(block.value("type", ""), "thinking");
}

TEST(AnthropicWire, FailuresBesideTheFixtures) {
    {
        SCOPED_TRACE("a success status with a body that is not JSON");
        WireServer server;
        server.enqueue(WireReply::text(200, "<html>gateway</html>"));
        Recorded recorded;
        auto result = client_for(server).stream(capital_question(), json::array(), recorded.callbacks(), nullptr);
        expect_matches(result, {{"error", "Anthropic reply was cut off: "}, {"transient", {{"key_rejected", false}}}});
        EXPECT_TRUE(recorded.events.empty());
    }
    {
        SCOPED_TRACE("the key echoed in an error body is hidden");
        WireServer server;
        server.enqueue(WireReply::json(
            403, {{"type", "error"}, {"error", {{"type", "permission_error"}, {"message", "key " + std::string(k_anthropic_key) + " is revoked"}}}}));
        auto result = client_for(server).stream(capital_question(), json::array(), {}, nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "Anthropic returned 403: key [hidden key] is revoked");
        ASSERT_TRUE(result.error().transient());
        EXPECT_TRUE(result.error().transient()->key_rejected);
    }
    {
        SCOPED_TRACE("the connection closes without an answer");
        WireServer server;
        WireReply gone;
        gone.no_response = true;
        server.enqueue(gone);
        auto result = client_for(server).stream(capital_question(), json::array(), {}, nullptr);
        expect_matches(result, {{"error", "Anthropic request failed: "}, {"transient", {{"account_exhausted", false}}}});
    }
    {
        SCOPED_TRACE("a key that cannot go in a header: the request is never formed");
        WireServer server;
        auto c = client_for(server);
        c.config.api_key = "sk-ant\r\nx-evil: 1";
        auto result = c.stream(capital_question(), json::array(), {}, nullptr);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().message().starts_with("The API key for Anthropic contains a control character"))
            << result.error().message();
        EXPECT_EQ(result.error().transient(), nullptr);
        EXPECT_EQ(result.error().long_form().find("x-evil"), std::string::npos);
        EXPECT_TRUE(server.requests().empty());
    }
}

// A stop ends the call at once with "cancelled" and no callback, whether the server has not
// answered yet or has sent only part of the reply.
TEST(AnthropicWire, StopWhileWaiting) {
    struct Case {
        std::string name;
        WireReply reply;
    };
    WireReply silent;
    silent.never_answer = true;
    WireReply partial;
    partial.headers = {{"content-type", "application/json"}};
    partial.steps = {WireStep::data(R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"Par)"),
                     WireStep::stall()};
    const std::vector<Case> cases = {{"before the head", silent}, {"in the middle of the body", partial}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireServer server;
        server.enqueue(c.reply);
        runtime::CancelFlag stop;
        Recorded recorded;
        const auto anthropic = client_for(server);
        auto call = std::async(std::launch::async, [&] {
            return anthropic.stream(capital_question(), json::array(), recorded.callbacks(), &stop);
        });
        if (c.reply.never_answer) ASSERT_TRUE(server.wait_for_requests(1));
        else ASSERT_TRUE(server.wait_for_stalls(1));
        stop.raise();
        ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "the stop was not noticed";
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "cancelled");
        EXPECT_EQ(result.error().transient(), nullptr);
        EXPECT_TRUE(recorded.events.empty());
        server.release();
    }
}

}  // namespace brind::llm
