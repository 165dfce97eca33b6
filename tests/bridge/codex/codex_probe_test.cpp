// The Codex probe and what it is made of: the usage limits of a rate-limit report, the account
// labels, the version, the model order and paging, the response reader against a real child,
// and the whole probe against a stand-in app server that answers as a scenario says.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/codex/codex_probe.hpp"
#include "bridge/programs/registry.hpp"
#include "bridge/session/session_records.hpp"
#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace brind::bridge::codex_probe_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::int64_t k_codex_now = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

TEST(CodexUsageLimits, EdgeCases) {
    struct Case {
        const char* name;
        const char* value;  // nullptr: no rate-limit data
        const char* limits;  // usage_limits_json of the result
    };
    const Case cases[] = {
        {"no value", nullptr,
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"unavailable":{"reason":"probeFailed","message":"Codex could not read usage."}})"},
        {"null", "null", R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"unavailable":{"reason":"unsupported"}})"},
        {"no rate limits", R"({"rateLimits":7})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"unavailable":{"reason":"unsupported"}})"},
        {"clamped, reset zero", R"({"rateLimits":{"primary":{"usedPercent":120,"resetsAt":0}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"primary","kind":"session","label":"Session","usedPercent":100.0,"windowDurationMins":300}]})"},
        {"free plan", R"({"rateLimits":{"planType":"free","primary":{"usedPercent":10}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"primary","kind":"monthly","label":"Monthly","usedPercent":10.0,"windowDurationMins":43200}]})"},
        {"lengths", R"({"rateLimits":{"primary":{"usedPercent":1,"windowDurationMins":10080},"secondary":{"usedPercent":2.5,"windowDurationMins":43199,"resetsAt":1767225660}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"primary","kind":"weekly","label":"Weekly","usedPercent":1.0,"windowDurationMins":10080},{"id":"secondary","kind":"weekly","label":"Weekly","usedPercent":2.5,"resetsAt":"2026-01-01T00:01:00.000Z","windowDurationMins":43199}]})"},
        {"month and defaults", R"({"rateLimits":{"primary":{"usedPercent":-3,"windowDurationMins":43200,"resetsAt":"soon"},"secondary":{"usedPercent":50,"windowDurationMins":-1,"resetsAt":1.5}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"primary","kind":"monthly","label":"Monthly","usedPercent":0.0,"windowDurationMins":43200},{"id":"secondary","kind":"weekly","label":"Weekly","usedPercent":50.0,"windowDurationMins":10080}]})"},
        {"individual", R"({"rateLimits":{"primary":{"usedPercent":"9"},"individualLimit":{"remainingPercent":25}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"individual","kind":"monthly","label":"Monthly credit limit","usedPercent":75.0}]})"},
        {"the codex limit wins", R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":5}}},"rateLimits":{"secondary":{"usedPercent":9}}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[{"id":"primary","kind":"session","label":"Session","usedPercent":5.0,"windowDurationMins":300}]})"},
        {"credits by seconds", R"({"rateLimits":{},"rateLimitResetCredits":{"availableCount":2,"credits":[{"status":"used","expiresAt":1},{"status":"available","expiresAt":1767312000}]}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"resetCredits":{"availableCount":2,"nextExpiresAt":"2026-01-02T00:00:00.000Z"}})"},
        {"credits by text, earliest", R"({"rateLimits":{},"rateLimitResetCredits":{"availableCount":1,"credits":[{"status":"available","expiresAt":"2026-03-01T00:00:00Z"},{"status":"available","expiresAt":"2026-02-01T12:00:00.250Z"},{"status":"available","expiresAt":0},{"status":"Available","expiresAt":1}]}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"resetCredits":{"availableCount":1,"nextExpiresAt":"2026-02-01T12:00:00.250Z"}})"},
        {"credits unreadable", R"({"rateLimits":{},"rateLimitResetCredits":{"availableCount":0,"credits":"none"}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[],"resetCredits":{"availableCount":0}})"},
        {"count not a count", R"({"rateLimits":{},"rateLimitResetCredits":{"availableCount":-1}})",
         R"({"checkedAt":"2026-01-01T00:00:00.000Z","windows":[]})"},
    };
    for (const Case& c : cases) {
        const std::optional<json> value = c.value ? std::optional<json>(json::parse(c.value)) : std::nullopt;
        EXPECT_EQ(json(usage_limits_json(codex_usage_limits(value, k_codex_now))), json::parse(c.limits)) << c.name;
    }
}

