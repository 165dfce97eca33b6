#include "llm/provider_errors.hpp"

#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/closed_port.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace brind::llm {
using namespace std::chrono_literals;

namespace {

// Installs a manual clock for the length of a test.
struct ManualClockScope {
    explicit ManualClockScope(std::uint64_t wall_ms = 1'700'000'000'000ULL) : clock(wall_ms) {
        runtime::set_clock_for_tests(&clock);
    }
    ~ManualClockScope() { runtime::set_clock_for_tests(nullptr); }
    runtime::ManualClock clock;
};

http::Response head(long status, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
}

}  // namespace

TEST(ProviderErrors, FailedResponsesAreClassifiedByStatusAndBody) {
    ManualClockScope manual;
    enum Kind { plain, key_rejected, exhausted, retryable };
    struct Case {
        long status;
        std::string body;
        Kind kind;
        std::optional<std::uint64_t> wait;
    };
    const std::vector<std::pair<std::string, std::string>> wait_30 = {{"retry-after", "30"}};
    const Case cases[] = {
        {401, "{\"error\":{\"message\":\"quota exceeded\"}}", key_rejected, std::nullopt},  // no wait even with one
        {403, "", key_rejected, std::nullopt},
        {403, " \n\t", key_rejected, std::nullopt},
        {403, "Your API Key was REVOKED", key_rejected, std::nullopt},
        {403, "account Suspended", key_rejected, std::nullopt},
        {403, "this region is not served", plain, std::nullopt},  // in range, no phrase, not retryable
        {402, "anything at all", exhausted, 30},
        {429, "Rate Limit Exceeded for this model", exhausted, 30},
        {429, "slow down", retryable, 30},
        {400, "{\"error\":{\"code\":\"insufficient_quota\"}}", exhausted, 30},
        {400, "free-models-per-day reached", exhausted, 30},
        {430, "quota exceeded", plain, std::nullopt},  // outside 400-429 and not retryable
        {500, "daily limit", retryable, 30},           // phrases only count in 400-429
        {529, "overloaded", retryable, 30},
        {501, "not implemented", plain, std::nullopt},
        {404, "no such model", plain, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        const ProviderError e = classify_failed_response("Acme", head(c.status, wait_30), c.body);
        EXPECT_EQ(e.message(), provider_error_message("Acme", c.status, c.body));
        const Transient* t = e.transient();
        if (c.kind == plain) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->message, e.message());
        EXPECT_EQ(t->key_rejected, c.kind == key_rejected);
        EXPECT_EQ(t->account_exhausted, c.kind == key_rejected || c.kind == exhausted);
        EXPECT_FALSE(t->stream_cut || t->silent);
        EXPECT_EQ(t->retry_after, c.wait);
    }
}

TEST(ProviderErrors, WaitCanBeIgnoredForClientsThatDoNotReadIt) {
    const ProviderError e =
        classify_failed_response("Gemini", head(429, {{"retry-after", "30"}}), "", {}, RetryAfter::ignore);
    ASSERT_NE(e.transient(), nullptr);
    EXPECT_EQ(e.transient()->retry_after, std::nullopt);
}

TEST(ProviderErrors, RetryableStatusesAreExactlyTheListedOnes) {
    const std::vector<long> retryable = {408, 409, 425, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};
    for (long status = 100; status < 600; ++status) {
        const bool listed = std::find(retryable.begin(), retryable.end(), status) != retryable.end();
        EXPECT_EQ(is_retryable_status(status), listed) << status;
    }
}

