#include "llm/responses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "fixtures/wire_server.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace brind::llm {
namespace {

using brind::testing::WireReply;
using brind::testing::WireRequest;
using brind::testing::WireServer;
using brind::testing::WireStep;
using nlohmann::json;

const std::string k_responses_fixtures = BRIND_SOURCE_DIR + "/tests/fixtures/wire/responses";
constexpr const char* k_responses_key = "sk-test-123";

ResponsesClient responses_client_at(std::string base_url) {
    ResponsesClient c;
    c.config.provider = "opencode";
    c.config.api_key = k_responses_key;
    c.config.model = "gpt-5";
    c.config.base_url = std::move(base_url);
    c.config.effort = "high";
    c.config.opencode_session = "ses_test";
    c.http = shared_http_client();
    return c;
}

std::vector<ChatMessage> brief_hello() {
    return {ChatMessage{.role = "system", .content = "Be brief."}, ChatMessage{.role = "user", .content = "hi"}};
}

// What the callbacks saw, in order, as "text:..", "reasoning:..", "tool:{id}".
struct StreamSeen {
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<bool> call_over{false};
    std::atomic<bool> late{false};  // a callback ran after the call returned

    StreamCallbacks callbacks() {
        auto note = [this](std::string what) {
            if (call_over) late = true;
            std::lock_guard lock(mutex);
            events.push_back(std::move(what));
        };
        return {.on_text = [note](std::string_view t) { note("text:" + std::string(t)); },
                .on_reasoning = [note](std::string_view t) { note("reasoning:" + std::string(t)); },
                .on_tool_call = [note](const ToolCall& c) { note("tool:" + c.id); }};
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex);
        return events;
    }
};

json event(std::string type, json fields = json::object()) {
    fields["type"] = std::move(type);
    return fields;
}
json text_delta(std::string d) { return event("response.output_text.delta", {{"item_id", "msg_1"}, {"delta", d}}); }
json reasoning_delta(std::string d) {
    return event("response.reasoning_summary_text.delta", {{"item_id", "rs_1"}, {"delta", d}});
}
json reasoning_item(std::string summary) {
    return {{"id", "rs_1"}, {"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", summary}}}}};
}
json message_item(std::string text) {
    return {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"status", "completed"},
            {"content", {{{"type", "output_text"}, {"annotations", json::array()}, {"text", text}}}}};
}
json call_item(std::string call_id, std::string name, std::string arguments) {
    return {{"id", "fc_" + call_id}, {"type", "function_call"}, {"status", "completed"},
            {"call_id", call_id},    {"name", name},            {"arguments", arguments}};
}
json response_object(json output, std::string status = "completed") {
    return {{"id", "resp_1"}, {"object", "response"}, {"status", status}, {"model", "gpt-5"},
            {"output", std::move(output)},
            {"usage", {{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 4}}}, {"output_tokens", 3}}}};
}
json completed(json output) { return event("response.completed", {{"response", response_object(std::move(output))}}); }

// The whole answer the non-streaming retry gets in the tests below.
WireReply whole_answer() {
    return WireReply::json(200, response_object({reasoning_item("Plan the reply."), message_item("All done."),
                                                 call_item("call_1", "read_file", R"({"path":"a"})")}));
}

// Waits (generously) for a condition another thread brings about.
template <typename F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct InstalledClock {
    explicit InstalledClock(const runtime::Clock& clock) { runtime::set_clock_for_tests(&clock); }
    ~InstalledClock() { runtime::set_clock_for_tests(nullptr); }
};

void expect_transient(const ProviderError& error, const json& want) {
    const Transient* t = error.transient();
    ASSERT_NE(t, nullptr) << error.message();
    EXPECT_EQ(t->retry_after, want.contains("retry_after") ? std::optional<std::uint64_t>(want["retry_after"].get<std::uint64_t>())
                                                           : std::nullopt);
    EXPECT_EQ(t->account_exhausted, want.value("account_exhausted", false));
    EXPECT_EQ(t->key_rejected, want.value("key_rejected", false));
    EXPECT_EQ(t->stream_cut, want.value("stream_cut", false));
    EXPECT_EQ(t->silent, want.value("silent", false));
}

// ---- the recorded wire cases ------------------------------------------------------------

