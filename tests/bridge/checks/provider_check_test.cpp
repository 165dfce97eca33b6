// The agent check: the pi probe against a stand-in RPC program, the cache rules on a manual
// clock, and the newest-version lookup against loopback registries.

#include "bridge/checks/provider_check.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "bridge/group_checks.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/scoped_manual_clock.hpp"

namespace brind::bridge {
namespace {

namespace pf = provider_fixture;
using PcJson = nlohmann::json;

std::vector<std::vector<std::string>> pc_efforts(const std::vector<ModelOption>& models) {
    std::vector<std::vector<std::string>> out;
    for (const auto& m : models) out.push_back(m.efforts);
    return out;
}

TEST(ProviderPiProbe, ModelsEffortsAndTheChildEnded) {
    pf::CheckMachine m;
    m.script_pi(PcJson::parse(R"({"state":{"model":{"provider":"p","id":"a"}},
        "models":{"models":[{"provider":"p","id":"a","name":"A","reasoning":true},
                            {"provider":"p","id":"b","reasoning":true,"thinkingLevelMap":{"off":null,"xhigh":"x"}},
                            {"provider":"q","id":"c","name":""},
                            {"provider":"p","id":"d","reasoning":true,"thinkingLevelMap":{"max":null}},
                            {"id":"no provider"}]},
        "levels":{"levels":["low",3,"high"]}})"));
    ProviderInstance instance = pf::pi_instance();
    instance.launch_args = "--extra 'two words'";
    CachedStatus got = check_bridge_agent(instance, false, false, m.settings);
    EXPECT_EQ(got.status.status, "ready") << got.status.message.value_or("");
    EXPECT_EQ(got.status.auth.status, "authenticated");
    EXPECT_EQ(got.status.auth.label, "pi");
    EXPECT_EQ(got.status.version, "1.9.1");
    EXPECT_EQ(got.status.latest, "9.0.0");
    EXPECT_TRUE(got.status.installed);
    EXPECT_EQ(got.status.models, 4u);
    ASSERT_EQ(got.models.size(), 4u);
    EXPECT_EQ(got.models[0].value, "p/a");
    EXPECT_EQ(got.models[2].label, "q/c");  // an empty name falls back to the value
    EXPECT_EQ(got.models[2].description, "q");
    const std::vector<std::vector<std::string>> want{
        {"low", "high"},  // the current model takes the program's levels
        {"minimal", "low", "medium", "high", "xhigh"},
        {},
        {"off", "minimal", "low", "medium", "high"},
    };
    EXPECT_EQ(pc_efforts(got.models), want);

    const auto log = pf::read_json_lines(m.pi_log);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0]["argv"], PcJson::parse(R"(["--mode","rpc","--no-session","--extra","two words"])"));
    std::vector<PcJson> requests;
    for (const auto& line : log)
        if (line.contains("request")) requests.push_back(line["request"]);
    EXPECT_EQ(PcJson(requests), PcJson::parse(R"([{"id":"state","type":"get_state"},{"id":"models","type":"get_available_models"},
                                             {"id":"levels","type":"get_available_thinking_levels"}])"));
    const pid_t pid = log[0]["pid"].get<pid_t>();
    EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(pid); }));
}