// The session layer's Codex row: the driver with the row's arguments, and live rate-limit
// reports read by the same rules as the probe's.
TEST(CodexUsageLimits, ServeTheLandedServices) {
    const DriverSpec* row = find_driver_spec("codex");
    ASSERT_NE(row, nullptr);
    const auto drivers = landed_drivers();
    ASSERT_TRUE(drivers.contains("codex"));
    const auto driver = drivers.at("codex")(*row, BridgeLaunch{}, "chat-9");
    EXPECT_EQ(driver->launch_args(std::nullopt, Mode::full, {}), std::vector<std::string>{"app-server"});
    const auto services = make_bridge_services(nullptr, nullptr);
    ASSERT_TRUE(services->codex_usage_limits);
    const json report = json::parse(R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":12.5,"resetsAt":1767229200}}})");
    const auto live = services->codex_usage_limits(report, static_cast<std::uint64_t>(k_codex_now));
    ASSERT_TRUE(live);
    EXPECT_EQ(json(usage_limits_json(*live)), json(usage_limits_json(codex_usage_limits(report, k_codex_now))));
    EXPECT_EQ(live->windows.at(0).resets_at, "2026-01-01T01:00:00.000Z");
}

TEST(CodexSignIn, StatesAndLabels) {
    const struct {
        const char* account;
        const char* status;
        std::optional<std::string> label;
    } cases[] = {
        {R"({"account":null,"requiresOpenaiAuth":true})", "unauthenticated", std::nullopt},
        {R"({"account":null,"requiresOpenaiAuth":false})", "authenticated", std::nullopt},
        {R"({"_error":{"code":-1}})", "unauthenticated", std::nullopt},
        {R"({"_error":null,"account":{"type":"apiKey"}})", "authenticated", "OpenAI API Key"},
        {R"({"account":{"type":"gcp"},"requiresOpenaiAuth":true})", "authenticated", "Google Cloud"},
        {R"({"account":{"type":"amazonBedrock"}})", "authenticated", "Amazon Bedrock"},
        {R"({"account":{"type":"other"}})", "authenticated", std::nullopt},
        {R"({"account":{"type":3}})", "authenticated", std::nullopt},
        {"null", "authenticated", std::nullopt},
        {R"({"account":{"type":"chatgpt"}})", "authenticated", "ChatGPT Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"go"}})", "authenticated", "ChatGPT Go Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"free"}})", "authenticated", "ChatGPT Free Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"plus"}})", "authenticated", "ChatGPT Plus Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"team"}})", "authenticated", "ChatGPT Business Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"prolite"}})", "authenticated", "ChatGPT Pro Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"promax"}})", "authenticated", "ChatGPT Pro Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"self_serve_business"}})", "authenticated",
         "ChatGPT Business Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"xy"}})", "authenticated", "ChatGPT Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"enterprise"}})", "authenticated", "ChatGPT Enterprise Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"education"}})", "authenticated", "ChatGPT Edu Subscription"},
        {R"({"account":{"type":"chatgpt","planType":"platinum"}})", "authenticated", "ChatGPT Subscription"},
    };
    for (const auto& c : cases) {
        const ProviderAuth auth = codex_sign_in(json::parse(c.account));
        EXPECT_EQ(auth.status, c.status) << c.account;
        EXPECT_EQ(auth.label, c.label) << c.account;
    }
}

TEST(CodexVersion, FromTheUserAgent) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"~({"userAgent":"agent/1.2.3 (Linux)"})~", "1.2.3"},
        {R"({"userAgent":"codex_cli_rs/0.177.3"})", "0.177.3"},
        {R"({"userAgent":"a/\u00a0\u20039.9\u3000x"})", "9.9"},
        {R"({"userAgent":"a/b/c d"})", "b/c"},
        {R"({"userAgent":"a/   "})", std::nullopt},
        {R"({"userAgent":"no slash"})", std::nullopt},
        {R"({"userAgent":5})", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& [init, version] : cases) EXPECT_EQ(codex_version(json::parse(init)), version) << init;
}

