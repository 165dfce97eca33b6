#include "agent/step/model_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/closed_port.hpp"
#include "fixtures/wire_server.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::agent {
namespace {

using nlohmann::json;
using testing::WireReply;
using testing::WireServer;
using testing::WireStep;

// ---- fixtures ---------------------------------------------------------------------------

struct WatchedPage {
    std::mutex mutex;
    std::vector<json> events;
    std::function<void(const json&)> on_event;  // set before the call starts
    EventEmitter emitter{[this](const std::string&, const std::string& payload) {
        json event = json::parse(payload);
        if (on_event) on_event(event);
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }};

    std::vector<json> seen() {
        emitter.flush();
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<json> of(std::string_view kind) {
        std::vector<json> out;
        for (auto& e : seen())
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    std::string text_of(std::string_view kind) {
        std::string out;
        for (const auto& e : of(kind)) out += e["text"].get<std::string>();
        return out;
    }
    // The kinds in order, adjacent chunks of one kind counted once.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : seen()) {
            const std::string k = e["kind"];
            if (!out.empty() && out.back() == k && (k == "assistant_chunk" || k == "reasoning_chunk")) continue;
            out.push_back(k);
        }
        return out;
    }
    std::string all_text() {
        std::string out;
        for (const auto& e : seen()) out += e.dump();
        return out;
    }
};

struct ClockGuard {
    runtime::ManualClock clock;
    ClockGuard() { runtime::set_clock_for_tests(&clock); }
    ~ClockGuard() { runtime::set_clock_for_tests(nullptr); }
};

json wire_chunk(json delta, json finish = nullptr) {
    return {{"id", "chatcmpl-mc1"},
            {"object", "chat.completion.chunk"},
            {"created", 1767225600},
            {"model", "wire-model"},
            {"system_fingerprint", "fp_1"},
            {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

json usage_chunk(int prompt, int completion) {
    return {{"id", "chatcmpl-mc1"},
            {"object", "chat.completion.chunk"},
            {"created", 1767225600},
            {"model", "wire-model"},
            {"choices", json::array()},
            {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", prompt + completion}}}};
}

WireReply counted_text_reply(const std::string& text, int prompt = 0, int completion = 0) {
    std::vector<json> evs = {wire_chunk({{"role", "assistant"}, {"content", ""}}), wire_chunk({{"content", text}}),
                             wire_chunk(json::object(), "stop")};
    if (prompt + completion > 0) evs.push_back(usage_chunk(prompt, completion));
    return WireReply::events(evs);
}

WireReply error_reply(int status, const std::string& message,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return WireReply::json(status, {{"error", {{"message", message}, {"type", "error"}, {"code", nullptr}}}},
                           std::move(headers));
}

// A reply that streams the given pieces and then waits, so a discard must stop it.
WireReply stalled_after(const std::vector<json>& deltas) {
    WireReply r;
    r.headers = {{"content-type", "text/event-stream"}};
    for (const auto& d : deltas) r.steps.push_back(WireStep::sse(wire_chunk(d)));
    r.steps.push_back(WireStep::stall());
    return r;
}

constexpr const char* k_key = "sk-wire-test-000111222333";

// One run against the server: a custom provider whose base address is the server.
struct WireRun {
    WireServer server;
    WatchedPage page;
    std::shared_ptr<state::AppState> app = state::AppState::create(state::Settings{}, std::nullopt);
    std::shared_ptr<RunClient> rc;
    // The run's own store of run-only keys.
    std::shared_ptr<llm::RuntimeKeys> runtime_keys = std::make_shared<llm::RuntimeKeys>();
    runtime::CancelToken stop = runtime::make_cancel_token();
    std::vector<std::pair<std::string, llm::TokenUsage>> recorded;
    std::atomic<int> described{0};
    std::uint32_t depth = 0;
    std::optional<std::string> owner;
    std::shared_ptr<const ResearchStreamHooks> research;

    explicit WireRun(std::string model = "wire-model", std::optional<std::string> key = std::string(k_key),
                 std::optional<std::string> tag = std::nullopt) {
        state::ModelRoute route;
        route.provider = "custom-wire";
        route.model = std::move(model);
        route.key = std::move(key);
        route.base_url = server.base_url("/v1");
        route.effort = "max";
        route.session_id = std::move(tag);
        rc = *open_run_client(route, "max", false, false, runtime_keys);
    }

    // The same run against another address.
    void point_at(std::string base_url) {
        state::ModelRoute route = rc->route();
        route.base_url = std::move(base_url);
        rc = *open_run_client(route, "max", false, false, runtime_keys);
    }

    ModelCallContext context() {
        return ModelCallContext{
            .session_id = "sess-1",
            .owner = owner,
            .model = rc->route().model,
            .depth = depth,
            .events = page.emitter,
            .app_state = app,
            .run_client = rc,
            .stop_flag = stop.get(),
            .record_usage =
                [this](std::string_view model, const llm::TokenUsage& u, bool, bool) -> Result<void> {
                recorded.emplace_back(std::string(model), u);
                return {};
            },
            .research_session = research,
            .describe_images =
                [this](const llm::VisionCallContext&, std::vector<llm::ChatMessage>& h) -> Result<std::size_t> {
                ++described;
                for (auto& m : h) m.images.reset();
                return 1;
            },
        };
    }

    llm::ProviderResult<llm::ModelReply> call(std::vector<llm::ChatMessage> history = {user("Hello")}) {
        auto ctx = context();
        return call_model_with_fallback(ctx, json::array(), history);
    }

    static llm::ChatMessage user(std::string text) {
        llm::ChatMessage m;
        m.role = "user";
        m.content = std::move(text);
        return m;
    }
    json request_messages(std::size_t i) { return server.requests().at(i).json()["messages"]; }
};

// ---- history repair -------------------------------------------------------------------

llm::ChatMessage history_msg(std::string role, std::string content, std::optional<std::string> tool_call_id = std::nullopt,
                     std::optional<json> calls = std::nullopt) {
    llm::ChatMessage m;
    m.role = std::move(role);
    m.content = std::move(content);
    m.tool_call_id = std::move(tool_call_id);
    m.tool_calls = std::move(calls);
    return m;
}

json calls(std::initializer_list<const char*> ids) {
    json a = json::array();
    for (const char* id : ids) a.push_back({{"id", id}, {"function", {{"name", "read_file"}, {"arguments", "{}"}}}});
    return a;
}

// Each message written as role:content (tool messages as tool:id:content, synthetic ones as tool:id:MISSING).
std::vector<std::string> shape(const std::vector<llm::ChatMessage>& h) {
    std::vector<std::string> out;
    for (const auto& m : h) {
        if (m.role != "tool") {
            out.push_back(m.role + ":" + m.content);
            continue;
        }
        out.push_back("tool:" + m.tool_call_id.value_or("?") + ":" +
                      (m.content == k_missing_tool_result ? std::string("MISSING") : m.content));
    }
    return out;
}

TEST(ModelCallHistory, EveryToolCallGetsExactlyOneResult) {
    struct Case {
        const char* name;
        std::vector<llm::ChatMessage> in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"one of two results missing, filled before the next message",
         {history_msg("assistant", "a", {}, calls({"a", "b"})), history_msg("tool", "ra", "a"), history_msg("user", "next")},
         {"assistant:a", "tool:a:ra", "tool:b:MISSING", "user:next"}},
        {"unanswered calls at the end",
         {history_msg("user", "u"), history_msg("assistant", "a", {}, calls({"a", "b"}))},
         {"user:u", "assistant:a", "tool:a:MISSING", "tool:b:MISSING"}},
        {"a result for no pending call disappears",
         {history_msg("user", "u"), history_msg("tool", "stray", "z"), history_msg("assistant", "a", {}, calls({"a"})), history_msg("tool", "rz", "z"),
          history_msg("tool", "ra", "a")},
         {"user:u", "assistant:a", "tool:a:ra"}},
        {"a second copy of a result is left out",
         {history_msg("assistant", "a", {}, calls({"a"})), history_msg("tool", "r1", "a"), history_msg("tool", "r2", "a")},
         {"assistant:a", "tool:a:r1"}},
        {"results out of order are kept",
         {history_msg("assistant", "a", {}, calls({"a", "b"})), history_msg("tool", "rb", "b"), history_msg("tool", "ra", "a")},
         {"assistant:a", "tool:b:rb", "tool:a:ra"}},
        {"calls that are not an array, or ids that are not text, open nothing",
         {history_msg("assistant", "x", {}, json{{"id", "a"}}),
          history_msg("assistant", "y", {}, json::array({json{{"id", 7}}, json("b"), json{{"id", "c"}}})),
          history_msg("tool", "rc", "c"), history_msg("tool", "ra", "a")},
         {"assistant:x", "assistant:y", "tool:c:rc"}},
        {"a tool message without an id is dropped",
         {history_msg("assistant", "a", {}, calls({"a"})), history_msg("tool", "r", std::nullopt)},
         {"assistant:a", "tool:a:MISSING"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shape(repair_tool_history(c.in)), c.out) << c.name;

    std::vector<llm::ChatMessage> built;
    std::vector<std::string> pending = {"a", "b"};
    fill_missing_tool_results(built, pending);
    EXPECT_TRUE(pending.empty());
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[1].tool_call_id, "b");
    EXPECT_FALSE(built[1].images || built[1].tool_calls || built[1].tool_name || built[1].provider_state);
}

// ---- small rules ----------------------------------------------------------------------

TEST(ModelCallRules, RetryWaits) {
    ClockGuard guard;
    EXPECT_EQ(retry_wait(1, 45), std::chrono::seconds(30));
    EXPECT_EQ(retry_wait(9, 12), std::chrono::seconds(12));
    EXPECT_EQ(retry_wait(1, 0), std::chrono::seconds(0));
    guard.clock.set_wall_ms(1'700'000'000'999ULL);  // 999 ms into the second: jitter 999 mod 250 = 249
    const std::pair<std::uint32_t, long> cases[] = {{1, 800}, {2, 1600}, {3, 3200}, {4, 6400}, {5, 12800}, {7, 12800}};
    for (const auto& [attempt, base] : cases)
        EXPECT_EQ(retry_wait(attempt, std::nullopt), std::chrono::milliseconds(base + 249)) << attempt;
    guard.clock.set_wall_ms(0);  // before 1970: no jitter
    EXPECT_EQ(retry_wait(7, std::nullopt), std::chrono::milliseconds(12800));
}

TEST(ModelCallRules, PictureRefusalsAndSignInTokens) {
    EXPECT_TRUE(says_pictures_unsupported("Image input is NOT SUPPORTED by this model"));
    EXPECT_TRUE(says_pictures_unsupported("400: this model is text-only; remove the content part"));
    EXPECT_FALSE(says_pictures_unsupported("image too large"));            // no refusal word
    EXPECT_FALSE(says_pictures_unsupported("feature not supported here"));  // no picture word

    EXPECT_TRUE(is_sign_in_token("brindlemarsh", "eyJhbGciOiJIUzI1NiJ9.e30.sig"));
    EXPECT_TRUE(is_sign_in_token("brindlemarsh", "eyIgImFsZyI6Ik5vbmUifQ"));  // {" then a space
    EXPECT_FALSE(is_sign_in_token("brindlemarsh", "sk-gateway-1234567890"));
    EXPECT_FALSE(is_sign_in_token("openai", "eyJhbGciOiJIUzI1NiJ9.e30.sig"));
}

// ---- retries ---------------------------------------------------------------------------

TEST(ModelCall, RateLimitWaitsThirtySecondsAtMostThenAnswersOnce) {
    ClockGuard guard;
    WireRun run;
    run.server.enqueue(error_reply(429, "Slow down, too many requests", {{"retry-after", "45"}}));
    run.server.enqueue(counted_text_reply("Hello there", 100, 20));
    auto reply = run.call();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "Hello there");
    EXPECT_EQ(guard.clock.slept(), std::chrono::seconds(30));

    const auto reconnecting = run.page.of("reconnecting");
    ASSERT_EQ(reconnecting.size(), 1u);
    EXPECT_EQ(reconnecting[0]["attempt"], 1);
    EXPECT_EQ(reconnecting[0]["waitMs"], 30000);
    EXPECT_NE(reconnecting[0]["reason"].get<std::string>().find("Slow down"), std::string::npos);
    EXPECT_EQ(run.page.text_of("assistant_chunk"), "Hello there");
    EXPECT_TRUE(run.page.of("stream_discarded").empty());  // nothing was shown before the retry
    EXPECT_EQ(run.page.kinds(), (std::vector<std::string>{"reconnecting", "assistant_chunk", "call_usage",
                                                           "context_tokens"}));

    const auto usage = run.page.of("call_usage");
    EXPECT_EQ(usage[0]["input"], 100);
    EXPECT_EQ(usage[0]["output"], 20);
    const auto context = run.page.of("context_tokens")[0];
    EXPECT_EQ(context["tokens"], 120);
    EXPECT_EQ(context["system"].get<int>() + context["tools"].get<int>() + context["messages"].get<int>(), 100);
    ASSERT_EQ(run.recorded.size(), 1u);
    EXPECT_EQ(run.recorded[0].first, "wire-model");
    EXPECT_EQ(run.recorded[0].second, (llm::TokenUsage{100, 20, 0}));
}

TEST(ModelCall, BackoffDoublesUpToTwelvePointEightSecondsPlusJitter) {
    ClockGuard guard;
    WireRun run;
    for (int i = 0; i < 7; ++i) run.server.enqueue(error_reply(503, "overloaded"));
    run.server.enqueue(counted_text_reply("finally"));
    auto reply = run.call();
    ASSERT_TRUE(reply) << reply.error().message();
    const auto waits = run.page.of("reconnecting");
    ASSERT_EQ(waits.size(), 7u);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const std::uint64_t base = 800ull << std::min<std::size_t>(i, 4);
        const std::uint64_t wait = waits[i]["waitMs"];
        EXPECT_EQ(waits[i]["attempt"], i + 1);
        EXPECT_GE(wait, base);
        EXPECT_LE(wait, base + 249);
        total += wait;
    }
    EXPECT_GE(waits[6]["waitMs"].get<std::uint64_t>(), 12800u);
    EXPECT_LE(waits[6]["waitMs"].get<std::uint64_t>(), 13049u);
    EXPECT_EQ(static_cast<std::uint64_t>(guard.clock.slept().count()), total);
    // Nothing had any usage, so nothing was recorded or reported.
    EXPECT_TRUE(run.recorded.empty());
    EXPECT_TRUE(run.page.of("call_usage").empty());
    EXPECT_TRUE(run.page.of("context_tokens").empty());
}

TEST(ModelCall, ACutAfterShownReasoningIsTakenBackBeforeTheRetry) {
    ClockGuard guard;
    WireRun run;
    WireReply cut;
    cut.headers = {{"content-type", "text/event-stream"}};
    cut.steps = {WireStep::sse(wire_chunk({{"role", "assistant"}, {"reasoning_content", "Planning the answer."}})),
                 WireStep::cut()};
    run.server.enqueue(std::move(cut));
    run.server.enqueue(counted_text_reply("Done."));
    // A research run's citation state is put back before the retry, as for any thrown-away reply.
    std::vector<std::string> research_log;
    auto hooks = std::make_shared<ResearchStreamHooks>();
    hooks->take_snapshot = [&] { research_log.push_back("snapshot"); };
    hooks->restore_snapshot = [&] { research_log.push_back("restore"); };
    run.research = hooks;
    auto reply = run.call();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text, "Done.");
    EXPECT_EQ(run.page.kinds(),
              (std::vector<std::string>{"reasoning_chunk", "stream_discarded", "reconnecting", "assistant_chunk"}));
    const auto discarded = run.page.of("stream_discarded")[0];
    EXPECT_EQ(discarded["retrying"], true);
    EXPECT_EQ(discarded["reasoningUnits"], 20);
    EXPECT_EQ(discarded["textUnits"], 0);
    EXPECT_EQ(run.page.text_of("assistant_chunk"), "Done.");
    EXPECT_EQ(research_log, (std::vector<std::string>{"snapshot", "restore", "snapshot"}));
}

TEST(ModelCall, RepeatedCutsBeforeTheStartStopTheRequest) {
    for (bool own_key : {false, true}) {
        ClockGuard guard;
        WireRun run;
        run.rc->own_key = own_key;
        for (int i = 0; i < 3; ++i)
            run.server.enqueue(WireReply::events({json{{"error", {{"message", "upstream broke"}}}}}, false));
        auto reply = run.call();
        ASSERT_FALSE(reply);
        if (own_key) {
            ASSERT_NE(reply.error().transient(), nullptr);
            EXPECT_TRUE(reply.error().transient()->stream_cut);
        } else {
            EXPECT_EQ(reply.error().message(), k_repeated_cut_error);
        }
        EXPECT_EQ(run.server.requests().size(), 3u);
        EXPECT_EQ(run.page.of("reconnecting").size(), 2u);
    }
}

TEST(ModelCall, ExhaustedAccountsGiveUpAfterHalfAnHourOrOnALongReset) {
    {
        ClockGuard guard;
        WireRun run;
        std::atomic<int> served{0};
        run.server.on_request([&](const testing::WireRequest&) {
            ++served;
            return error_reply(429, "insufficient_quota: you ran out", {{"retry-after", "30"}});
        });
        auto reply = run.call();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), k_all_busy_error);
        EXPECT_EQ(served.load(), 61);  // the first refusal starts the clock; 60 waits of 30 s later it gives up
        EXPECT_EQ(run.page.of("reconnecting").at(0)["reason"], k_exhausted_reason);
    }
    {
        ClockGuard guard;
        WireRun run;
        run.server.enqueue(error_reply(429, "insufficient_quota", {{"retry-after", "1801"}}));
        auto reply = run.call();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().message(), k_model_limit_error);
        EXPECT_TRUE(run.page.of("reconnecting").empty());
    }
}

