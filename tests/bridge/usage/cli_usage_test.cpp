// Usage from the programs' own session logs: the log reader with its remembered offsets, the
// log folders and the walk, the price table with its cache file and back-off, and the summary.

#include "bridge/usage/cli_usage_summary.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bridge/provider_check_fixture.hpp"
#include "fixtures/local_http_server.hpp"
#include "fixtures/scoped_manual_clock.hpp"
#include "platform/process.hpp"
#include "state/paths.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;
namespace pf = provider_fixture;
using CuJson = nlohmann::json;

std::string cu_claude_line(const std::string& id, const std::string& request, const std::string& model, int input,
                           int output, const std::string& ts = "2026-12-17T10:00:00.000Z", const std::string& session = "s1") {
    CuJson line = {{"type", "assistant"},
                   {"timestamp", ts},
                   {"sessionId", session},
                   {"requestId", request},
                   {"message",
                    {{"id", id},
                     {"model", model},
                     {"usage",
                      {{"input_tokens", input},
                       {"output_tokens", output},
                       {"cache_read_input_tokens", 5},
                       {"cache_creation_input_tokens", 7},
                       {"cache_creation", {{"ephemeral_1h_input_tokens", 3}}}}}}}};
    return line.dump() + "\n";
}

void cu_append(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

void cu_set_mtime(const fs::path& p, std::int64_t sec) {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::vector<CliUsageRecord> cu_read(const fs::path& p, CliLogKind kind) {
    std::vector<CliUsageRecord> out;
    read_cli_usage(p, kind, out);
    return out;
}

struct CuMachine : pf::CheckMachine {
    CuMachine() {
        reset_cli_usage_file_cache_for_tests();
        reset_price_table_for_tests();
    }
    ~CuMachine() {
        reset_cli_usage_file_cache_for_tests();
        reset_price_table_for_tests();
    }
};

TEST(CliUsageLog, ClaudeLinesAndWhatCounts) {
    CuMachine m;
    const fs::path log = m.home / ".claude/projects/p/a.jsonl";
    std::string big = cu_claude_line("big", "r", "m", 1, 1);
    big.insert(big.find("\"type\""), "\"pad\":\"" + std::string(k_cli_log_line_cap, 'x') + "\",");
    cu_append(log, cu_claude_line("m1", "r1", "claude-x", 10, 20) + "not json \"usage\" \"assistant\"\n" +
                       cu_claude_line("m2", "r2", "<synthetic>", 1, 1) + big +
                       R"({"type":"assistant","timestamp":"2026-12-17T10:00:01Z","message":{"model":"neg","usage":{"input_tokens":-4,"output_tokens":2.5}}})"
                       "\n" +
                       cu_claude_line("m1", "r1", "claude-x", 10, 30));
    const auto got = cu_read(log, CliLogKind::claude);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "m1:r1");
    EXPECT_EQ(got[0].session, "s1");
    EXPECT_EQ(got[0].provider, "claude");
    EXPECT_EQ(got[0].input, 10u);
    EXPECT_EQ(got[0].cache_read, 5u);
    EXPECT_EQ(got[0].cache_write, 7u);
    EXPECT_EQ(got[0].cache_write_1h, 3u);
    EXPECT_EQ(got[0].output, 20u);
    EXPECT_EQ(got[1].model, "neg");
    EXPECT_EQ(got[1].key, "");
    EXPECT_EQ(got[1].session, "");
    EXPECT_EQ(got[1].input, 0u);
    EXPECT_EQ(got[1].output, 0u);
    EXPECT_EQ(got[2].key, "m1:r1");  // merged by the summary, not here
}

TEST(CliUsageLog, GrowthTruncationAndTheSameSizeWithANewTime) {
    CuMachine m;
    const fs::path log = m.home / ".claude/projects/p/b.jsonl";
    const std::string first = cu_claude_line("m1", "r1", "claude-x", 1, 1);
    const std::string second = cu_claude_line("m2", "r2", "claude-x", 2, 2);
    // A half-written last line is not counted until its newline is there, then once.
    cu_append(log, first + second.substr(0, 40));
    EXPECT_EQ(cu_read(log, CliLogKind::claude).size(), 1u);
    cu_append(log, second.substr(40));
    cu_set_mtime(log, 1'700'000'000);
    auto grown = cu_read(log, CliLogKind::claude);
    ASSERT_EQ(grown.size(), 2u);
    EXPECT_EQ(grown[1].key, "m2:r2");

    // The same size and time: the remembered records, the bytes are not read again.
    const std::string blank = std::string(fs::file_size(log) - 1, ' ') + "\n";
    testing::put_file(log, blank);
    cu_set_mtime(log, 1'700'000'000);
    EXPECT_EQ(cu_read(log, CliLogKind::claude), grown);
    // The same size with a new time: read from the start.
    cu_set_mtime(log, 1'700'000'001);
    EXPECT_TRUE(cu_read(log, CliLogKind::claude).empty());

    // Truncated: read from the start.
    testing::put_file(log, second);
    auto truncated = cu_read(log, CliLogKind::claude);
    ASSERT_EQ(truncated.size(), 1u);
    EXPECT_EQ(truncated[0].key, "m2:r2");
}

TEST(CliUsageLog, CodexSessionsModelsTotalsAndAPartialLine) {
    CuMachine m;
    const fs::path log = m.home / ".codex/sessions/2026/12/17/rollout-x.jsonl";
    auto tc = [](int total, int input, int cached, int output, const char* ts = "2026-12-17T11:00:00Z") {
        CuJson line = {{"timestamp", ts},
                       {"type", "event_msg"},
                       {"payload",
                        {{"type", "token_count"},
                         {"info",
                          {{"total_token_usage", {{"total_tokens", total}}},
                           {"last_token_usage",
                            {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}}}}}}}};
        return line.dump();
    };
    cu_append(log, tc(100, 10, 4, 1) + "\n" +                                            // before any meta
                       R"({"type":"session_meta","payload":{"id":"sess-1"}})" "\n" +
                       R"({"type":"turn_context","payload":{"model":"gpt-x"}})" "\n" +
                       tc(100, 10, 4, 1) + "\n" +                                        // the same total again
                       tc(150, 3, 9, 2) + "\n" +                                         // cached above input
                       tc(120, 1, 0, 1) + "\r\n" +                                       // an earlier total counts
                       "{\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\"}} broken\n");
    auto got = cu_read(log, CliLogKind::codex);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].session, "rollout-x");
    EXPECT_EQ(got[0].model, "codex");
    EXPECT_EQ(got[0].input, 6u);
    EXPECT_EQ(got[0].cache_read, 4u);
    EXPECT_EQ(got[1].session, "sess-1");
    EXPECT_EQ(got[1].model, "gpt-x");
    EXPECT_EQ(got[1].input, 0u);
    EXPECT_EQ(got[2].output, 1u);

    // A last line still being written is read whole next time, and its event is not lost.
    const std::string next = tc(200, 5, 0, 5);
    cu_append(log, next.substr(0, next.size() / 2));
    EXPECT_EQ(cu_read(log, CliLogKind::codex).size(), 3u);
    cu_append(log, next.substr(next.size() / 2));
    got = cu_read(log, CliLogKind::codex);
    ASSERT_EQ(got.size(), 4u) << "a whole last line without its newline counts";
    EXPECT_EQ(got[3].output, 5u);
    cu_append(log, "\n" + tc(200, 5, 0, 5) + "\n");  // the same total: the state carried over
    EXPECT_EQ(cu_read(log, CliLogKind::codex).size(), 4u);
}

TEST(CliUsageScan, FoldersAndTheWalk) {
    CuMachine m;
    fs::create_directories(m.home / ".claude/projects/p");
    fs::create_directories(m.home / ".codex/sessions");
    m.env.set("CLAUDE_CONFIG_DIR", (m.home / ".claude").c_str());
    const fs::path shadow = m.dir.path() / "shadow", lower = m.dir.path() / "lower", secret = m.dir.path() / "secret";
    for (const auto& p : {shadow, lower, secret}) fs::create_directories(p / "sessions");
    ProviderInstance codex = pf::pi_instance("codex");
    codex.driver = "codex";
    codex.shadow_home_path = shadow.string();
    codex.environment = {{" codex_home ", lower.string(), false}};
    ProviderInstance hidden = codex;
    hidden.id = "codex2";
    hidden.shadow_home_path.clear();
    hidden.environment = {{"CODEX_HOME", secret.string(), true}};
    ProviderInstance claude = pf::pi_instance("claude");
    claude.driver = "claude";
    claude.shadow_home_path = shadow.string();  // no fallback for Claude Code
    const auto path = state::app_data_dir() / k_providers_file_name;
    fs::create_directories(path.parent_path());
    testing::put_file(path, provider_list_text({codex, hidden, claude}));

    const LogRoots roots = cli_log_roots();
    EXPECT_EQ(existing_log_folders(roots.claude, "projects"), (std::vector<fs::path>{m.home / ".claude/projects"}));
    EXPECT_EQ(existing_log_folders(roots.codex, "sessions"),
              (std::vector<fs::path>{m.home / ".codex/sessions", shadow / "sessions", lower / "sessions"}));

    const fs::path projects = m.home / ".claude/projects";
    testing::put_file(projects / "p/new.jsonl", "");
    testing::put_file(projects / "p/deep/er/new.jsonl", "");
    testing::put_file(projects / "p/old.jsonl", "");
    testing::put_file(projects / "p/.jsonl", "");
    testing::put_file(projects / "p/upper.JSONL", "");
    cu_set_mtime(projects / "p/old.jsonl", 1'000);
    fs::create_symlink(projects / "p/new.jsonl", projects / "p/link.jsonl");
    fs::create_directories(m.dir.path() / "elsewhere");
    testing::put_file(m.dir.path() / "elsewhere/far.jsonl", "");
    fs::create_directory_symlink(m.dir.path() / "elsewhere", projects / "linked-folder");
    auto listed = list_recent_jsonl_files(projects, 2'000'000);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<fs::path>{projects / "p/deep/er/new.jsonl", projects / "p/new.jsonl"}));
}

