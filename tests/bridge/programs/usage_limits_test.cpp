#include "bridge/programs/usage_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "bridge/programs/sign_in_methods.hpp"
#include "platform/json.hpp"

namespace brind::bridge {
namespace bj = brind::json;
namespace {

TEST(UsageTimes, FormatsUtcWithMilliseconds) {
    const std::pair<std::int64_t, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'738'314'307'042, "2025-01-31T09:05:07.042Z"},
        {-62'135'596'800'000, "0001-01-01T00:00:00.000Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(format_iso_utc_ms(ms), text) << ms;
        EXPECT_EQ(parse_iso_timestamp_ms(text), ms) << text;
    }
}

TEST(UsageTimes, ParsesTheIsoForms) {
    constexpr std::int64_t noon = 1'709'294'400'000, plus_two = 1'709'287'200'000;
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"2024-03-01T12:00:00Z", noon},
        {"2024-03-01 12:00:00", noon},
        {" 2024-03-01T12:00:00.000Z\n", noon},
        {"2024-03-01T12:00:00z", noon},
        {"2024-03-01T12:00:00+02:00", plus_two},
        {"2024-03-01T12:00:00+0200", plus_two},
        {"2024-03-01T12:00:00+02", plus_two},
        {"2024-03-01T12:00:00-02:00", plus_two + 4 * 3'600'000},
        {"2024-03-01T12:00:00.5Z", noon + 500},
        {"2024-03-01T12:00:00.123456Z", noon + 123},
        {"2024-03-01T12:00:00.Z", noon},
        {"2024-03-01T12:00:00.25+02:00", plus_two + 250},
        {"2024-03-01", std::nullopt},
        {"2024-03-01T12:00:00+020", std::nullopt},
        {"2024-03-01T12:00:00X", std::nullopt},
        {"2024-03-01T12:00:00ZZ", std::nullopt},
        {"2024-0a-01T12:00:00Z", std::nullopt},
        {"2024-03-01T12:00:\xC3\xA9Z", std::nullopt},
        {"2024-02-30T12:00:00Z", noon},  // out-of-range days simply add up: 30 February is 1 March
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso_timestamp_ms(text), want) << text;
}

TEST(UsageRecords, KeysPresenceAndOrder) {
    UsageLimits limits;
    limits.checked_at = format_iso_utc_ms(0);
    limits.windows.push_back(usage_window("primary", "session", "5 hours", 130, 300, std::nullopt));
    limits.windows.push_back(usage_window("weekly", "week", "Week", -5, std::nullopt, "2025-01-31T09:05:07.042Z"));
    limits.windows.push_back(usage_window("odd", "x", "X", std::nan(""), std::nullopt, std::nullopt));
    EXPECT_EQ(bj::to_compact(usage_limits_json(limits)),
              R"({"checkedAt":"1970-01-01T00:00:00.000Z","windows":[)"
              R"({"id":"primary","kind":"session","label":"5 hours","usedPercent":100.0,"windowDurationMins":300},)"
              R"({"id":"weekly","kind":"week","label":"Week","usedPercent":0.0,"resetsAt":"2025-01-31T09:05:07.042Z"},)"
              R"({"id":"odd","kind":"x","label":"X","usedPercent":null}]})");

    limits.windows.clear();
    limits.reset_credits = ResetCredits{2, std::nullopt};
    limits.zero_spend_cap = true;
    limits.unavailable = UsageUnavailable{"unsupported", "No plan."};
    EXPECT_EQ(bj::to_compact(usage_limits_json(limits)),
              R"({"checkedAt":"1970-01-01T00:00:00.000Z","windows":[],"resetCredits":{"availableCount":2},)"
              R"("zeroSpendCap":true,"unavailable":{"reason":"unsupported","message":"No plan."}})");

    EXPECT_EQ(bj::to_compact(usage_limits_json(usage_limits_probe_failed(1000, std::nullopt))),
              R"({"checkedAt":"1970-01-01T00:00:01.000Z","windows":[],"unavailable":{"reason":"probeFailed"}})");
    EXPECT_EQ(bj::to_compact(usage_limits_json(usage_limits_probe_failed(0, "Codex could not read usage."))),
              R"({"checkedAt":"1970-01-01T00:00:00.000Z","windows":[],)"
              R"("unavailable":{"reason":"probeFailed","message":"Codex could not read usage."}})");
}