TEST(CodexModels, OrderEntriesAndPages) {
    const std::vector<json> pages = {
        json::parse(R"({"data":[
            {"model":"A","displayName":"","supportedReasoningEfforts":[{"reasoningEffort":"low"},"x",{"reasoningEffort":3},{"reasoningEffort":"high"}]},
            {"model":"B","isDefault":true,"displayName":"Bee","description":"the default"},
            {"model":"","id":"E"},
            {"id":"C","hidden":false,"supportedReasoningEfforts":"none"},
            {"id":"H","hidden":true},
            {"model":7,"id":7}
        ],"nextCursor":"p2"})"),
        json::parse(R"({"data":[{"model":"D","isDefault":true},{"model":"A","displayName":"A again"}]})"),
        json::parse(R"({"data":"not a list"})"),
        json(nullptr),
    };
    std::vector<std::string> values;
    for (const auto& m : codex_models(pages)) values.push_back(m.value);
    EXPECT_EQ(values, (std::vector<std::string>{"B", "D", "A", "C"}));
    const auto models = codex_models(pages);
    EXPECT_EQ(json(bridge_model_json(models[0])),
              json::parse(R"({"value":"B","label":"Bee","description":"the default","efforts":[],"fast":false})"));
    // The first entry of an id wins; an empty display name gives the id.
    EXPECT_EQ(json(bridge_model_json(models[2])),
              json::parse(R"({"value":"A","label":"A","description":"","efforts":["low","high"],"fast":false})"));
}

// The reader against a real child that prints notifications, requests, responses, a bare
// number, bad lines, and then closes: the probe's receive ends with a disconnect.
TEST(CodexRpcReader, DeliversResponsesAndEndsAtTheClose) {
    process::SpawnOptions options;
    options.argv = {"/bin/sh", "-c",
                    "printf '%s\\n' "
                    "'{\"jsonrpc\":\"2.0\",\"method\":\"thread/started\",\"params\":{}}' "
                    "'{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"ok\":1}}' "
                    "'{\"id\":5,\"method\":null}' "
                    "'{\"id\":6,\"method\":\"item/tool/call\",\"params\":{}}' "
                    "'not json' "
                    "'42' "
                    "'  [1,2]  ' "
                    "'{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"error\":{\"code\":-1}}'"};
    options.out = process::SpawnOptions::Stdio::pipe;
    auto child = process::spawn(std::move(options));
    ASSERT_TRUE(child) << child.error().message();
    auto [sender, receiver] = runtime::make_channel<json>();
    std::thread reader(read_rpc_responses, (*child)->take_stdout(), std::move(sender));
    std::vector<json> got;
    runtime::RecvStatus last = runtime::RecvStatus::value;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto r = receiver.recv_until(deadline);
        last = r.status;
        if (r.status != runtime::RecvStatus::value) break;
        got.push_back(std::move(*r.value));
    }
    reader.join();
    process::kill_process_group(**child);
    EXPECT_EQ(last, runtime::RecvStatus::closed);
    EXPECT_EQ(json(got), json::parse(R"([{"jsonrpc":"2.0","id":"a","result":{"ok":1}},42,[1,2],
                                          {"jsonrpc":"2.0","id":"b","error":{"code":-1}}])"));
}