TEST(CliUsagePrices, LookupNames) {
    const CuJson priced = {{"input_cost_per_token", 1}, {"output_cost_per_token", 2}};
    auto with = [&](double in) { return CuJson{{"input_cost_per_token", in}, {"output_cost_per_token", 2}}; };
    const CuJson table = {
        {"claude-x", with(1)},
        {"claude-d", with(2)},
        {"claude-e", with(3)},
        {"claude-f", with(4)},
        {"openai/gpt-o", with(5)},
        {"bedrock/only-b", with(6)},
        {"vertex/only-b", with(7)},
        {"half", {{"input_cost_per_token", 1}}},
        {"zz/half", with(8)},
        {"full", {{"input_cost_per_token", 1},
                  {"output_cost_per_token", 2},
                  {"cache_read_input_token_cost", 0.1},
                  {"cache_creation_input_token_cost", 1.25},
                  {"cache_creation_input_token_cost_above_1hr", 2.0}}},
    };
    struct Case {
        const char* model;
        std::optional<double> input;
    };
    const Case cases[] = {
        {"  claude-x ", 1},      {"claude-x[1m]", 1},   {"claude-d-20251001", 2}, {"claude-e-2025-10-01", 3},
        {"claude-f@20251001", 4}, {"gpt-o", 5},          {"only-b", 6},            {"half", 8},
        {"claude-d-2025101", std::nullopt},              {"unknown", std::nullopt},
    };
    for (const Case& c : cases) {
        auto p = resolve_model_price(table, c.model);
        EXPECT_EQ(p ? std::optional<double>(p->input) : std::nullopt, c.input) << c.model;
    }
    EXPECT_EQ(resolve_model_price(table, "claude-x")->cache_write_1h, 1.0);
    EXPECT_EQ(resolve_model_price(table, "full"), (ModelPrice{1, 2, 0.1, 1.25, 2.0}));
    EXPECT_EQ(resolve_model_price(CuJson::array(), "claude-x"), std::nullopt);
    (void)priced;
}