TEST(ModelCall, AFailureThatKeepsComingIsRetriedWithinBoundsThenSaysWhatToCheck) {
    struct Case {
        const char* name;
        std::optional<WireReply> forever;  // none: nothing listens at the address
        std::string base_url;              // empty: the server, or the closed port
        std::size_t attempts;
        std::string failure;               // how the provider's own text starts
    };
    const Case cases[] = {
        {"connection refused", std::nullopt, "", k_retry_attempt_limit, "Custom provider request failed: "},
        {"500 forever", error_reply(500, "internal error"), "", k_retry_attempt_limit,
         "Custom provider returned 500: internal error"},
        {"429 forever", error_reply(429, "Slow down"), "", k_retry_attempt_limit, "Custom provider is busy (429): Slow down"},
        // 30 s apart, the seventh failure comes 180 s after the first: another wait would pass the limit.
        {"429 forever asking for 30 s", error_reply(429, "Slow down", {{"retry-after", "30"}}), "", 7,
         "Custom provider is busy (429): Slow down"},
        {"an address that is no http address", std::nullopt, "ftp://x/v1", 1, "The address set for Custom provider"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockGuard guard;
        WireRun run;
        const testing::ClosedPort closed;
        if (c.forever) run.server.on_request([reply = *c.forever](const testing::WireRequest&) { return reply; });
        else run.point_at(c.base_url.empty() ? closed.base_url("/v1") : c.base_url);
        // Without a bound the call would go on for ever: stop it well past the bound instead.
        std::atomic<int> reconnects{0};
        run.page.on_event = [&](const json& e) {
            if (e["kind"] == "reconnecting" && ++reconnects > 50) run.stop->raise();
        };
        auto reply = run.call();
        ASSERT_FALSE(reply);
        EXPECT_EQ(run.page.of("reconnecting").size(), c.attempts - 1);
        if (c.forever) {
            EXPECT_EQ(run.server.requests().size(), c.attempts);
        }
        const std::string text = reply.error().message();
        EXPECT_TRUE(text.starts_with(c.failure)) << text;
        if (c.attempts == 1) {
            EXPECT_EQ(reply.error().transient(), nullptr) << text;
            continue;
        }
        // The provider's text, then one line on what to look at; the record stays for the turn's end.
        ASSERT_NE(reply.error().transient(), nullptr);
        const auto line = text.rfind('\n');
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_EQ(text.find('\n'), line) << text;
        EXPECT_TRUE(text.substr(line + 1).starts_with("Stopped after " + std::to_string(c.attempts) + " tries over "))
            << text;
        EXPECT_TRUE(text.ends_with("Check the provider's base URL and API key in Settings, and the provider's status page."))
            << text;
        EXPECT_LE(guard.clock.slept(), k_retry_time_limit);
    }
    EXPECT_EQ(retries_exhausted_line(7, std::chrono::milliseconds(180'400)),
              "Stopped after 7 tries over 180 seconds. Check the provider's base URL and API key in Settings, and "
              "the provider's status page.");
}

// ---- keys ------------------------------------------------------------------------------

TEST(ModelCall, ARefusedOwnKeyEndsTheCallWithTheClientsErrorAndNoKeyText) {
    ClockGuard guard;
    WireRun run;
    run.rc->own_key = true;
    run.server.enqueue(error_reply(401, std::string("Incorrect API key provided: ") + k_key));
    auto reply = run.call();
    ASSERT_FALSE(reply);
    ASSERT_NE(reply.error().transient(), nullptr);
    EXPECT_TRUE(reply.error().transient()->key_rejected);
    const std::string text = reply.error().message();
    EXPECT_NE(text.find("401"), std::string::npos) << text;
    EXPECT_NE(text.find("Incorrect API key provided: [hidden key]"), std::string::npos) << text;
    EXPECT_EQ(reply.error().long_form().find(k_key), std::string::npos);
    EXPECT_EQ(run.server.requests().size(), 1u);
    EXPECT_TRUE(run.page.of("key_rejected").empty());
    EXPECT_EQ(run.page.all_text().find(k_key), std::string::npos);
}

TEST(ModelCall, ARefusedUserKeyIsReportedOnceAndRetried) {
    struct Case {
        std::string key;
        bool reported;
    };
    const Case cases[] = {{k_key, true}, {"sk-short-11", false}};  // 11 characters: retried, not reported
    for (const auto& c : cases) {
        ClockGuard guard;
        WireRun run("wire-model", c.key);
        run.runtime_keys->store("custom-wire", c.key);  // typed for this run: the user's key
        run.server.enqueue(error_reply(401, "Invalid API key: " + c.key));
        run.server.enqueue(error_reply(401, "Invalid API key: " + c.key));
        run.server.enqueue(counted_text_reply("ok"));
        auto reply = run.call();
        ASSERT_TRUE(reply) << reply.error().message();
        const auto rejected = run.page.of("key_rejected");
        EXPECT_EQ(run.page.of("reconnecting").size(), 2u);
        EXPECT_EQ(run.page.all_text().find(c.key), std::string::npos) << c.key;
        if (!c.reported) {
            EXPECT_TRUE(rejected.empty());
            continue;
        }
        ASSERT_EQ(rejected.size(), 1u);  // the same provider and tail only once per call
        EXPECT_EQ(rejected[0]["provider"], "custom-wire");
        EXPECT_EQ(rejected[0]["keyTail"], "222333");
        const std::string detail = rejected[0]["detail"];
        EXPECT_NE(detail.find("Invalid API key: [hidden key]"), std::string::npos) << detail;
    }
}

TEST(ModelCall, AKeyThatIsNotTheUsersFailsUnlessAFreshRunKeyArrives) {
    {
        ClockGuard guard;
        WireRun run("wire-model", std::string("sk-house-key-987654321"));
        run.server.enqueue(error_reply(401, "Invalid API key"));
        auto reply = run.call();
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().transient()->key_rejected);
        EXPECT_EQ(run.server.requests().size(), 1u);
    }
    {
        ClockGuard guard;
        WireRun run("wire-model", std::string("sk-house-key-987654321"));
        std::atomic<int> served{0};
        run.server.on_request([&](const testing::WireRequest&) {
            if (served++ > 0) return counted_text_reply("with the new key");
            run.runtime_keys->store("custom-wire", "sk-typed-now-555666777");  // the user types a key meanwhile
            return error_reply(401, "Invalid API key");
        });
        auto reply = run.call();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->text, "with the new key");
        ASSERT_EQ(run.server.requests().size(), 2u);
        EXPECT_EQ(run.server.requests()[1].header("authorization"), "Bearer sk-typed-now-555666777");
        EXPECT_TRUE(run.page.of("reconnecting").empty());  // retried at once
        EXPECT_TRUE(run.page.of("key_rejected").empty());
    }
}

// ---- stop ------------------------------------------------------------------------------

TEST(ModelCall, AStopDuringAStreamEndsTheCall) {
    WireRun run;
    run.server.enqueue(stalled_after({{{"role", "assistant"}, {"content", "Starting"}}}));
    auto pending = std::async(std::launch::async, [&] { return run.call(); });
    // Stop once the page has seen the start of the reply: the call is mid-stream.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (run.page.text_of("assistant_chunk").empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run.server.wait_for_stalls(1));
    run.stop->raise();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto reply = pending.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "cancelled");
    EXPECT_EQ(run.page.text_of("assistant_chunk"), "Starting");
    EXPECT_TRUE(run.page.of("reconnecting").empty());

    // A stop already raised ends the wait before a retry too.
    ClockGuard guard;
    WireRun again;
    again.server.enqueue(error_reply(503, "overloaded"));
    again.server.on_request([&](const testing::WireRequest&) {
        again.stop->raise();
        return error_reply(503, "overloaded");
    });
    auto second = again.call();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "cancelled");
}

