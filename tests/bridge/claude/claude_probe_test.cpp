// The Claude Code probe: its sign-in rules, model entries and usage windows as tables, and
// the whole probe against a stand-in program that answers its control requests as a scenario
// says (answers, errors, silence, an early exit, a grandchild that keeps the pipe open).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/claude/claude_probe.hpp"
#include "bridge/base/protocol_driver.hpp"
#include "fixtures/error_of.hpp"
#include "fixtures/files.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/text.hpp"

namespace brind::bridge::claude_probe_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(ClaudeSignIn, RulesInOrder) {
    const struct {
        const char* account;
        bool custom;
        const char* status;
        std::optional<std::string> label;
    } cases[] = {
        {R"({"apiProvider":"bedrock","email":"a@b"})", true, "authenticated", "Custom API endpoint"},
        {"null", true, "authenticated", "Custom API endpoint"},
        {R"({"apiProvider":"bedrock","email":"a@b"})", false, "authenticated", "Amazon Bedrock"},
        {R"({"apiProvider":"vertex"})", false, "authenticated", "vertex"},
        {R"({"apiProvider":" foundry "})", false, "authenticated", " foundry "},
        {R"({"apiProvider":"  ","apiKeySource":"ANTHROPIC_API_KEY"})", false, "authenticated", "Claude API key"},
        {R"({"apiProvider":"firstParty","apiKeySource":"none","tokenSource":"apiKey"})", false, "authenticated",
         "Claude API key"},
        {R"({"subscriptionType":"Claude Pro"})", false, "authenticated", "Claude Pro"},
        {R"({"subscriptionType":"CLAUDEmax"})", false, "authenticated", "CLAUDEmax"},
        {R"({"subscriptionType":"pro"})", false, "authenticated", "Claude pro"},
        {R"({"subscriptionType":"claud"})", false, "authenticated", "Claude claud"},
        {R"({"email":"a@b","tokenSource":"none"})", false, "authenticated", std::nullopt},
        {R"({"tokenSource":"oauth"})", false, "authenticated", std::nullopt},
        {R"({"apiProvider":"firstParty","apiKeySource":"none","tokenSource":"none"})", false, "unauthenticated",
         std::nullopt},
        {"{}", false, "unauthenticated", std::nullopt},
        {R"({"email":""})", false, "unknown", std::nullopt},
        {R"({"apiProvider":7,"subscriptionType":true})", false, "unknown", std::nullopt},
        {"null", false, "unknown", std::nullopt},
        {R"("signed in")", false, "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        const ProviderAuth auth = claude_sign_in(json::parse(c.account), c.custom);
        EXPECT_EQ(auth.status, c.status) << c.account;
        EXPECT_EQ(auth.label, c.label) << c.account;
    }
}

TEST(ClaudeProbeModels, EntriesToModels) {
    const json entries = json::parse(R"([
        7,
        {"displayName":"No value"},
        {"value":"opus","supportedEffortLevels":["low","high",3]},
        {"value":"opus","supportedEffortLevels":["low"],"supportsEffort":false,"displayName":"Opus",
         "description":"Most able","supportsFastMode":true},
        {"value":"haiku","supportedEffortLevels":"low","supportsEffort":true,"supportsFastMode":"yes"},
        {"value":5}
    ])");
    std::vector<BridgeModel> models;
    std::size_t cursor = 0;
    while (auto m = parse_claude_model(entries.get_ref<const json::array_t&>(), cursor)) models.push_back(*m);
    EXPECT_EQ(cursor, entries.size());
    ASSERT_EQ(models.size(), 3u);
    EXPECT_EQ(models[0], (BridgeModel{"opus", "opus", "", {"low", "high", "ultrathink"}, false}));
    EXPECT_EQ(models[1], (BridgeModel{"opus", "Opus", "Most able", {}, true}));
    EXPECT_EQ(models[2], (BridgeModel{"haiku", "haiku", "", {}, false}));
    EXPECT_EQ(bridge_model_json(models[0]).dump(),
              R"({"value":"opus","label":"opus","description":"","efforts":["low","high","ultrathink"],"fast":false})");
}