TEST(ProviderErrors, RetryAfterReadsSecondsThenTheRateLimitReset) {
    const std::uint64_t now_s = 1'700'000'000;
    ManualClockScope manual(now_s * 1000 + 400);  // part way into the current second
    const std::string ahead_ms = std::to_string((now_s + 30) * 1000);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"seconds", {{"retry-after", "120"}}, 120},
        {"plus sign and padding", {{"retry-after", " +5 "}}, 5},
        {"largest value", {{"retry-after", "18446744073709551615"}}, UINT64_MAX},
        {"above 64 bits", {{"retry-after", "18446744073709551616"}}, std::nullopt},
        {"negative", {{"retry-after", "-5"}}, std::nullopt},
        {"lone sign", {{"retry-after", "+"}}, std::nullopt},
        {"fraction", {{"retry-after", "1.5"}}, std::nullopt},
        {"date then reset in ms", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset", ahead_ms}}, 30},
        {"not visible ascii then reset", {{"retry-after", "5\xC2\xA0"}, {"x-ratelimit-reset", ahead_ms}}, 30},
        {"retry-after wins", {{"x-ratelimit-reset", ahead_ms}, {"retry-after", "2"}}, 2},
        {"reset in seconds", {{"x-ratelimit-reset", std::to_string(now_s + 7)}}, 7},
        {"reset this second", {{"x-ratelimit-reset", std::to_string(now_s)}}, std::nullopt},
        {"reset in the past (ms)", {{"x-ratelimit-reset", std::to_string((now_s - 30) * 1000)}}, std::nullopt},
        {"neither", {{"x-other", "5"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_after_secs(head(429, c.headers)), c.expected) << c.name;
}

TEST(ProviderErrors, ResetNeedsAClockAfterTheEpoch) {
    ManualClockScope manual(0);
    EXPECT_EQ(retry_after_secs(head(429, {{"x-ratelimit-reset", "5"}})), std::nullopt);
}

TEST(ProviderErrors, MessageUnwrapsTheProvidersOwnText) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::string expected;
    };
    const Case cases[] = {
        {"error.message", 500, R"({"error":{"message":" model is overloaded "}})", "Acme returned 500: model is overloaded"},
        {"busy", 429, R"({"message":"slow down"})", "Acme is busy (429): slow down"},
        {"nested twice", 400, R"({"error":{"message":"{\"error\":{\"message\":\"inner reason\"}}"}})",
         "Acme returned 400: inner reason"},
        {"error is text: top-level message", 400, R"({"error":"x","message":"top"})", "Acme returned 400: top"},
        {"blank message keeps the body", 400, R"({"message":"  "})", R"(Acme returned 400: {"message":"  "})"},
        {"message not text", 400, R"({"message":5})", R"(Acme returned 400: {"message":5})"},
        {"not json, trimmed", 502, "  <html>bad gateway</html>\n", "Acme returned 502: <html>bad gateway</html>"},
        {"empty", 503, "", "Acme returned 503: "},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_error_message("Acme", c.status, c.body), c.expected) << c.name;
}

TEST(ProviderErrors, MessageUnwrapsAtMostFourLayers) {
    std::string body = "core";
    for (int i = 0; i < 5; ++i) body = nlohmann::json{{"message", body}}.dump();
    // Four layers off leaves one wrapper around the core text.
    EXPECT_EQ(provider_error_message("Acme", 400, body), R"(Acme returned 400: {"message":"core"})");
}

TEST(ProviderErrors, MessageKeepsSixHundredCharactersAndHidesTheKey) {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "\xC3\xA9";  // 2000 characters, 4000 bytes
    std::string expected = "Acme returned 500: ";
    for (int i = 0; i < 600; ++i) expected += "\xC3\xA9";
    EXPECT_EQ(provider_error_message("Acme", 500, body), expected);

    const std::string key = "sk-secret-123456";
    const std::string msg =
        provider_error_message("Acme", 401, R"({"error":{"message":"Incorrect API key provided: sk-secret-123456"}})", key);
    EXPECT_EQ(msg, "Acme returned 401: Incorrect API key provided: " + std::string(k_hidden_key));
    // A key straddling the 600-character cut leaves no part of it behind.
    const std::string straddling = std::string(590, 'x') + key;
    EXPECT_EQ(provider_error_message("Acme", 500, straddling, key).find("sk-secret"), std::string::npos);
}

TEST(ProviderErrors, SendFailuresSplitIntoUnsentTransientAndStopped) {
    const std::string key = "k3y-in-the-query";
    const brind::testing::ClosedPort closed;
    http::Request refused;
    refused.url = closed.base_url("/v1?key=") + key;
    auto r = http::send(refused);
    ASSERT_FALSE(r);
    const ProviderError transport = send_failure("Acme", r.error(), key);
    ASSERT_NE(transport.transient(), nullptr);
    EXPECT_EQ(*transport.transient(), Transient{.message = transport.message()});
    EXPECT_TRUE(transport.message().starts_with("Acme request failed: ")) << transport.message();
    EXPECT_EQ(transport.long_form().find(key), std::string::npos) << transport.long_form();

    http::Request unformed;
    unformed.url = "http://127.0.0.1:1/?key=" + key;
    unformed.headers = {{"authorization", "Bearer " + key + "\r\nx: y"}};
    auto u = http::send(unformed);
    ASSERT_FALSE(u);
    const ProviderError plain = send_failure("Acme", u.error(), key);
    EXPECT_EQ(plain.transient(), nullptr);
    EXPECT_EQ(plain.message(), "provider request could not be sent");
    ASSERT_NE(plain.error().cause(), nullptr);
    EXPECT_EQ(plain.long_form().find(key), std::string::npos);

    std::atomic<bool> stop{true};
    auto c = http::send(refused, http::Cancel(&stop));
    ASSERT_FALSE(c);
    const ProviderError stopped = send_failure("Acme", c.error(), key);
    EXPECT_EQ(stopped.transient(), nullptr);
    EXPECT_EQ(stopped.message(), "cancelled");
}