// ---- thrown-away replies ---------------------------------------------------------------

TEST(ModelCall, LoopWatchDiscardsNudgeOnceAndTheThirdAttemptIsNotWatched) {
    ClockGuard guard;
    WireRun run;
    std::vector<json> narration = {{{"role", "assistant"}, {"content", ""}}};
    for (int i = 0; i < 5; ++i) narration.push_back({{"content", "Ok making the call now. "}});
    run.server.enqueue(stalled_after(narration));
    run.server.enqueue(stalled_after(narration));
    std::vector<json> whole;
    for (const auto& d : narration) whole.push_back(wire_chunk(d));
    whole.push_back(wire_chunk(json::object(), "stop"));
    run.server.enqueue(WireReply::events(whole));

    ::testing::internal::CaptureStderr();
    auto reply = run.call();
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->text.find("Ok making the call now."), 0u);
    ASSERT_EQ(run.server.requests().size(), 3u);

    auto nudges = [&](std::size_t request) {
        int n = 0;
        for (const auto& m : run.request_messages(request))
            if (m["role"] == "user" && m["content"] == k_narration_nudge) ++n;
        return n;
    };
    EXPECT_EQ(nudges(0), 0);
    EXPECT_EQ(nudges(1), 1);
    EXPECT_EQ(run.request_messages(1).back()["content"], k_narration_nudge);
    EXPECT_EQ(nudges(2), 1);  // the second discard adds no second nudge

    const auto discarded = run.page.of("stream_discarded");
    ASSERT_EQ(discarded.size(), 2u);
    EXPECT_EQ(discarded[0]["textUnits"], 4 * 24);  // four sentences were shown before the fifth fired
    EXPECT_TRUE(run.page.of("reconnecting").empty());
    EXPECT_EQ(guard.clock.slept(), std::chrono::milliseconds(0));
}