class CodexProbeStandIn : public ::testing::Test {
protected:
    ProbeRequest request(json scenario) {
        scenario["log"] = log_path().string();
        const fs::path file = dir_.path() / ("scenario" + std::to_string(++count_) + ".json");
        testing::put_file(file, scenario.dump());
        fs::remove(log_path());
        ProbeRequest r;
        r.program = "/usr/bin/python3";  // Debian's, not a version manager's shim
        r.leading_args = {std::string(BRIND_TEST_PROGRAMS) + "/stand_in_codex.py", file.string()};
        r.cwd = dir_.path().string();
        r.agent_args = {"-c", "model=x"};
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
    // The stand-in is gone and reaped: no entry of its pid is left in /proc, not even a zombie.
    bool stand_in_gone() const {
        for (const auto& s : seen())
            if (s.contains("pid")) {
                struct stat st {};
                return ::stat(("/proc/" + std::to_string(s["pid"].get<int>())).c_str(), &st) != 0;
            }
        return false;
    }

    testing::TempDir dir_;
    int count_ = 0;
};

TEST_F(CodexProbeStandIn, ReportAndWhatItWrote) {
    ProbeRequest r = request(json::parse(R"~({"log_env":["OPENAI_API_KEY"],"answers":{
        "initialize":{"result":{"userAgent":"codex_cli_rs/0.177.3 (Debian 12; x86_64)"}},
        "account/read":{"result":{"account":{"type":"chatgpt","planType":"plus","email":"u@example.org"}}},
        "model/list":{"pages":[{"data":[{"model":"m1"},{"model":"m2","isDefault":true}],"nextCursor":"c1"},
                               {"data":[{"model":"m3"},{"model":"m1","displayName":"again"}],"nextCursor":"c1"}]},
        "account/rateLimits/read":{"result":{"rateLimits":{"primary":{"usedPercent":40}}}}}})~"));
    r.env = {{"OPENAI_API_KEY", "sk-dummy-1"}, {"OPENAI_API_KEY", "sk-dummy-2"}};
    r.include_usage = true;
    auto report = probe_codex({"app-server"}, r);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(stand_in_gone());
    std::vector<std::string> values;
    for (const auto& m : report->models) values.push_back(m.value);
    EXPECT_EQ(values, (std::vector<std::string>{"m2", "m1", "m3"}));
    EXPECT_EQ(report->auth_status, "authenticated");
    EXPECT_EQ(report->auth_label, "ChatGPT Plus Subscription");
    EXPECT_EQ(report->email, "u@example.org");
    EXPECT_EQ(report->version, "0.177.3");
    ASSERT_TRUE(report->usage_limits);
    ASSERT_EQ(report->usage_limits->windows.size(), 1u);
    EXPECT_EQ(report->usage_limits->windows[0].used_percent, 40);
    EXPECT_FALSE(report->can_sign_out);
    EXPECT_TRUE(report->sign_in_methods.empty());

    const auto log = seen();
    ASSERT_GE(log.size(), 2u);
    // The row's arguments, then the instance's; the key only in the environment, the last
    // pair winning.
    EXPECT_EQ(log[0]["argv"], json::parse(R"(["app-server","-c","model=x"])"));
    EXPECT_EQ(log[1]["env"]["OPENAI_API_KEY"], "sk-dummy-2");
    // The second page hands back the cursor it was asked with: no third page is asked.
    EXPECT_EQ(json(written()), json::parse(R"([
        {"jsonrpc":"2.0","id":"init","method":"initialize","params":{"capabilities":{"experimentalApi":true},
         "clientInfo":{"name":"brindlemarsh","title":"BRINDLEMARSH","version":"0.1.0"}}},
        {"jsonrpc":"2.0","method":"initialized"},
        {"jsonrpc":"2.0","id":"account","method":"account/read","params":{"refreshToken":false}},
        {"jsonrpc":"2.0","id":"models-0","method":"model/list","params":{"cursor":null,"limit":100}},
        {"jsonrpc":"2.0","id":"models-1","method":"model/list","params":{"cursor":"c1","limit":100}},
        {"jsonrpc":"2.0","id":"limits","method":"account/rateLimits/read","params":null}])"));
}

TEST_F(CodexProbeStandIn, PagingStopsAtEmptyOrMissingCursorsAndAfterTenPages) {
    struct Case {
        const char* name;
        json pages;
        std::size_t asked;
    };
    json endless = json::array();
    for (int n = 0; n < 12; ++n) endless.push_back({{"data", {{{"model", "m" + std::to_string(n)}}}}, {"nextCursor", "c" + std::to_string(n)}});
    const Case cases[] = {
        {"empty cursor", json::parse(R"([{"data":[],"nextCursor":""}])"), 1},
        {"numeric cursor", json::parse(R"([{"data":[],"nextCursor":2}])"), 1},
        {"cursor back to an earlier one", json::parse(R"([{"nextCursor":"a"},{"nextCursor":"b"},{"nextCursor":"a"}])"), 3},
        {"endless", endless, 10},
    };
    for (const Case& c : cases) {
        ProbeRequest r = request({{"answers", {{"model/list", {{"pages", c.pages}}}}}});
        auto report = probe_codex({"app-server"}, r);
        ASSERT_TRUE(report) << c.name << ": " << report.error().message();
        std::size_t asked = 0;
        for (const auto& w : written()) asked += w.value("method", "") == "model/list";
        EXPECT_EQ(asked, c.asked) << c.name;
        if (std::string(c.name) == "endless") EXPECT_EQ(report->models.size(), 10u);
        EXPECT_FALSE(report->usage_limits) << "not asked for";
    }
}