TEST(ResponsesWire, FixturesGiveTheExpectedReplyOrError) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(k_responses_fixtures))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        const json fixture = brind::testing::load_json_file(path.string());
        WireServer server;
        // Every request gets the recorded answer, as from the real service.
        server.on_request([&](const WireRequest&) { return brind::testing::wire_reply_from_json(fixture["reply"]); });
        const ResponsesClient client = responses_client_at(server.base_url("/v1"));
        StreamSeen seen;
        auto result = client.stream(brief_hello(), json::array(), seen.callbacks(), nullptr);
        const json& want = fixture["expect"];
        if (want.contains("error")) {
            ASSERT_FALSE(result) << "got a reply: " << result->text;
            EXPECT_TRUE(result.error().message().starts_with(want["error"].get<std::string>())) << result.error().message();
            if (want.contains("transient")) expect_transient(result.error(), want["transient"]);
            else EXPECT_EQ(result.error().transient(), nullptr) << "expected a plain error";
        } else {
            ASSERT_TRUE(result) << result.error().message();
            EXPECT_EQ(result->text, want["text"].get<std::string>());
            EXPECT_EQ(result->reasoning, want["reasoning"].get<std::string>());
            std::vector<ToolCall> calls;
            for (const auto& c : want["tool_calls"])
                calls.push_back({c["id"].get<std::string>(), c["name"].get<std::string>(), c["arguments"]});
            EXPECT_EQ(result->tool_calls, calls);
            const json& u = want["usage"];
            EXPECT_EQ(result->usage, (TokenUsage{u["input"].get<std::uint64_t>(), u["output"].get<std::uint64_t>(),
                                                 u["cached"].get<std::uint64_t>()}));
            EXPECT_EQ(result->finish_reason, want["finish_reason"].get<std::string>());
            EXPECT_EQ(result->incomplete, want["incomplete"].get<bool>());
            EXPECT_EQ(result->output_ms, std::nullopt);
            // A real stream's deltas add up to its final texts, so what was shown on the way
            // must too: this is what catches a split line or a cut character.
            std::string shown_text, shown_reasoning;
            for (const auto& e : seen.list()) {
                if (e.starts_with("text:")) shown_text += e.substr(5);
                if (e.starts_with("reasoning:")) shown_reasoning += e.substr(10);
            }
            EXPECT_EQ(shown_text, result->text);
            EXPECT_EQ(shown_reasoning, result->reasoning);
        }
        // Only a refusal of the streaming form itself (a 404 among them) is tried once more,
        // without streaming.
        EXPECT_EQ(server.requests().size(), want.value("requests", 1u));
    }
}

// ---- events -----------------------------------------------------------------------------

TEST(ResponsesStream, CallbacksFollowTheEventsAndTheFinalObjectWins) {
    WireServer server;
    // Deltas are shown as they come; the reply is the final object's, even where it differs.
    server.enqueue(WireReply::events({text_delta("a"), text_delta("b"), text_delta("c"),
                                      completed({reasoning_item("R"), message_item("final")})}));
    // A finished reasoning item adds only what the summary deltas did not already show.
    server.enqueue(WireReply::events({
        reasoning_delta("Plan A:\n"), reasoning_delta("read it."),
        event("response.output_item.done", {{"item", reasoning_item("Plan A: read  it.")}}),
        event("response.output_item.done", {{"item", reasoning_item("Plan B")}}),
        event("response.output_item.done", {{"item", call_item("call_7", "grep", "{\"q\":1")}}),
    }));
    const ResponsesClient client = responses_client_at(server.base_url("/v1"));

    StreamSeen first;
    auto reply = client.stream(brief_hello(), json::array(), first.callbacks(), nullptr);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(first.list(), (std::vector<std::string>{"text:a", "text:b", "text:c"}));
    EXPECT_EQ(reply->text, "final");
    EXPECT_EQ(reply->usage, (TokenUsage{6, 3, 4}));
    // Reasoning items leave tagged with this client and model, exactly as received.
    EXPECT_EQ(reply->provider_state, tag_provider_state(ClientKind::responses, "gpt-5", json::array({reasoning_item("R")})));

    StreamSeen second;
    reply = client.stream(brief_hello(), json::array(), second.callbacks(), nullptr);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(second.list(), (std::vector<std::string>{"reasoning:Plan A:\n", "reasoning:read it.", "reasoning:Plan B",
                                                       "tool:call_7"}));
    EXPECT_EQ(reply->reasoning, "Plan A:\nread it.\nPlan B");
    ASSERT_EQ(reply->tool_calls.size(), 1u);
    // Broken arguments reach the tool runner as a note, not as an empty call.
    EXPECT_TRUE(reply->tool_calls[0].arguments.contains(k_arguments_not_json));
    EXPECT_EQ(reply->finish_reason, "");
    EXPECT_EQ(reply->provider_state, std::nullopt);
}