TEST(ClaudeProbeUsage, WindowsFromTheAnswer) {
    const std::int64_t now = 1'760'000'000'123;
    const auto windows = [&](const char* usage) {
        return json::parse(usage_limits_json(claude_usage_limits(json::parse(usage), now)).dump());
    };
    const json full = windows(R"({"rate_limits_available":true,"rate_limits":{
        "five_hour":{"utilization":150,"resets_at":"2025-10-09T10:00:00+02:00"},
        "seven_day":{"utilization":-5,"resets_at":"next week"},
        "model_scoped":[{"display_name":"Opus 4.x","utilization":12.5},{"display_name":"Sonnet ü","utilization":1},
                        {"display_name":"no use"},{"utilization":3}],
        "extra_usage":{"is_enabled":true,"utilization":40,"monthly_spend":99}}})");
    EXPECT_EQ(full["checkedAt"], format_iso_utc_ms(now));
    EXPECT_EQ(full["windows"], json::parse(R"([
        {"id":"five_hour","kind":"session","label":"Session","usedPercent":100.0,"resetsAt":"2025-10-09T08:00:00.000Z",
         "windowDurationMins":300},
        {"id":"seven_day","kind":"weekly","label":"Weekly","usedPercent":0.0,"windowDurationMins":10080},
        {"id":"seven_day_opus_4_x","kind":"weekly","label":"Weekly · Opus 4.x","usedPercent":12.5,
         "windowDurationMins":10080},
        {"id":"seven_day_sonnet__","kind":"weekly","label":"Weekly · Sonnet ü","usedPercent":1.0,
         "windowDurationMins":10080},
        {"id":"monthly_spend","kind":"monthly","label":"Monthly spend","usedPercent":40.0}])"));
    EXPECT_FALSE(full.contains("zeroSpendCap"));

    const json capped = windows(R"({"rate_limits_available":true,"rate_limits":{
        "five_hour":{"resets_at":"2025-10-09T10:00:00Z"},
        "extra_usage":{"is_enabled":true,"monthly_limit":0,"utilization":40}}})");
    EXPECT_EQ(capped["windows"], json::array());
    EXPECT_EQ(capped["zeroSpendCap"], true);
    EXPECT_EQ(windows(R"({"rate_limits_available":true,"rate_limits":{"extra_usage":{"utilization":40}}})")["windows"],
              json::array());

    const json unsupported = windows(R"({"rate_limits_available":"yes","rate_limits":{"five_hour":{"utilization":1}}})");
    EXPECT_EQ(unsupported["unavailable"], json::parse(R"({"reason":"unsupported"})"));
    EXPECT_EQ(unsupported["windows"], json::array());
    const json failed = json::parse(R"({"reason":"probeFailed","message":"Could not read limits."})");
    EXPECT_EQ(windows(R"({"rate_limits_available":true,"rate_limits":[]})")["unavailable"], failed);
    EXPECT_EQ(json::parse(usage_limits_json(claude_usage_limits(std::nullopt, now)).dump())["unavailable"], failed);
    EXPECT_EQ(claude_model_window_id("A\xe2\x82\xac-9z"), "seven_day_a__9z");
}

// The probe against the stand-in: each case a scenario, the probe's waits kept short where
// the case runs into them.
class ClaudeProbeStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", dir_.path().c_str());
        env_.set("ANTHROPIC_BASE_URL", nullptr);
        env_.set("CLAUDE_CONFIG_DIR", nullptr);
    }
    ProbeRequest request(json scenario) {
        scenario["log"] = log_path().string();
        const fs::path file = dir_.path() / ("scenario" + std::to_string(++count_) + ".json");
        testing::put_file(file, scenario.dump());
        fs::remove(log_path());
        ProbeRequest r;
        r.program = "/usr/bin/python3";  // Debian's, not a version manager's shim
        r.leading_args = {std::string(BRIND_TEST_PROGRAMS) + "/stand_in_claude_probe.py", file.string()};
        r.cwd = dir_.path().string();
        r.agent_args = {"--never-passed"};
        return r;
    }
    fs::path log_path() const { return dir_.path() / "seen.jsonl"; }
    std::vector<json> seen() const {
        std::vector<json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> written() const {
        std::vector<json> out;
        for (const auto& s : seen())
            if (s.contains("stdin")) out.push_back(s["stdin"]);
        return out;
    }

    testing::TempDir dir_;
    testing::ScopedEnv env_;
    int count_ = 0;
};

const char* k_init_answer = R"({"models":[{"value":"default","displayName":"Default"}],
    "account":{"email":"u@example.org","subscriptionType":"max"}})";

TEST_F(ClaudeProbeStandIn, ReportWithUsageAndWhatItWrote) {
    bridge_id_counter().reset_for_tests();
    ProbeRequest r = request({{"answers",
                               {{"initialize", {{"other_id_first", json::parse(k_init_answer)}}},
                                {"get_usage", {{"response", {{"rate_limits_available", false}}}}}}},
                              {"banner", {"not json", R"({"type":"system","subtype":"init"})"}},
                              {"log_env", {"ANTHROPIC_API_KEY"}}});
    r.env = {{"ANTHROPIC_API_KEY", "sk-dummy-key-1"}, {"ANTHROPIC_API_KEY", "sk-dummy-key-2"}};
    r.include_usage = true;
    auto report = probe_claude(r);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->models.size(), 1u);
    EXPECT_EQ(report->models[0].label, "Default");
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->auth_label, "Claude max");
    EXPECT_EQ(report->email, "u@example.org");
    ASSERT_TRUE(report->usage_limits);
    EXPECT_EQ(report->usage_limits->unavailable->reason, "unsupported");
    EXPECT_FALSE(report->can_sign_out);
    EXPECT_TRUE(report->sign_in_methods.empty());

    const auto log = seen();
    ASSERT_GE(log.size(), 3u);
    // Six arguments and nothing else: no instance arguments, and the key only in the environment.
    EXPECT_EQ(log[0]["argv"], json::parse(R"(["-p","--input-format","stream-json","--output-format","stream-json",
                                              "--verbose"])"));
    EXPECT_EQ(log[1]["cwd"], dir_.path().string());
    EXPECT_EQ(log[2]["env"]["ANTHROPIC_API_KEY"], "sk-dummy-key-2");
    EXPECT_EQ(written(), json::parse(R"([
        {"request":{"subtype":"initialize"},"request_id":"bm-1","type":"control_request"},
        {"request":{"skip_behaviors":true,"subtype":"get_usage"},"request_id":"bm-2","type":"control_request"}])")
                             .get<std::vector<json>>());
}