TEST_F(CodexProbeStandIn, FailuresAndTheirTexts) {
    struct Case {
        const char* name;
        const char* scenario;
        const char* error;  // nullptr: the probe answers
        const char* auth = "";
        const char* usage_reason = "";
    };
    const std::string no_answer(k_codex_no_answer);
    const Case cases[] = {
        {"initialize error", R"({"answers":{"initialize":{"error":{"code":-1,"message":"bad home"}}}})",
         "Codex could not start: bad home"},
        {"initialize error without text", R"({"answers":{"initialize":{"error":{"code":-1}}}})", "Codex could not start: "},
        {"exit at initialize", R"({"answers":{"initialize":{"exit":3}}})", no_answer.c_str()},
        {"silent account", R"({"answers":{"account/read":{"silent":true}}})", no_answer.c_str()},
        {"exit at a page", R"({"answers":{"model/list":{"exit":0}}})", no_answer.c_str()},
        {"account error", R"({"answers":{"account/read":{"error":{"code":-1}}}})", nullptr, "unauthenticated",
         "unsupported"},
        {"silent limits", R"({"answers":{"account/rateLimits/read":{"silent":true}}})", nullptr, "authenticated",
         "probeFailed"},
        {"limits not an object", R"({"answers":{"account/rateLimits/read":{"result":[1]}}})", nullptr, "authenticated",
         "probeFailed"},
    };
    for (const Case& c : cases) {
        ProbeRequest r = request(json::parse(c.scenario));
        r.include_usage = true;
        auto report = probe_codex({"app-server"}, r, std::chrono::milliseconds(1500));
        EXPECT_TRUE(stand_in_gone()) << c.name;
        if (c.error) {
            ASSERT_FALSE(report) << c.name;
            EXPECT_EQ(report.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(report) << c.name << ": " << report.error().message();
        EXPECT_EQ(report->auth_status, c.auth) << c.name;
        ASSERT_TRUE(report->usage_limits);
        // An empty result object holds no rate limits: "unsupported"; none at all: the read failed.
        ASSERT_TRUE(report->usage_limits->unavailable) << c.name;
        EXPECT_EQ(report->usage_limits->unavailable->reason, c.usage_reason) << c.name;
        if (std::string(c.usage_reason) == "probeFailed")
            EXPECT_EQ(report->usage_limits->unavailable->message, std::string(k_codex_no_usage));
    }
}

// A grandchild in a session of its own keeps the output pipe open after the child's group is
// killed: the probe comes back at its deadline all the same.
TEST_F(CodexProbeStandIn, ReturnsAtItsDeadlineWhileAGrandchildHoldsThePipe) {
    ProbeRequest r = request(json::parse(R"({"grandchild":true,"answers":{"account/read":{"silent":true}}})"));
    const auto start = std::chrono::steady_clock::now();
    auto report = probe_codex({"app-server"}, r, std::chrono::milliseconds(1500));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), k_codex_no_answer);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_TRUE(stand_in_gone());
    bool ended = false;
    for (const auto& s : seen())
        if (s.contains("grandchild")) ended = ::kill(s["grandchild"].get<pid_t>(), SIGKILL) == 0;
    EXPECT_TRUE(ended) << testing::file_text(log_path());
}

TEST_F(CodexProbeStandIn, ProgramThatCannotStart) {
    ProbeRequest r;
    r.program = (dir_.path() / "no-such-program").string();
    r.cwd = dir_.path().string();
    auto report = probe_codex({"app-server"}, r);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "start Codex");
    EXPECT_NE(report.error().cause(), nullptr);
}

}  // namespace
}  // namespace brind::bridge::codex_probe_tests