TEST(ResponsesStream, FailedResponseWithoutDetailNamesTheProvider) {
    ModelReply reply;
    auto outcome = handle_responses_event(event("response.failed", {{"response", {{"status", "failed"}}}}), reply, {},
                                          "OpenCode");
    ASSERT_EQ(outcome.kind, ResponsesEventOutcome::Kind::failed);
    EXPECT_EQ(outcome.error->message(), "OpenCode could not answer: the model could not answer");
    for (const json& ignored : {json::array(), json{{"type", 5}}, event("response.output_text.delta", {{"delta", 7}}),
                                event("response.completed"), event("response.output_text.done", {{"text", "x"}})}) {
        EXPECT_EQ(handle_responses_event(ignored, reply, {}, "L").kind, ResponsesEventOutcome::Kind::proceed) << ignored;
    }
    EXPECT_EQ(reply, ModelReply{});
}

// ---- failures and the non-streaming retry -----------------------------------------------

TEST(ResponsesStream, StatusDecidesBetweenRetryAndError) {
    struct Case {
        int status;
        std::string body;
        const char* error;  // nullptr: retried without streaming
    };
    const Case cases[] = {
        {404, R"({"error":{"message":"Not Found"}})", nullptr},
        {405, "Method Not Allowed", nullptr},
        {415, "", nullptr},
        {400, R"({"error":{"message":"'STREAM' is not supported for this model"}})", nullptr},
        {400, R"({"error":{"message":"Invalid input"}})", "OpenCode returned 400: Invalid input"},
        {404, "insufficient_quota", "OpenCode returned 404: insufficient_quota"},
        {401, std::string("bad key ") + k_responses_key, "OpenCode returned 401: bad key [hidden key]"},
        {500, "upstream exploded", "OpenCode returned 500: upstream exploded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        WireServer server;
        server.enqueue(WireReply::text(c.status, c.body));
        server.enqueue(whole_answer());
        StreamSeen seen;
        auto reply = responses_client_at(server.base_url("/v1")).stream(brief_hello(), json::array(), seen.callbacks(), nullptr);
        if (c.error) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().message(), c.error);
            EXPECT_EQ(server.requests().size(), 1u);
            continue;
        }
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->text, "All done.");
        EXPECT_EQ(reply->finish_reason, "tool_calls");
        EXPECT_EQ(seen.list(), (std::vector<std::string>{"reasoning:Plan the reply.", "text:All done.", "tool:call_1"}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        json streamed = requests[0].json();
        EXPECT_EQ(streamed["stream"], true);
        streamed.erase("stream");
        EXPECT_EQ(requests[1].json(), streamed);  // the same body, only without `stream`
    }
}