struct NoReportCase {
    const char* name;
    const char* answers;
    std::string message;
};

// Python starts slowly on a loaded machine: the waits stay roomy but for the silent case.
TEST_F(ClaudeProbeStandIn, ErrorAnswersToInitialize) {
    const NoReportCase cases[] = {
        {"error answer", R"({"initialize":{"error":"Unknown option --verbose"}})",
         "The coding agent could not start: Unknown option --verbose"},
        {"error object", R"({"initialize":{"error":{"message":"no auth"}}})", "The coding agent could not start: no auth"},
        {"error without text", R"({"initialize":{"error":5}})",
         "The coding agent could not start: it answered with an error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRequest r = request({{"answers", json::parse(c.answers)}});
        r.include_usage = true;
        auto report = probe_claude(r, {k_claude_initialize_wait, std::chrono::milliseconds(500)});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), c.message);
        EXPECT_EQ(written().size(), 1u) << "get_usage after an error answer";
    }
}

TEST_F(ClaudeProbeStandIn, InitializeWithoutModels) {
    const NoReportCase cases[] = {
        {"no models", R"({"initialize":{"response":{"account":{}}}})", std::string(k_claude_no_answer)},
        {"empty object", R"({"initialize":{"response":{}}})", std::string(k_claude_no_answer)},
        {"not an object", R"({"initialize":{"response":[]}})", std::string(k_claude_no_answer)},
        {"silent", "{}", std::string(k_claude_no_answer)},
        {"exits first", R"({"initialize":{"exit":3}})", std::string(k_claude_no_answer)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRequest r = request({{"answers", json::parse(c.answers)}});
        const bool silent = std::string_view(c.name) == "silent";
        auto report = probe_claude(r, {silent ? std::chrono::milliseconds(1500) : k_claude_initialize_wait, {}});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().message(), c.message);
    }
}

TEST_F(ClaudeProbeStandIn, UsageNotAskedOrNotRead) {
    const ClaudeProbeWaits short_waits{std::chrono::milliseconds(20'000), std::chrono::milliseconds(1000)};
    ProbeRequest r = request({{"answers", {{"initialize", {{"response", json::parse(R"({"models":[],"account":{}})")}}}}}});
    auto report = probe_claude(r, short_waits);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->auth_status, "unauthenticated");
    EXPECT_FALSE(report->auth_label);
    EXPECT_FALSE(report->usage_limits);
    EXPECT_EQ(written().size(), 1u);

    for (const json& usage_step : {json{{"error", "nope"}}, json{{"silent", true}}, json{{"response", nullptr}}}) {
        r = request({{"answers", {{"initialize", {{"response", json::parse(k_init_answer)}}}, {"get_usage", usage_step}}}});
        r.include_usage = true;
        r.env = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9"}};
        report = probe_claude(r, short_waits);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->auth_label, "Custom API endpoint");
        ASSERT_TRUE(report->usage_limits);
        EXPECT_EQ(report->usage_limits->unavailable->reason, "probeFailed") << usage_step;
        EXPECT_EQ(report->usage_limits->unavailable->message, "Could not read limits.");
    }
}

// A grandchild in a session of its own keeps the output pipe open after the child's group is
// killed: the probe still comes back, and its detached reader goes when the pipe ends.
TEST_F(ClaudeProbeStandIn, ReturnsWhileAGrandchildHoldsThePipe) {
    ProbeRequest r = request(json::parse(R"({"grandchild":true,"answers":{"initialize":{"response":{"models":[]}}}})"));
    auto report = probe_claude(r);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->auth_status, "unknown");
    // The grandchild is the test's to end: it is in no group the probe knows.
    bool ended = false;
    for (const auto& s : seen())
        if (s.contains("grandchild")) ended = ::kill(s["grandchild"].get<pid_t>(), SIGKILL) == 0;
    EXPECT_TRUE(ended) << testing::file_text(log_path());
    EXPECT_TRUE(ended);
}

TEST_F(ClaudeProbeStandIn, ProgramThatCannotStart) {
    ProbeRequest r;
    r.program = (dir_.path() / "no-such-program").string();
    r.cwd = dir_.path().string();
    auto report = probe_claude(r);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "start the coding agent");
    EXPECT_NE(report.error().cause(), nullptr);
}

}  // namespace
}  // namespace brind::bridge::claude_probe_tests