TEST(ModelCall, ThoughtCapDiscardsOnceCapsTheEffortAndNoticesOnlyAtTopLevel) {
    for (std::uint32_t depth : {0u, 1u}) {
        ClockGuard guard;
        WireRun run;
        run.depth = depth;
        if (depth > 0) run.owner = "task-1";
        std::vector<json> thinking = {{{"role", "assistant"}}};
        for (int i = 0; i < 6; ++i) thinking.push_back({{"reasoning_content", std::string(10'000, 'x')}});
        thinking.push_back({{"reasoning_content", "x"}});  // byte 60,001
        run.server.enqueue(stalled_after(thinking));
        std::vector<json> second;
        for (const auto& d : thinking) second.push_back(wire_chunk(d));  // the same again is not cut a second time
        second.push_back(wire_chunk({{"content", "ok"}}));
        second.push_back(wire_chunk(json::object(), "stop"));
        run.server.enqueue(WireReply::events(second));

        ::testing::internal::CaptureStderr();
        auto reply = run.call();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(reply->text, "ok");
        EXPECT_NE(err.find("[thought-cap] thinking stopped at 60001 characters"), std::string::npos);
        ASSERT_EQ(run.server.requests().size(), 2u);
        EXPECT_EQ(run.request_messages(1).back()["content"], k_thought_cap_nudge);
        EXPECT_TRUE(run.rc->effort_capped.load());
        EXPECT_EQ(run.rc->effort(), "high");  // "max" goes on at "high"

        const auto discarded = run.page.of("stream_discarded");
        ASSERT_EQ(discarded.size(), 1u);
        EXPECT_EQ(discarded[0]["reasoningUnits"], 60'000);
        EXPECT_EQ(discarded[0]["parentId"], depth == 0 ? json(nullptr) : json("task-1"));
        const auto notices = run.page.of("notice");
        if (depth == 0) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0]["text"], k_thought_cap_notice);
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
}

// ---- pictures --------------------------------------------------------------------------

TEST(ModelCall, APictureRefusalDescribesThePicturesOnceAndIsRemembered) {
    reset_model_call_tables_for_tests();
    ClockGuard guard;
    WireRun run("blind-model");
    run.server.enqueue(error_reply(400, "Image input is not supported for this model"));
    run.server.enqueue(error_reply(400, "IMAGE INPUT IS NOT SUPPORTED for this model"));
    auto picture = WireRun::user("What is this?");
    picture.images = std::vector<std::string>{"data:image/png;base64,iVBORw0KGgo="};
    auto reply = run.call({picture});
    ASSERT_FALSE(reply);
    EXPECT_NE(reply.error().message().find("IMAGE INPUT IS NOT SUPPORTED"), std::string::npos);
    EXPECT_EQ(run.described.load(), 1);
    const auto notices = run.page.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["text"], k_pictures_described_notice);
    EXPECT_EQ(run.server.requests().size(), 2u);
    EXPECT_TRUE(model_refused_pictures("custom-wire", "blind-model"));
    EXPECT_FALSE(model_refused_pictures("custom-wire", "wire-model"));

    // The next call describes up front, without a refusal or a notice.
    run.server.enqueue(counted_text_reply("a cat"));
    auto next = run.call({picture});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(run.described.load(), 2);
    EXPECT_EQ(run.page.of("notice").size(), 1u);
    EXPECT_FALSE(run.server.requests()[2].body.find("data:image") != std::string::npos);
    reset_model_call_tables_for_tests();
}

// ---- usage -----------------------------------------------------------------------------

TEST(ModelCall, ATagThatMovesToAnotherKeyRecordsItsInputAsCache) {
    reset_model_call_tables_for_tests();
    ClockGuard guard;
    WireRun first("wire-model", std::string("sk-account-one-111111"), std::string("tag-1"));
    first.server.enqueue(counted_text_reply("one", 100, 20));
    ASSERT_TRUE(first.call());
    first.server.enqueue(counted_text_reply("one again", 100, 20));
    ASSERT_TRUE(first.call());
    WireRun moved("wire-model", std::string("sk-account-two-222222"), std::string("tag-1"));
    moved.server.enqueue(counted_text_reply("two", 100, 20));
    ASSERT_TRUE(moved.call());

    ASSERT_EQ(first.recorded.size(), 2u);
    EXPECT_EQ(first.recorded[1].second, (llm::TokenUsage{100, 20, 0}));
    ASSERT_EQ(moved.recorded.size(), 1u);
    EXPECT_EQ(moved.recorded[0].second, (llm::TokenUsage{0, 20, 100}));
    // The page still sees the reply's own counts.
    EXPECT_EQ(moved.page.of("call_usage")[0]["input"], 100);

    // An own-key run records nothing, and a subagent's call reports no context meter.
    WireRun own;
    own.rc->own_key = true;
    own.owner = "task-2";
    own.server.enqueue(counted_text_reply("mine", 10, 5));
    ASSERT_TRUE(own.call());
    EXPECT_TRUE(own.recorded.empty());
    EXPECT_EQ(own.page.of("call_usage").size(), 1u);
    EXPECT_TRUE(own.page.of("context_tokens").empty());
    reset_model_call_tables_for_tests();
}

}  // namespace
}  // namespace brind::agent