TEST(ResponsesStream, BreakBeforeOutputRetriesWithoutRepeatingWhatWasShown) {
    struct Case {
        const char* name;
        std::vector<WireStep> steps;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"cut before anything", {WireStep::cut()},
         {"reasoning:Plan the reply.", "text:All done.", "tool:call_1"}},
        // Reasoning alone is not an answer, but it was shown: the retry must not show it again.
        {"cut after reasoning",
         {WireStep::sse(reasoning_delta("Plan the ")), WireStep::sse(reasoning_delta("reply.")), WireStep::cut()},
         {"reasoning:Plan the ", "reasoning:reply.", "text:All done.", "tool:call_1"}},
        // A body that closes cleanly without the final event was cut all the same.
        {"ended cleanly after reasoning",
         {WireStep::sse(reasoning_delta("Plan the ")), WireStep::sse(reasoning_delta("reply."))},
         {"reasoning:Plan the ", "reasoning:reply.", "text:All done.", "tool:call_1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireServer server;
        WireReply broken = WireReply::events({event("response.created", {{"response", response_object({}, "in_progress")}})}, false);
        broken.steps.insert(broken.steps.end(), c.steps.begin(), c.steps.end());
        server.enqueue(broken);
        server.enqueue(whole_answer());
        StreamSeen seen;
        auto reply = responses_client_at(server.base_url("/v1")).stream(brief_hello(), json::array(), seen.callbacks(), nullptr);
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(seen.list(), c.shown);
        EXPECT_EQ(reply->reasoning, "Plan the reply.");
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST(ResponsesStream, SilentStreamRetriesAfterTheStallLimit) {
    runtime::ManualClock clock;
    InstalledClock installed(clock);
    WireServer server;
    WireReply silent = WireReply::events({}, false);
    silent.steps.push_back(WireStep::stall());
    server.enqueue(silent);
    // Time stops moving once the retry is asked for, so only the first wait can run out.
    std::mutex time_mutex;
    bool retry_asked = false;
    server.on_request([&](const WireRequest&) {
        std::lock_guard lock(time_mutex);
        retry_asked = true;
        return whole_answer();
    });
    const ResponsesClient client = responses_client_at(server.base_url("/v1"));
    auto call = std::async(std::launch::async, [&] { return client.stream(brief_hello(), json::array(), {}, nullptr); });
    ASSERT_TRUE(server.wait_for_stalls(1));
    while (call.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        std::lock_guard lock(time_mutex);
        if (!retry_asked) clock.advance(k_body_chunk_timeout + std::chrono::seconds(1));
    }
    auto reply = call.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "All done.");
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ResponsesStream, RetryFailuresEndTheCall) {
    struct Case {
        WireReply retry;
        const char* error;
        bool transient;
    };
    WireReply cut_body;
    cut_body.headers = {{"content-type", "application/json"}};
    cut_body.steps = {WireStep::data(R"({"status":"compl)"), WireStep::cut()};
    const Case cases[] = {
        {WireReply::text(200, "<html>gateway</html>"), "OpenCode reply was cut off: ", true},
        {cut_body, "OpenCode reply was cut off: ", true},
        {WireReply::json(200, {{"status", "failed"}}), "OpenCode could not answer: the model could not answer", true},
        {WireReply::json(200, {{"status", "failed"}, {"error", {{"message", "overloaded"}}}}),
         "OpenCode could not answer: overloaded", true},
        {WireReply::text(503, "busy"), "OpenCode returned 503: busy", true},
        {WireReply::text(404, "still not found"), "OpenCode returned 404: still not found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        WireServer server;
        server.enqueue(WireReply::text(404, "no streaming here"));
        server.enqueue(c.retry);
        StreamSeen seen;
        auto reply = responses_client_at(server.base_url("/v1")).stream(brief_hello(), json::array(), seen.callbacks(), nullptr);
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().message().starts_with(c.error)) << reply.error().message();
        EXPECT_EQ(reply.error().transient() != nullptr, c.transient);
        EXPECT_TRUE(seen.list().empty());
        EXPECT_EQ(server.requests().size(), 2u);  // never a second retry
    }
}

TEST(ResponsesStream, UnreachableServerIsATransientSendFailure) {
    WireServer server;
    WireReply hang_up;
    hang_up.no_response = true;
    server.enqueue(hang_up);
    auto reply = responses_client_at(server.base_url("/v1")).stream(brief_hello(), json::array(), {}, nullptr);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().starts_with("OpenCode request failed: ")) << reply.error().message();
    ASSERT_NE(reply.error().transient(), nullptr);
}

// ---- stopping ---------------------------------------------------------------------------

TEST(ResponsesStream, StopEndsTheCallAndNoCallbackFollows) {
    for (bool before_head : {false, true}) {
        SCOPED_TRACE(before_head ? "waiting for the head" : "reading the stream");
        WireServer server;
        WireReply reply;
        if (before_head) {
            reply.never_answer = true;
        } else {
            reply = WireReply::events({text_delta("first")}, false);
            reply.steps.push_back(WireStep::stall());
            reply.steps.push_back(WireStep::sse(text_delta("after the stop")));
        }
        server.enqueue(reply);
        const ResponsesClient client = responses_client_at(server.base_url("/v1"));
        runtime::CancelFlag stop;
        StreamSeen seen;
        auto call = std::async(std::launch::async, [&] {
            auto r = client.stream(brief_hello(), json::array(), seen.callbacks(), &stop);
            seen.call_over = true;
            return r;
        });
        if (before_head) ASSERT_TRUE(server.wait_for_requests(1));
        else ASSERT_TRUE(eventually([&] { return !seen.list().empty(); }));
        stop.raise();
        ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "cancelled");
        EXPECT_EQ(result.error().transient(), nullptr);
        server.release();  // the rest of the stream goes nowhere
        EXPECT_FALSE(seen.late);
        EXPECT_EQ(seen.list(), before_head ? std::vector<std::string>{} : std::vector<std::string>{"text:first"});
    }
}

// ---- the request ------------------------------------------------------------------------

TEST(ResponsesRequest, BodyCases) {
    // With `store` false only a reasoning item with its encrypted content can go back; one
    // that has only its id names something the provider never kept.
    const json id_only = {{"type", "reasoning"}, {"id", "rs_a"}, {"summary", json::array()}};
    const json reasoning_b = {{"type", "reasoning"}, {"id", "rs_b"}, {"encrypted_content", "opaque"}};
    const json reasoning_c = {{"type", "reasoning"}, {"encrypted_content", "opaque-c"}, {"summary", json::array()}};
    const json blank_content = {{"type", "reasoning"}, {"id", "rs_d"}, {"encrypted_content", ""}};
    auto assistant = [](std::string content, std::optional<json> calls, std::optional<json> state) {
        return ChatMessage{.role = "assistant", .content = std::move(content), .tool_calls = std::move(calls),
                           .provider_state = std::move(state)};
    };
    auto input_text = [](std::string role, std::string text) {
        return json{{"type", "message"}, {"role", role}, {"content", {{{"type", "input_text"}, {"text", text}}}}};
    };
    const json fn_tool = {{"type", "function"},
                          {"function", {{"name", "read_file"}, {"description", "Reads"}, {"parameters", {{"type", "object"}}}}}};
    struct Case {
        const char* name;
        std::vector<ChatMessage> history;
        json tools;
        std::string model;
        std::string effort;
        const char* pointer;      // where in the body
        std::optional<json> want;  // nullopt: the key is absent
    };
    const Case cases[] = {
        {"empty system text sends no instructions",
         {{.role = "system", .content = ""}, {.role = "user", .content = "q"}}, json(), "gpt-5", "high",
         "/instructions", std::nullopt},
        {"system texts are joined",
         {{.role = "system", .content = "A"}, {.role = "system", .content = "B"}}, json(), "gpt-5", "high",
         "/instructions", "A\n\nB"},
        {"an empty system text still takes part in the join",
         {{.role = "system", .content = ""}, {.role = "system", .content = "B"}}, json(), "gpt-5", "high",
         "/instructions", "\n\nB"},
        {"a user message with nothing in it sends nothing",
         {{.role = "user", .content = ""}}, json(), "gpt-5", "high", "/input", json::array()},
        {"an image alone", {{.role = "user", .content = "", .images = std::vector<std::string>{"data:image/png;base64,AA"}}},
         json(), "gpt-5", "high", "/input",
         json::array({{{"type", "message"}, {"role", "user"},
                       {"content", {{{"type", "input_image"}, {"image_url", "data:image/png;base64,AA"}}}}}})},
        {"another role keeps its own text", {{.role = "critic", .content = "no"}}, json(), "gpt-5", "high", "/input",
         json::array({input_text("critic", "no")})},
        {"carried items, then text, then calls",
         {assistant("Looking.", json::array({{{"id", "c1"}, {"function", {{"name", "ls"}, {"arguments", "{\"p\":1}"}}}}}),
                    tag_provider_state(ClientKind::responses, "gpt-5",
                                       json::array({id_only, reasoning_b, blank_content, reasoning_c})))},
         json(), "gpt-5", "high", "/input",
         json::array({reasoning_b, reasoning_c,
                      {{"type", "message"}, {"role", "assistant"}, {"content", {{{"type", "output_text"}, {"text", "Looking."}}}}},
                      {{"type", "function_call"}, {"call_id", "c1"}, {"name", "ls"}, {"arguments", "{\"p\":1}"}}})},
        {"state from another model stays home",
         {assistant("", std::nullopt, tag_provider_state(ClientKind::responses, "gpt-5.1", json::array({reasoning_b})))},
         json(), "gpt-5", "high", "/input", json::array()},
        {"state from another client stays home",
         {assistant("", std::nullopt, tag_provider_state(ClientKind::chat_completions, "gpt-5", json::array({reasoning_b})))},
         json(), "gpt-5", "high", "/input", json::array()},
        {"untagged array state is replayed", {assistant("", std::nullopt, json::array({reasoning_b}))}, json(), "gpt-5",
         "high", "/input", json::array({reasoning_b})},
        {"an id-only reasoning item is left out, other carried items go as stored",
         {assistant("", std::nullopt, json::array({id_only, {{"type", "compaction"}, {"id", "cmp_1"}}}))}, json(),
         "gpt-5", "high", "/input", json::array({{{"type", "compaction"}, {"id", "cmp_1"}}})},
        {"stored call shapes",
         {assistant("", json::array({{{"id", "n"}, {"function", {{"name", "a"}, {"arguments", {{"x", 1}, {"y", "z"}}}}}},
                                     {{"id", "m"}, {"function", {{"name", "b"}}}},
                                     {{"function", {{"name", "c"}, {"arguments", "{}"}}}},
                                     {{"id", "f"}, {"name", "flat"}, {"arguments", "[1]"}},
                                     "junk"}),
                    std::nullopt)},
         json(), "gpt-5", "high", "/input",
         json::array({{{"type", "function_call"}, {"call_id", "n"}, {"name", "a"}, {"arguments", R"({"x":1,"y":"z"})"}},
                      {{"type", "function_call"}, {"call_id", "m"}, {"name", "b"}, {"arguments", "{}"}},
                      {{"type", "function_call"}, {"call_id", ""}, {"name", "c"}, {"arguments", "{}"}},
                      {{"type", "function_call"}, {"call_id", "f"}, {"name", "flat"}, {"arguments", "[1]"}},
                      {{"type", "function_call"}, {"call_id", ""}, {"name", ""}, {"arguments", "{}"}}})},
        {"a tool result without its call id",
         {{.role = "tool", .content = "out"}, {.role = "tool", .content = "ok", .tool_call_id = "c9"}}, json(), "gpt-5",
         "high", "/input",
         json::array({{{"type", "function_call_output"}, {"call_id", ""}, {"output", "out"}},
                      {{"type", "function_call_output"}, {"call_id", "c9"}, {"output", "ok"}}})},
        {"tools keep what they have and fill the rest",
         {},
         json::array({fn_tool, {{"function", {{"name", "bare"}}}}, {{"function", {{"description", "nameless"}}}},
                      {{"type", "function"}}, "junk"}),
         "gpt-5", "high", "/tools",
         json::array({{{"type", "function"}, {"name", "read_file"}, {"description", "Reads"}, {"parameters", {{"type", "object"}}}},
                      {{"type", "function"}, {"name", "bare"}, {"description", ""},
                       {"parameters", {{"type", "object"}, {"properties", json::object()}}}}})},
        {"no usable tool sends no tools", {}, json::array({{{"function", {{"description", "x"}}}}}), "gpt-5", "high",
         "/tools", std::nullopt},
        {"tools that are not an array are none", {}, json{{"function", {{"name", "x"}}}}, "gpt-5", "high", "/tools",
         std::nullopt},
        {"grok at max asks for high", {}, json(), "grok-4", "max", "/reasoning", json{{"effort", "high"}, {"summary", "auto"}}},
        {"gpt-5 at none asks for minimal", {}, json(), "gpt-5", "none", "/reasoning",
         json{{"effort", "minimal"}, {"summary", "auto"}}},
        {"store is off", {}, json(), "gpt-5", "high", "/store", false},
        {"reasoning comes back encrypted", {}, json(), "grok-4", "high", "/include",
         json::array({"reasoning.encrypted_content"})},
        {"the output limit", {}, json(), "gpt-5", "high", "/max_output_tokens", 32000},
        {"the built body has no stream switch", {}, json(), "gpt-5", "high", "/stream", std::nullopt},
        {"the model goes as given", {}, json(), " GPT-5 ", "high", "/model", " GPT-5 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResponsesClient client = responses_client_at("http://127.0.0.1:1");
        client.config.model = c.model;
        client.config.effort = c.effort;
        const json body = build_responses_request(client, c.history, c.tools);
        const json::json_pointer at(c.pointer);
        if (!c.want) {
            EXPECT_FALSE(body.contains(at)) << body.dump();
            continue;
        }
        ASSERT_TRUE(body.contains(at)) << body.dump();
        EXPECT_EQ(body[at], *c.want);
    }
}

TEST(ResponsesRequest, SentToResponsesWithTheBearerKeyAndSession) {
    WireServer server;
    server.enqueue(WireReply::events({completed({message_item("ok")})}));
    server.enqueue(WireReply::events({completed({message_item("ok")})}));
    ResponsesClient client = responses_client_at(server.base_url("/zen/v1//"));
    ASSERT_TRUE(client.stream(brief_hello(), json::array(), {}, nullptr));
    client.config.opencode_session.reset();
    client.config.api_key.clear();
    ASSERT_TRUE(client.stream(brief_hello(), json::array(), {}, nullptr));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/zen/v1/responses");
    EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + k_responses_key);
    EXPECT_EQ(requests[0].header("x-opencode-session"), "ses_test");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    const json body = requests[0].json();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["instructions"], "Be brief.");
    EXPECT_EQ(body["input"], json::array({{{"type", "message"}, {"role", "user"},
                                           {"content", {{{"type", "input_text"}, {"text", "hi"}}}}}}));
    // Without a key no key header goes at all, nor an empty "Bearer "; the session header
    // only when there is one.
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].header("x-opencode-session"), std::nullopt);
}

