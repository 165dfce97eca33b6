// test_connection against loopback servers speaking the chat-completions wire format, with
// the manual clock; and the secrecy of every key the settings commands take. These suites
// read the credential store, so they run only through scripts/test_keyring.
#include "settings_harness.hpp"
#include "fixtures/keyring_mode.hpp"

#include "settings/key_commands.hpp"
#include "platform/clock.hpp"
#include "state/custom_providers.hpp"

#include "fixtures/wire_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>

using namespace brind;
using namespace std::chrono_literals;
using brind::testing::SettingsHarness;
using brind::testing::WireReply;
using brind::testing::WireServer;
using nlohmann::json;

namespace {


WireReply answer(const std::string& text) {
    return WireReply::events({{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}},
                              {{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}},
                               {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}}});
}

struct ClockGuard {
    runtime::ManualClock clock{1'700'000'000'000ULL};  // 0 ms into the second: no jitter
    ClockGuard() { runtime::set_clock_for_tests(&clock); }
    ~ClockGuard() { runtime::set_clock_for_tests(nullptr); }
};

// Settings that choose a custom provider served by `server`.
struct CustomSetup {
    WireServer server;
    ClockGuard clock;
    std::unique_ptr<SettingsHarness> h;
    std::vector<std::string> usage;  // "model input output" per recorded call

    CustomSetup() {
        state::Settings s = state::normalize_settings(state::fresh_settings());
        s.provider = "custom-wire";
        s.model = "wire-model";
        h = std::make_unique<SettingsHarness>(s);
        EXPECT_TRUE(state::save_custom_providers(h->data_dir(), {{"custom-wire", "Wire", server.base_url("/v1/"), {}}}));
        h->services().record_call_usage = [this](std::string_view model, std::uint64_t in, std::uint64_t out,
                                                 std::uint64_t) -> Result<void> {
            usage.push_back(std::string(model) + " " + std::to_string(in) + " " + std::to_string(out));
            return {};
        };
    }
    shell::ReplyOutcome test(json args = json::object()) { return h->call("test_connection", std::move(args)); }
};

}  // namespace

TEST(KeyringConnectionTest, AnswersTheTrimmedReplyOfTheCustomProvider) {
    REQUIRE_KEYRING();
    CustomSetup c;
    c.server.enqueue(answer("  Ready.\n"));
    auto r = c.test();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, "Ready.");
    auto requests = c.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/chat/completions");
    const json body = requests[0].json();
    EXPECT_EQ(body["model"], "wire-model");
    EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"Reply with the single word: ready"}])"));
    EXPECT_TRUE(c.usage.empty()) << "a provider without a runtime key records no usage";

    // A model argument wins, even an empty one; a long reply is cut at 200 characters,
    // keeping a multi-byte character whole.
    c.server.enqueue(answer(std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b')));
    auto cut = c.test({{"model", "other"}});
    ASSERT_TRUE(cut.ok) << cut.value;
    EXPECT_EQ(cut.value, std::string(199, 'a') + "\xc3\xa9");
    EXPECT_EQ(c.server.requests().back().json()["model"], "other");
}

TEST(KeyringConnectionTest, WaitsAsTheProviderAsksAndStopsAfterThreeTries) {
    REQUIRE_KEYRING();
    CustomSetup c;
    c.server.enqueue(WireReply::json(429, {{"error", {{"message", "slow down"}}}}, {{"Retry-After", "120"}}));
    c.server.enqueue(answer("ready"));
    auto r = c.test();
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(c.clock.clock.slept(), 30s);
    EXPECT_EQ(c.server.requests().size(), 2u);

    for (int i = 1; i <= 3; ++i) c.server.enqueue(WireReply::json(503, {{"error", {{"message", "down " + std::to_string(i)}}}}));
    auto failed = c.test();
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("down 3"), std::string::npos) << failed.value;
    EXPECT_EQ(c.server.requests().size(), 5u) << "exactly three requests";
    // 800 ms, then 1,600 ms plus the jitter of the clock's 800 ms into its second (800 % 250).
    EXPECT_EQ(c.clock.clock.slept(), 30s + 800ms + 1650ms);

    // A failure that is not worth another try ends at once.
    c.server.enqueue(WireReply::json(400, {{"error", {{"message", "bad model"}}}}));
    EXPECT_FALSE(c.test().ok);
    EXPECT_EQ(c.server.requests().size(), 6u);
}