TEST(ProviderErrors, AddressSecretsAndKeysAreHiddenAndNothingElseChanges) {
    const std::pair<std::string_view, std::string_view> addresses[] = {
        {"error sending request for url (http://user:pass@h:8/v1/chat?key=sek&x=1&flag#top): refused",
         "error sending request for url (http://***@h:8/v1/chat?key=***&x=***&***#***): refused"},
        {"'HTTPS://a:b@host/'", "'HTTPS://***@host/'"},
        {"\"https://h/v1?token=abc\" and https://x.example/?q=1", "\"https://h/v1?token=***\" and https://x.example/?q=***"},
        {"http://h/?=v&empty=&&", "http://h/?=***&empty=&&"},
        {"See https://platform.example.com/account/api-keys.", "See https://platform.example.com/account/api-keys."},
        // A fragment's values are hidden as a query's are: sign-in replies carry tokens there.
        {"http://h/cb#access_token=tok&state=s", "http://h/cb#access_token=***&state=***"},
        {"http://h/p#a?b=c", "http://h/p#a?b=***"},  // a fragment holds no query: one pair
        // A quote in a password does not end the address before its "@".
        {R"(url (https://me:pa"ss'w)rd@h/v1?k=1) failed)", "url (https://***@h/v1?k=***) failed"},
        {R"("https://me:a"b@h/")", R"("https://***@h/")"},
        {R"({"url":"https://h/v1","mail":"me@x.example"})", R"({"url":"https://h/v1","mail":"me@x.example"})"},
        {"no scheme ://x?y=z", "no scheme ://x?y=z"},
        {"", ""},
    };
    for (const auto& [text, want] : addresses) EXPECT_EQ(hide_address_secrets(text), want) << text;

    // A short key is hidden only where it stands as a whole token, never inside a word; a
    // long one everywhere.
    const std::tuple<std::string_view, std::string_view, std::string_view> keys[] = {
        {"OpenCode returned 401: a bad request", "e", "OpenCode returned 401: a bad request"},
        {"Token abc1234 refused", "abc1234", "Token [hidden key] refused"},
        {"key=\"k1\"; k1x, xk1 and k1.", "k1", "key=\"[hidden key]\"; k1x, xk1 and [hidden key]."},
        {"abc-1 abc_1 abc", "abc", "abc-1 abc_1 [hidden key]"},
        {"sk-abcdefgh inside xsk-abcdefghx", "sk-abcdefgh", "[hidden key] inside x[hidden key]x"},
        {"nothing to hide", "", "nothing to hide"},
    };
    for (const auto& [text, key, want] : keys) EXPECT_EQ(hide_key(text, key), want) << text;
    EXPECT_EQ(hide_key("Key sk-abcdefgh refused (http://u:sk-abcdefgh@h/)", "sk-abcdefgh"),
              "Key [hidden key] refused (http://***@h/)");

    // Every text of an error goes through it, and the record stays.
    const ProviderError error =
        ProviderError(Transient{.message = "Acme request failed: http://h/?key=sk-abcdefgh", .retry_after = 3})
            .context("calling http://u:p@h/");
    const ProviderError clean = without_secrets(error, "sk-abcdefgh");
    EXPECT_EQ(clean.long_form(), "calling http://***@h/: Acme request failed: http://h/?key=***");
    ASSERT_NE(clean.transient(), nullptr);
    EXPECT_EQ(*clean.transient(), (Transient{.message = "Acme request failed: http://h/?key=***", .retry_after = 3}));
}

namespace {
Result<int> plain_step(bool ok) {
    if (!ok) return fail("disk full");
    return 1;
}
ProviderResult<int> provider_step(bool ok) {
    int v = TRY(plain_step(ok));  // an ordinary error enters as a plain provider error
    return v;
}
ProviderResult<int> busy_step() { return std::unexpected(transient_error(Transient{.message = "busy", .retry_after = 4})); }
ProviderResult<int> passes_provider_errors_on() {
    int v = TRY(busy_step());
    return v;
}
ProviderResult<void> passes_them_on_with_context() {
    TRY_CTX(passes_provider_errors_on(), "model call failed");
    return {};
}
}  // namespace

TEST(ProviderErrors, TheRecordIsFoundByTypeAndSurvivesContext) {
    const ProviderError e = transient_error(Transient{.message = "Acme is busy (429): later", .retry_after = 9});
    const ProviderError outer = e.context("model call failed");
    EXPECT_EQ(outer.message(), "model call failed");
    EXPECT_EQ(outer.long_form(), "model call failed: Acme is busy (429): later");
    ASSERT_NE(outer.transient(), nullptr);
    EXPECT_EQ(outer.transient()->retry_after, 9u);
    EXPECT_EQ(Transient::k_debug_name, "Transient");

    auto r = provider_step(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk full");
    EXPECT_EQ(r.error().transient(), nullptr);
    EXPECT_EQ(provider_step(true).value(), 1);

    // A provider error passed on by TRY keeps its record, with or without context.
    auto passed = passes_provider_errors_on();
    ASSERT_FALSE(passed);
    ASSERT_NE(passed.error().transient(), nullptr);
    EXPECT_EQ(passed.error().transient()->retry_after, 4u);
    auto with_context = passes_them_on_with_context();
    ASSERT_FALSE(with_context);
    EXPECT_EQ(with_context.error().long_form(), "model call failed: busy");
    ASSERT_NE(with_context.error().transient(), nullptr);
}

// ---- streamed bodies ----------------------------------------------------------------

namespace {
// Advances the manual clock until the pending read finishes (generous real-time bound).
template <typename T>
T advance_until_ready(runtime::ManualClock& clock, std::future<T>& pending, std::chrono::milliseconds step) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (pending.wait_for(5ms) != std::future_status::ready && std::chrono::steady_clock::now() < give_up)
        clock.advance(step);
    return pending.get();
}
}  // namespace

TEST(BodyChunkReading, PiecesComeInOrderThenTheEndOrTheFailure) {
    BodyChunks ok;
    EXPECT_TRUE(ok.push("a"));
    EXPECT_TRUE(ok.push(""));
    EXPECT_TRUE(ok.push("b"));
    ok.finish();
    EXPECT_EQ(next_body_chunk(ok).value(), "a");
    EXPECT_EQ(next_body_chunk(ok).value(), "b");
    EXPECT_EQ(next_body_chunk(ok).value(), std::nullopt);

    BodyChunks broken;
    broken.push("partial");
    broken.fail("error decoding response body");
    EXPECT_EQ(next_body_chunk(broken).value(), "partial");
    auto failed = next_body_chunk(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "error decoding response body");

    BodyChunks closed;
    closed.close();
    EXPECT_FALSE(closed.push("late")) << "the transfer is told to stop";
}

TEST(BodyChunkReading, APieceFromAnotherThreadWakesTheReader) {
    BodyChunks body;
    auto pending = std::async(std::launch::async, [&] { return next_body_chunk(body); });
    std::thread producer([&] { body.push("hello"); });
    producer.join();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get().value(), "hello");
}

TEST(BodyChunkReading, SilenceIsMeasuredAfreshForEachPieceOnTheInjectedClock) {
    ManualClockScope manual;
    BodyChunks body;
    // 599 seconds of silence, then a piece: not a time-out.
    auto first = std::async(std::launch::async, [&] { return next_body_chunk(body); });
    manual.clock.advance(599s);
    body.push("x");
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get().value(), "x");

    auto second = std::async(std::launch::async, [&] { return next_body_chunk(body); });
    auto timed_out = advance_until_ready(manual.clock, second, 61s);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message(), "no data for 600 seconds");
}

TEST(BodyChunkReading, AStopWakesTheReaderAndWinsOverQueuedPieces) {
    BodyChunks body;
    runtime::CancelFlag stop;
    auto pending = std::async(std::launch::async, [&] { return next_body_chunk(body, &stop); });
    stop.raise();
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");

    body.push("queued");
    EXPECT_FALSE(next_body_chunk(body, &stop));
}

}  // namespace brind::llm