// A stand-in for the service with `store` false, checking requests the way it does: it hands
// out a reasoning item's encrypted content only when the request includes it, and refuses a
// request that replays a reasoning item without it (the item was never kept), with the
// recorded refusal.
WireReply stateless_service(const WireRequest& request) {
    const json body = request.json();
    if (body.value("store", true) == false)
        for (const json& item : body.value("input", json::array()))
            if (item.value("type", "") == "reasoning" &&
                !(item.contains("encrypted_content") && item["encrypted_content"].is_string()))
                return brind::testing::wire_reply_from_json(
                    brind::testing::load_json_file(k_responses_fixtures + "/reasoning_item_not_kept_404.json")["reply"]);
    json reasoning = reasoning_item("Look at the file first.");
    const json include = body.value("include", json::array());
    if (std::find(include.begin(), include.end(), json("reasoning.encrypted_content")) != include.end())
        reasoning["encrypted_content"] = "gAAAAB-opaque-" + std::to_string(body["input"].size());
    return WireReply::events({completed({reasoning, call_item("call_1", "read_file", R"({"path":"a"})")})});
}

TEST(ResponsesRequest, ReasoningGoesBackEncryptedSoTheNextStepIsAccepted) {
    WireServer server;
    server.on_request(stateless_service);
    const ResponsesClient client = responses_client_at(server.base_url("/v1"));
    std::vector<ChatMessage> history = brief_hello();
    auto first = client.stream(history, json::array(), {}, nullptr);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->provider_state);

    auto next_step = [&](std::optional<json> state) {
        std::vector<ChatMessage> h = history;
        h.push_back({.role = "assistant",
                     .tool_calls = json::array({{{"id", "call_1"},
                                                 {"type", "function"},
                                                 {"function", {{"name", "read_file"}, {"arguments", R"({"path":"a"})"}}}}}),
                     .provider_state = std::move(state)});
        h.push_back({.role = "tool", .content = "contents of a", .tool_call_id = "call_1"});
        return client.stream(h, json::array(), {}, nullptr);
    };
    auto second = next_step(first->provider_state);
    ASSERT_TRUE(second) << second.error().message();
    const json replayed = server.requests().back().json()["input"];
    ASSERT_EQ(replayed.at(1)["type"], "reasoning");
    EXPECT_EQ(replayed[1]["encrypted_content"], "gAAAAB-opaque-1");

    // A step stored before its reasoning came back encrypted still goes on, without that item.
    const std::size_t before = server.requests().size();
    auto stored = next_step(tag_provider_state(ClientKind::responses, "gpt-5", json::array({reasoning_item("old")})));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(server.requests().size(), before + 1);
    const json sent = server.requests().back().json()["input"];
    for (const json& item : sent) EXPECT_NE(item["type"], "reasoning");
}