TEST(KeyringConnectionTest, AnAddressSavedBeforeItWasCheckedFailsAtOnceNamingTheSetting) {
    REQUIRE_KEYRING();
    CustomSetup c;
    // Written past the save command, which would refuse it.
    ASSERT_TRUE(state::save_custom_providers(c.h->data_dir(), {{"custom-wire", "Wire", "http://[bad", {}}}));
    auto r = c.test();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.value.get<std::string>().find("\"http://[bad\", is not an http or https address"), std::string::npos)
        << r.value;
    EXPECT_EQ(c.clock.clock.slept(), 0ms) << "a request that cannot be formed is not tried again";
    EXPECT_TRUE(c.server.requests().empty());
}

TEST(KeyringConnectionTest, RuntimeKeysAreUsedMaskedAndCounted) {
    REQUIRE_KEYRING();
    CustomSetup c;
    const std::string key = "sk-runtime-0123456789";
    c.h->runtime_keys().store("custom-wire", key);
    c.server.on_request([&](const brind::testing::WireRequest&) {
        return WireReply::json(401, {{"error", {{"message", "key " + key + " is not valid"}}}});
    });
    auto refused = c.test();
    EXPECT_FALSE(refused.ok);
    const std::string text = refused.value.get<std::string>();
    EXPECT_EQ(text.find(key), std::string::npos) << text;
    EXPECT_NE(text.find("[hidden key]"), std::string::npos) << text;
    EXPECT_EQ(c.server.requests().back().header("authorization"), "Bearer " + key);

    c.server.on_request([](const brind::testing::WireRequest&) { return answer("ready"); });
    ASSERT_TRUE(c.test().ok);
    EXPECT_EQ(c.usage, std::vector<std::string>{"wire-model 7 2"});
}

TEST(KeyringConnectionTest, AKeyOnlyInTheEnvironmentIsUsed) {
    REQUIRE_KEYRING();
    WireServer server;
    ClockGuard clock;
    state::Settings s = state::normalize_settings(state::fresh_settings());
    s.provider = "deepseek";
    s.model = "deepseek-v4-pro";
    s.base_url = server.base_url("/v1");  // the live record, as a developer setup may hold it
    SettingsHarness h(s);
    h.env().set("DEEPSEEK_API_KEY", " sk-env-0123456789 ");
    server.enqueue(answer("ready"));
    auto r = h.call("test_connection");
    ASSERT_TRUE(r.ok) << r.value;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-env-0123456789");
}

TEST(KeyringSecrets, NoKeyReachesThePageTheFilesOrTheLog) {
    REQUIRE_KEYRING();
    CustomSetup c;
    const std::vector<std::string> keys = {"sk-custom-secret-111", "sk-alias-secret-222", "sk-backup-secret-333",
                                           "sk-runtime-secret-444"};
    std::vector<std::string> seen;  // every answer and error text
    ::testing::internal::CaptureStderr();
    auto keep = [&](const shell::ReplyOutcome& r) { seen.push_back(r.value.dump()); };
    keep(c.h->call("save_custom_provider",
                   {{"provider", {{"id", "custom-wire"}, {"name", "Wire"}, {"baseUrl", c.server.base_url("/v1")}}},
                    {"key", keys[0]}}));
    keep(c.h->call("custom_providers"));
    keep(c.h->call("set_alias_routes",
                   {{"routes", {{{"aliasId", "gpt-6-luna"}, {"provider", "openrouter"}, {"model", "m"}, {"key", keys[1]}}}}}));
    keep(c.h->call("set_backup_route", {{"provider", "openrouter"}, {"model", "m"}, {"key", keys[2]}, {"primaryFull", true}}));
    // The command's body (its answer is null): the key goes to the run-only key store.
    settings::set_runtime_key(c.h->runtime_keys(), "custom-wire", keys[3]);
    keep(c.h->call("get_settings"));
    c.server.on_request([&](const brind::testing::WireRequest& req) {
        return WireReply::json(401, {{"error", {{"message", "refused " + req.header("authorization").value_or("")}}}});
    });
    auto failed = c.test();
    EXPECT_FALSE(failed.ok);
    keep(failed);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::string files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(c.h->data_dir()))
        if (e.is_regular_file()) files += brind::testing::read_text(e.path());
    for (const auto& key : keys) {
        for (const auto& text : seen) EXPECT_EQ(text.find(key), std::string::npos) << text;
        EXPECT_EQ(files.find(key), std::string::npos) << key;
        EXPECT_EQ(log.find(key), std::string::npos) << key;
    }
    settings::set_runtime_key(c.h->runtime_keys(), "custom-wire", std::nullopt);
}