TEST(ProviderPiProbe, AnswersThatAreMissingOrRefused) {
    struct Case {
        const char* name;
        const char* script;
        const char* status;
        const char* auth;
        std::uint64_t models;
        const char* message;  // nullptr: none
    };
    const std::string no_answer(k_pi_no_answer);
    const Case cases[] = {
        {"only the state, with a current model", R"({"state":{"model":{"provider":"p","id":"a"}}})", "ready",
         "authenticated", 0, nullptr},
        {"no models at all", R"({"state":{},"models":{"models":[]}})", "error", "unauthenticated", 0,
         "Pi is not signed in. Open it once in a terminal and sign in, then check again."},
        {"no answer, no models on stderr", R"({"state":null,"stderr":"Error: No models available.\n"})", "error",
         "unauthenticated", 0, "Pi is not signed in. Open it once in a terminal and sign in, then check again."},
        {"no answer in time", R"({"state":null})", "warning", "unknown", 0, no_answer.c_str()},
        {"a state that failed", R"({"fail":["state"],"state":{"model":{"provider":"p","id":"a"}}})", "warning",
         "unknown", 0, no_answer.c_str()},
    };
    for (const Case& c : cases) {
        pf::CheckMachine m;
        m.settings.pi_wait = std::chrono::milliseconds(1'500);
        m.script_pi(PcJson::parse(c.script));
        CachedStatus got = probe_bridge_agent(pf::pi_instance(), false, m.settings);
        EXPECT_EQ(got.status.status, c.status) << c.name;
        EXPECT_EQ(got.status.auth.status, c.auth) << c.name;
        EXPECT_EQ(got.status.models, c.models) << c.name;
        EXPECT_EQ(got.status.message, c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.name;
        const auto log = pf::read_json_lines(m.pi_log);
        ASSERT_FALSE(log.empty()) << c.name;
        const pid_t pid = log[0]["pid"].get<pid_t>();
        EXPECT_TRUE(testing::eventually([&] { return !testing_groups::group_alive(pid); })) << c.name;
    }
}

TEST(ProviderCheck, DisabledAndMissingProgramsAndUnknownDrivers) {
    pf::CheckMachine m;
    ProviderInstance off = pf::pi_instance();
    off.enabled = false;
    CachedStatus got = check_bridge_agent(off, false, false, m.settings);
    EXPECT_EQ(got.status.status, "disabled");
    EXPECT_TRUE(got.status.installed);
    EXPECT_EQ(got.status.version, "1.9.1");
    EXPECT_EQ(got.status.latest, "9.0.0");
    EXPECT_TRUE(got.status.update_command.has_value());
    EXPECT_TRUE(got.status.program.has_value());
    EXPECT_EQ(got.status.models, 0u);
    EXPECT_EQ(got.status.message, std::nullopt);
    EXPECT_EQ(m.pi_starts(), 0u);  // no program is started for a disabled instance

    ProviderInstance nowhere = pf::pi_instance("p2");
    nowhere.binary_path = " /nowhere/pi ";
    EXPECT_EQ(probe_bridge_agent(nowhere, false, m.settings).status.message,
              "Nothing runs at that binary path. Check the path, then check again.");
    ProviderInstance codex;
    codex.id = "codex";
    codex.driver = "codex";
    codex.display_name = "  My Codex ";
    EXPECT_EQ(probe_bridge_agent(codex, false, m.settings).status.message,
              "My Codex was not found on this PC. Install it, then check again.");
    ProviderInstance unknown;
    unknown.id = "x";
    unknown.driver = "nonesuch";
    CachedStatus u = probe_bridge_agent(unknown, false, m.settings);
    EXPECT_EQ(u.status.status, "error");
    EXPECT_EQ(u.status.message, "nonesuch is not a provider Bridge knows.");
}

TEST(ProviderCheck, CacheRulesOnTheWallClock) {
    pf::CheckMachine m;
    testing::ScopedManualClock clock;
    using std::chrono::seconds;
    ProviderInstance instance = pf::pi_instance();
    const CachedStatus first = check_bridge_agent(instance, false, false, m.settings);
    ASSERT_EQ(first.status.status, "ready");
    EXPECT_EQ(first.status.checked_at, clock.wall_ms());

    struct Step {
        const char* name;
        seconds advance;
        bool refresh;
        std::function<void(ProviderInstance&)> change;
        std::size_t starts_after;
    };
    const Step steps[] = {
        {"a refresh 30 s later serves the stored status", seconds(30), true, nullptr, 1},
        {"without refresh it serves", seconds(0), false, nullptr, 1},
        {"a refresh a minute after the probe probes", seconds(31), true, nullptr, 2},
        {"accentColor alone probes again", seconds(1), false, [](ProviderInstance& i) { i.accent_color = "#123456"; }, 3},
        {"a changed plain variable probes again", seconds(1), false,
         [](ProviderInstance& i) { i.environment.push_back({"PLAIN", "1", false}); }, 4},
        {"the same instance serves", seconds(1), false, nullptr, 4},
    };
    std::uint64_t last_checked = first.status.checked_at;
    for (const Step& s : steps) {
        clock.advance(s.advance);
        if (s.change) s.change(instance);
        const CachedStatus got = check_bridge_agent(instance, s.refresh, false, m.settings);
        EXPECT_EQ(m.pi_starts(), s.starts_after) << s.name;
        if (m.pi_starts() == s.starts_after && s.change == nullptr && s.starts_after == 1)
            EXPECT_EQ(got.status.checked_at, first.status.checked_at) << s.name;
        if (got.status.checked_at != last_checked) EXPECT_EQ(got.status.checked_at, clock.wall_ms()) << s.name;
        last_checked = got.status.checked_at;
    }
    // One registry lookup an hour, whatever the probes in between.
    EXPECT_EQ(m.registry_asks(), 1u);
    clock.advance(seconds(3'600));
    instance.accent_color = "#654321";
    check_bridge_agent(instance, false, false, m.settings);
    EXPECT_EQ(m.registry_asks(), 2u);
}

// A stored status and its times as an earlier probe left them.
void pc_seed(const ProviderInstance& instance, ProviderStatus status, ProbeTimes times) {
    status.instance = instance;
    {
        auto& cache = provider_status_cache();
        std::lock_guard lock(cache.mutex);
        cache.by_instance[instance.id] = CachedStatus{std::move(status), {}};
    }
    auto& table = provider_probe_times();
    std::lock_guard lock(table.mutex);
    table.by_instance[instance.id] = times;
}

TEST(ProviderCheck, UsageRulesAt60And300And600Seconds) {
    pf::CheckMachine m;
    testing::ScopedManualClock clock;
    // A usage driver whose program is not there: every probe of it is cheap and ends as
    // "error", which the cache cannot tell from a stored "ready" status unless it probed.
    ProviderInstance codex;
    codex.id = "codex";
    codex.driver = "codex";
    ProviderStatus ready;
    ready.status = "ready";
    ready.auth.status = "authenticated";
    ready.version = "0.177.3";
    ready.checked_at = clock.wall_ms();
    ProviderStatus with_limits = ready;
    with_limits.usage_limits = UsageLimits{"2026-01-01T00:00:00.000Z", {}, std::nullopt, false, std::nullopt};
    ProviderStatus warning_no_version = ready;
    warning_no_version.status = "warning";
    warning_no_version.version.reset();
    const std::uint64_t now = clock.wall_ms();
    auto ago = [&](std::uint64_t s) { return std::optional<std::uint64_t>(now - s * 1000); };

    struct Case {
        const char* name;
        ProviderStatus stored;
        ProbeTimes times;
        bool refresh;
        bool served;
    };
    const Case cases[] = {
        {"a miss 599 s ago holds off a refresh", ready, {ago(1000), ago(599), now - 1000 * 1000}, true, true},
        {"a miss 600 s ago does not", ready, {std::nullopt, ago(600), now - 1000 * 1000}, true, false},
        {"refresh: a read 59 s ago serves", with_limits, {ago(59), std::nullopt, now - 59'000}, true, true},
        {"refresh: a read 60 s ago probes", with_limits, {ago(60), std::nullopt, now - 60'000}, true, false},
        {"no refresh: a read 299 s ago serves", with_limits, {ago(299), std::nullopt, now - 299'000}, false, true},
        {"no refresh: a read 300 s ago probes", with_limits, {ago(300), std::nullopt, now - 300'000}, false, false},
        {"no refresh: no limits stored probes", ready, {ago(10), std::nullopt, now - 10'000}, false, false},
        {"warning without a version is not usage-capable", warning_no_version, {}, false, true},
    };
    for (const Case& c : cases) {
        pf::clear_check_tables();
        pc_seed(codex, c.stored, c.times);
        const CachedStatus got = check_bridge_agent(codex, c.refresh, true, m.settings);
        EXPECT_EQ(got.status.status == c.stored.status && got.status.message == std::nullopt, c.served) << c.name;
    }
}

TEST(ProviderCheck, UsageTimesAfterAProbe) {
    pf::CheckMachine m;
    testing::ScopedManualClock clock;
    // A Codex stand-in: version, sign-in, models and limits as the scenario says.
    const std::filesystem::path scenario = m.dir.path() / "codex.json";
    pf::put_program(m.bin / "codex", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'codex-cli 0.177.3'; exit 0; fi\n"
                                     "exec /usr/bin/python3 " + std::string(BRIND_TEST_PROGRAMS) +
                                         "/stand_in_codex.py " + scenario.string() + " \"$@\"\n");
    testing::put_file(scenario, R"~({"answers":{
        "initialize":{"result":{"userAgent":"codex_cli_rs/0.177.3 (Debian 12; x86_64)"}},
        "account/read":{"result":{"account":{"type":"chatgpt","planType":"plus"}}},
        "model/list":{"pages":[{"data":[{"model":"m1"}]}]},
        "account/rateLimits/read":{"result":{"rateLimits":{"primary":{"usedPercent":40}}}}}})~");
    ProviderInstance codex;
    codex.id = "codex";
    codex.driver = "codex";
    const CachedStatus plain = check_bridge_agent(codex, false, false, m.settings);
    ASSERT_EQ(plain.status.status, "ready") << plain.status.message.value_or("");
    EXPECT_FALSE(plain.status.usage_limits);
    ProbeTimes t = provider_probe_times().by_instance.at("codex");
    EXPECT_FALSE(t.last_usage_read);

    clock.advance(std::chrono::seconds(1));
    const CachedStatus with_usage = check_bridge_agent(codex, false, true, m.settings);
    ASSERT_TRUE(with_usage.status.usage_limits);
    t = provider_probe_times().by_instance.at("codex");
    EXPECT_EQ(t.last_usage_read, clock.wall_ms());
    EXPECT_EQ(t.last_probe, clock.wall_ms());

    // A later probe without usage keeps the limits it had.
    clock.advance(std::chrono::seconds(61));
    const CachedStatus again = check_bridge_agent(codex, true, false, m.settings);
    EXPECT_EQ(again.status.checked_at, clock.wall_ms());
    EXPECT_TRUE(again.status.usage_limits);
}

TEST(ProviderVersions, VersionTextsAndPrecedence) {
    EXPECT_EQ(version_in_text("codex-cli 0.46.0"), "0.46.0");
    EXPECT_EQ(version_in_text("tool 1.2 build 7"), "tool 1.2 build 7");
    EXPECT_EQ(version_in_text("beta-2.0.1"), "2.0.1");
    EXPECT_EQ(version_in_text("v.1.2.3."), "1.2.3");
    EXPECT_EQ(version_in_text("1..2.3 then 4.5.6"), "4.5.6");
    struct Case {
        const char* candidate;
        const char* installed;
        bool newer;
    };
    const Case cases[] = {
        {"1.0.0", "1.0.0", false},
        {"0.9.9", "1.0.0", false},
        {"1.0.0", "1.0.0-rc.1", true},
        {"1.10.0", "1.2.0", true},
        {"1.0.0-rc.1", "1.0.0", false},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},  // a word is above a number
        {"1.0.0-beta.11", "1.0.0-beta.2", true},      // numbers by value
        {"1.0.0-rc.1", "1.0.0-beta.11", true},
        {"1.0.0-beta", "1.0.0-alpha.beta", true},
        {"2.0.0+build.5", "2.0.0+build.9", false},  // build text never counts
    };
    for (const Case& c : cases) EXPECT_EQ(is_newer_version(c.candidate, c.installed), c.newer) << c.candidate << " " << c.installed;
}

TEST(ProviderVersions, RegistryLookups) {
    pf::CheckMachine m;
    testing::ScopedManualClock clock;
    EXPECT_EQ(latest_npm_version("@scope/name", m.settings), "9.0.0");
    {
        std::lock_guard lock(m.asked_mutex);
        ASSERT_EQ(m.asked.size(), 1u);
        EXPECT_EQ(m.asked[0], "/@scope%2fname/latest");
    }
    // A 404 or a body without a version is none, and remembered for 60 s.
    testing::LocalHttpServer missing;
    std::atomic<int> missing_asks{0};
    missing.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++missing_asks;
        res.status = 404;
        res.set_content(R"({"version":"1.0.0"})", "application/json");
    });
    missing.start();
    ProviderCheckSettings gone = m.settings;
    gone.npm_registry = missing.base() + "/";
    EXPECT_EQ(latest_npm_version("left-pad", gone), std::nullopt);
    clock.advance(std::chrono::seconds(59));
    EXPECT_EQ(latest_npm_version("left-pad", gone), std::nullopt);
    EXPECT_EQ(missing_asks.load(), 1);
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(latest_npm_version("left-pad", gone), std::nullopt);
    EXPECT_EQ(missing_asks.load(), 2);
    // A found version is kept an hour (60 s of it have passed).
    m.newest = "9.1.0";
    clock.advance(std::chrono::seconds(3'539));
    EXPECT_EQ(latest_npm_version("@scope/name", m.settings), "9.0.0");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(latest_npm_version("@scope/name", m.settings), "9.1.0");
}

TEST(ProviderVersions, AStalledPackageHoldsNoOther) {
    pf::CheckMachine m;
    testing::LocalHttpServer stalled;
    std::atomic<int> stalled_asks{0};
    stalled.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++stalled_asks;
        stalled.release.wait();
        res.set_content(R"({"version":"1.0.0"})", "application/json");
    });
    stalled.start();
    ProviderCheckSettings slow = m.settings;
    slow.npm_registry = stalled.base();
    slow.latest_timeout = std::chrono::milliseconds(20'000);
    std::optional<std::string> slow_result = std::string("unset");
    std::thread waiting([&] { slow_result = latest_npm_version("slow-package", slow); });
    ASSERT_TRUE(testing::eventually([&] { return stalled_asks.load() == 1; }));
    // While that lookup stalls, another package is looked up and answered.
    EXPECT_EQ(latest_npm_version("quick-package", m.settings), "9.0.0");
    EXPECT_EQ(m.registry_asks(), 1u);
    EXPECT_EQ(slow_result, std::optional<std::string>("unset"));
    stalled.release.open();
    waiting.join();
    EXPECT_EQ(slow_result, "1.0.0");
}

TEST(ProviderVersions, TheLimitEndsAStalledLookup) {
    pf::CheckMachine m;
    testing::LocalHttpServer stalled;
    stalled.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        stalled.release.wait();
        res.set_content(R"({"version":"1.0.0"})", "application/json");
    });
    stalled.start();
    ProviderCheckSettings slow = m.settings;
    slow.npm_registry = stalled.base();
    slow.latest_timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(latest_npm_version("slow-package", slow), std::nullopt);
}

}  // namespace
}  // namespace brind::bridge