// ---- reading the final object -----------------------------------------------------------

TEST(ResponsesReply, FinalObjectGivesTheReply) {
    const json reasoning = {{"type", "reasoning"}, {"id", "rs_1"}, {"summary", {{{"type", "summary_text"}, {"text", "Think"}}}}};
    const json whole = {{"status", "completed"},
                        {"output",
                         {reasoning,
                          {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "wo"}}, {{"type", "refusal"}, {"text", "rd"}},
                                                             {{"type", "output_text"}}}}},
                          {{"type", "function_call"}, {"call_id", "c1"}, {"id", "fc_1"}, {"name", "ls"}, {"arguments", "{\"a\":1}"}},
                          {{"type", "web_search_call"}},
                          "junk"}},
                        {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}, {"input_tokens_details", {{"cached_tokens", 800}}}}}};
    ModelReply reply = responses_final_reply(whole);
    EXPECT_EQ(reply.text, "word");
    EXPECT_EQ(reply.reasoning, "Think");
    EXPECT_EQ(reply.tool_calls, (std::vector<ToolCall>{{"c1", "ls", {{"a", 1}}}}));
    EXPECT_EQ(reply.finish_reason, "tool_calls");
    EXPECT_EQ(reply.usage, (TokenUsage{200, 200, 800}));
    EXPECT_EQ(reply.provider_state, json::array({reasoning}));
    EXPECT_FALSE(reply.incomplete);

    struct Case {
        json response;
        std::string finish;
        TokenUsage usage;
    };
    const Case cases[] = {
        {{{"status", "incomplete"}}, "length", {}},
        {{{"status", "incomplete"}, {"output", {{{"type", "function_call"}, {"name", "x"}}}}}, "tool_calls", {}},
        {"not an object", "stop", {}},
        {{{"usage", {{"input_tokens", 5}, {"input_tokens_details", {{"cached_tokens", 9}}}}}}, "stop", {0, 0, 9}},
        {{{"usage", {{"input_tokens", -3}, {"output_tokens", 2.5}, {"input_tokens_details", {{"cached_tokens", "7"}}}}}},
         "stop", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.dump());
        reply = responses_final_reply(c.response);
        EXPECT_EQ(reply.finish_reason, c.finish);
        EXPECT_EQ(reply.usage, c.usage);
    }
}