TEST(UsageRecords, StatusAlwaysCarriesEveryKey) {
    ProviderStatus status;
    status.instance.id = status.instance.driver = "codex";
    status.instance.environment = {{"K", "\u2022\u2022\u2022\u2022\u2022\u2022", true}};
    status.name = "Codex";
    status.status = "ready";
    status.sign_in = sign_in_methods("codex");
    status.device = "box";
    status.checked_at = 7;
    const auto out = provider_status_json(status);
    std::vector<std::string> keys;
    for (const auto& [key, value] : out.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"instance", "name", "installed", "version", "program", "status", "auth",
                                              "email", "message", "models", "latest", "updateCommand", "signIn",
                                              "canSignOut", "device", "checkedAt", "usageLimits"}));
    EXPECT_TRUE(out["version"].is_null());
    EXPECT_TRUE(out["usageLimits"].is_null());
    EXPECT_EQ(bj::to_compact(out["auth"]), R"({"status":"unknown","label":null})");
    EXPECT_EQ(bj::to_compact(out["signIn"][1]),
              R"({"id":"device-code","name":"Device code","description":"Sign in on another device with a one-time code.","kind":"terminal"})");
    EXPECT_EQ(out["instance"]["environment"][0]["value"], "\u2022\u2022\u2022\u2022\u2022\u2022");
}

TEST(UsageRecords, CodexNextCreditExpiryIsTheEarliestUsable) {
    auto earliest = [](const char* credits) { return codex_next_credit_expiry(nlohmann::json::parse(credits)); };
    EXPECT_EQ(earliest(R"([{"status":"available","expiresAt":1900000000},
                           {"status":"available","expiresAt":"2024-03-01T12:00:00Z"}])"),
              1'709'294'400'000);
    EXPECT_EQ(earliest(R"([{"status":"available","expiresAt":1900000000},
                           {"status":"used","expiresAt":1},
                           {"status":"available","expiresAt":0},
                           {"status":"available","expiresAt":-5},
                           {"status":"available","expiresAt":1.5},
                           {"status":"available","expiresAt":"soon"},
                           {"status":"available","expiresAt":18446744073709551615},
                           "available", 3])"),
              1'900'000'000'000);
    EXPECT_EQ(earliest(R"([{"status":"expired","expiresAt":1}])"), std::nullopt);
    EXPECT_EQ(earliest(R"([])"), std::nullopt);
    EXPECT_EQ(earliest(R"({"status":"available","expiresAt":1})"), std::nullopt);
}

TEST(SignInMethods, BuiltInsThenReportedWithoutRepeats) {
    auto method = [](std::string id, std::string kind, std::vector<std::string> args) {
        return SignInMethod{std::move(id), "N", "D", std::move(kind), std::move(args)};
    };
    auto ids = [](const std::vector<SignInMethod>& methods) {
        std::vector<std::string> out;
        for (const auto& m : methods) out.push_back(m.id);
        return out;
    };
    const std::vector<SignInMethod> reported = {method("chatgpt", "agent", {}), method("again", "terminal", {"login"}),
                                                method("other", "agent", {"login"}), method("key", "terminal", {"key"})};
    EXPECT_EQ(ids(agent_sign_in_methods("codex", {})), (std::vector<std::string>{"chatgpt", "device-code"}));
    EXPECT_EQ(ids(agent_sign_in_methods("codex", reported)),
              (std::vector<std::string>{"chatgpt", "device-code", "other", "key"}));
    EXPECT_EQ(ids(agent_sign_in_methods("deepseek", reported)), std::vector<std::string>{"deepseek-key"});
    EXPECT_TRUE(agent_sign_in_methods("claude", reported).empty());
    EXPECT_EQ(ids(agent_sign_in_methods("copilot", reported)),
              (std::vector<std::string>{"chatgpt", "again", "other", "key"}));
    EXPECT_EQ(sign_in_methods("codex")[1].args, (std::vector<std::string>{"login", "--device-auth"}));
    for (const char* own : {"pi", "acp", "kilo", "cline", "claude", "gemini", "opencode", "antigravity", "commandcode"})
        EXPECT_TRUE(signs_in_own_terminal(own)) << own;
    for (const char* other : {"codex", "grok", "minimax", "deepseek", "copilot", "brindlemarsh", "Claude"})
        EXPECT_FALSE(signs_in_own_terminal(other)) << other;
}

}  // namespace
}  // namespace brind::bridge