TEST(CliUsagePrices, CacheFileAgesAndTheBackOff) {
    CuMachine m;
    testing::LocalHttpServer prices;
    std::atomic<int> served{0};
    std::atomic<bool> failing{false};
    prices.server.Get("/prices.json", [&](const httplib::Request&, httplib::Response& res) {
        ++served;
        if (failing) {
            res.set_content("{\"cut off", "application/json");
            return;
        }
        res.set_content(R"({"net":{"input_cost_per_token":1,"output_cost_per_token":1}})", "application/json");
    });
    prices.start();
    CliUsageSettings settings{prices.url("/prices.json"), std::chrono::milliseconds(5'000)};
    const fs::path cache = state::app_data_dir() / k_price_cache_file_name;
    fs::create_directories(cache.parent_path());
    auto touch = [&](const char* when) {
        process::SpawnOptions o;
        o.argv = {"/usr/bin/touch", "-d", when, cache.string()};
        ASSERT_TRUE(process::run(std::move(o), std::chrono::seconds(20), nullptr));
    };
    testing::put_file(cache, R"({"file":{"input_cost_per_token":1,"output_cost_per_token":1}})");
    touch("23 hours ago");
    EXPECT_TRUE(current_price_table(settings)->contains("file"));
    EXPECT_EQ(served.load(), 0);

    reset_price_table_for_tests();
    touch("25 hours ago");
    EXPECT_TRUE(current_price_table(settings)->contains("net"));
    EXPECT_EQ(served.load(), 1);
    EXPECT_EQ(testing::file_text(cache), R"({"net":{"input_cost_per_token":1,"output_cost_per_token":1}})");

    // A failed download falls back to the stale file, and is not retried for 600 s.
    testing::ScopedManualClock clock;
    reset_price_table_for_tests();
    testing::put_file(cache, R"({"stale":{}})");
    touch("25 hours ago");
    failing = true;
    EXPECT_TRUE(current_price_table(settings)->contains("stale"));
    EXPECT_EQ(served.load(), 2);
    clock.advance(std::chrono::seconds(599));
    EXPECT_TRUE(current_price_table(settings)->contains("stale"));
    EXPECT_EQ(served.load(), 2);
    clock.advance(std::chrono::seconds(1));
    failing = false;
    EXPECT_TRUE(current_price_table(settings)->contains("net"));
    EXPECT_EQ(served.load(), 3);

    // No table and no file: every model is unpriced.
    failing = true;
    reset_price_table_for_tests();
    fs::remove(cache);
    EXPECT_TRUE(current_price_table(settings)->is_null());
}

TEST(CliUsageSummary, BucketPlans) {
    const std::int64_t now = 1'766'000'000'000 + 1'234'567;  // some time of day, UTC
    const auto hours = usage_bucket_plan(1, 300, now);
    EXPECT_EQ(hours.resolution, "hour");
    ASSERT_EQ(hours.starts.size(), 24u);
    EXPECT_EQ(hours.starts.back(), now / k_hour_ms * k_hour_ms);
    EXPECT_EQ(usage_bucket_plan(0, 0, now).starts, hours.starts);
    const auto days = usage_bucket_plan(7, 300, now);  // UTC-5
    EXPECT_EQ(days.resolution, "day");
    ASSERT_EQ(days.starts.size(), 7u);
    const std::int64_t local = now - 300 * 60'000;
    EXPECT_EQ(days.starts.back(), now - (local % k_day_ms));
    EXPECT_EQ(days.starts.front(), days.starts.back() - 6 * k_day_ms);
    EXPECT_EQ(usage_bucket_plan(1000, 0, now).starts.size(), 366u);
    EXPECT_EQ(usage_bucket_plan(2, 5000, now).starts, usage_bucket_plan(2, 840, now).starts);
    EXPECT_EQ(usage_bucket_plan(1, 0, -1).starts.back(), -k_hour_ms);  // floor, before the epoch too
}

TEST(CliUsageSummary, RepeatsCostsSessionsAndTheShape) {
    const std::int64_t now = 1'766'000'000'000;
    const auto plan = usage_bucket_plan(1, 0, now);
    auto rec = [&](std::string key, std::string provider, std::string model, std::int64_t ago_h, std::uint64_t output,
                   std::string session) {
        CliUsageRecord r;
        r.key = std::move(key);
        r.provider = std::move(provider);
        r.model = std::move(model);
        r.session = std::move(session);
        r.ts_ms = now - ago_h * k_hour_ms;
        r.input = 100;
        r.cache_read = 10;
        r.cache_write = 20;
        r.cache_write_1h = 30;  // more than the writes: capped at them
        r.output = output;
        return r;
    };
    const std::vector<CliUsageRecord> records{
        rec("k1", "claude", "priced", 1, 5, "a"),
        rec("k1", "claude", "priced", 1, 9, "a"),   // the larger output replaces the first
        rec("k1", "claude", "priced", 1, 7, "b"),   // a smaller one does not
        rec("", "codex", "free", 2, 1, "a"),        // sessions of other providers never merge
        rec("", "codex", "free", 2, 1, ""),
        rec("", "codex", "free", 30, 1, "old"),     // before the window
    };
    const CuJson table = {{"priced",
                           {{"input_cost_per_token", 0.5},
                            {"output_cost_per_token", 2.0},
                            {"cache_read_input_token_cost", 0.1},
                            {"cache_creation_input_token_cost", 1.0},
                            {"cache_creation_input_token_cost_above_1hr", 3.0}}}};
    const auto summary = summarize_cli_usage(plan, now, records, table);
    const auto out = bridge_usage_summary_json(summary);
    ASSERT_EQ(out["models"].size(), 2u);
    const auto& priced = out["models"][1];  // 139 tokens against 2 * 131
    EXPECT_EQ(out["models"][0]["model"], "free");
    EXPECT_EQ(priced.dump().substr(0, 120).find("\"provider\":\"claude\",\"model\":\"priced\",\"tokens\""), 1u);
    EXPECT_EQ(priced["tokens"].dump(), R"({"input":100,"cacheRead":10,"cacheWrite":20,"output":9})");
    EXPECT_DOUBLE_EQ(priced["cost"]["input"].get<double>(), 50.0);
    EXPECT_DOUBLE_EQ(priced["cost"]["cacheRead"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(priced["cost"]["cacheWrite"].get<double>(), 60.0);  // all 20 at the one-hour price
    EXPECT_DOUBLE_EQ(priced["cost"]["output"].get<double>(), 18.0);
    EXPECT_DOUBLE_EQ(priced["cacheSavings"].get<double>(), 4.0);
    EXPECT_EQ(priced["buckets"][22]["tokens"], 139);
    EXPECT_DOUBLE_EQ(priced["buckets"][22]["cost"].get<double>(), 129.0);
    const auto& free = out["models"][0];
    EXPECT_TRUE(free["cost"].is_null());
    EXPECT_FALSE(free.contains("cacheSavings"));
    EXPECT_EQ(free["buckets"][21]["tokens"], 262);
    EXPECT_EQ(free["buckets"][21]["cost"], 0.0);
    EXPECT_EQ(out["sessions"], CuJson::parse(R"({"claude":1,"codex":1})"));
    std::vector<std::string> keys;
    for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"resolution", "start", "end", "buckets", "models", "sessions"}));
    EXPECT_EQ(out["end"], now);
    EXPECT_EQ(out["start"], plan.starts.front());
}

TEST(CliUsageSummary, AScanOfAScratchHome) {
    CuMachine m;
    const std::int64_t now = static_cast<std::int64_t>(runtime::clock().wall_ms());
    auto iso = [](std::int64_t ms) { return format_iso_utc_ms(ms); };
    cu_append(m.home / ".claude/projects/p/s.jsonl",
              cu_claude_line("m1", "r1", "claude-x", 10, 20, iso(now - 1000)) +
                  cu_claude_line("m1", "r1", "claude-x", 10, 20, iso(now - 900)) + "{broken\n" +
                  cu_claude_line("m2", "r2", "claude-x", 1, 2, iso(now - 800), "s2"));
    testing::LocalHttpServer prices;
    prices.server.Get("/p.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"claude-x":{"input_cost_per_token":1,"output_cost_per_token":1}})", "application/json");
    });
    prices.start();
    const auto summary = scan_cli_usage_logs(1, 0, now, CliUsageSettings{prices.url("/p.json"), std::chrono::milliseconds(5'000)});
    ASSERT_EQ(summary.models.size(), 1u);
    EXPECT_EQ(summary.models[0].tokens.input, 11u);
    EXPECT_EQ(summary.models[0].tokens.output, 22u);
    ASSERT_TRUE(summary.models[0].cost);
    EXPECT_DOUBLE_EQ(summary.models[0].cost->input, 11.0);
    EXPECT_EQ(summary.sessions.at("claude"), 2u);
    // With no log folders at all the scan is empty.
    fs::remove_all(m.home / ".claude");
    EXPECT_TRUE(scan_cli_usage_logs(1, 0, now, CliUsageSettings{prices.url("/p.json"), std::chrono::milliseconds(5'000)})
                    .models.empty());
}

}  // namespace
}  // namespace brind::bridge