TEST(ResponsesReply, ReasoningTextAndToolCallReaders) {
    const std::pair<json, std::string> texts[] = {
        {{{"summary", {{{"text", "Same"}}, {{"text", "  Same "}}, {{"text", "   "}}}}}, "Same"},
        {{{"summary", {{{"text", "One"}}}}, {"content", {{{"type", "reasoning_text"}, {"text", "Two"}}}}}, "One\nTwo"},
        {{{"summary", "not parts"}}, ""},
    };
    for (const auto& [item, want] : texts) EXPECT_EQ(reasoning_item_text(item), want) << item;

    const std::pair<json, ToolCall> calls[] = {
        {{{"id", "fc_1"}, {"name", "n"}, {"arguments", ""}}, {"fc_1", "n", json::object()}},
        {{{"call_id", 5}, {"id", "fc_1"}, {"name", "n"}}, {"", "n", json::object()}},
        {{{"call_id", "c"}, {"arguments", {{"a", 1}}}}, {"c", "", json::object()}},
        {{{"call_id", "c"}, {"arguments", "[1,2]"}}, {"c", "", json::array({1, 2})}},
    };
    for (const auto& [item, want] : calls) EXPECT_EQ(tool_call_from_item(item), want) << item;
    const ToolCall broken = tool_call_from_item({{"call_id", "c"}, {"arguments", "{\"path\": \"a"}});
    ASSERT_TRUE(broken.arguments.contains(k_arguments_not_json));
    EXPECT_TRUE(broken.arguments[std::string(k_arguments_not_json)].get<std::string>().ends_with("; the arguments were 11 characters"));
}

}  // namespace
}  // namespace brind::llm
