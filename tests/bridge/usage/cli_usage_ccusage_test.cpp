// The log reader against an independent one: ccusage (pinned in tests/bridge/npm) over the
// same Claude Code fixtures gives the same token totals per model. Skipped with the reason
// where ccusage cannot run (its native part is not on every registry).

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "bridge/usage/cli_usage_summary.hpp"
#include "bridge/provider_check_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"

namespace brind::bridge {
namespace {

namespace fs = std::filesystem;
namespace pf = provider_fixture;
using CcJson = nlohmann::json;

struct CcTotals {
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
    bool operator==(const CcTotals&) const = default;
};

TEST(CliUsageCcusage, SameTokenTotalsPerModel) {
    pf::CheckMachine m;
    reset_cli_usage_file_cache_for_tests();
    const fs::path config = m.dir.path() / "claude";
    const std::int64_t now = static_cast<std::int64_t>(runtime::clock().wall_ms());
    std::string lines;
    struct Line {
        const char* id;
        const char* model;
        int input, output;
    };
    const Line fixture[] = {{"a", "claude-sonnet-4-5", 100, 10}, {"a", "claude-sonnet-4-5", 100, 10},
                            {"b", "claude-opus-4-1", 7, 3},      {"c", "claude-sonnet-4-5", 5, 1},
                            {"d", "<synthetic>", 1, 1}};
    int i = 0;
    for (const Line& l : fixture) {
        CcJson v = {{"type", "assistant"},
                    {"timestamp", format_iso_utc_ms(now - 3'600'000 + 1000 * i++)},
                    {"sessionId", "s1"},
                    {"requestId", std::string("r") + l.id},
                    {"message",
                     {{"id", l.id},
                      {"model", l.model},
                      {"usage",
                       {{"input_tokens", l.input},
                        {"output_tokens", l.output},
                        {"cache_read_input_tokens", 2},
                        {"cache_creation_input_tokens", 4}}}}}};
        lines += v.dump() + "\n";
    }
    testing::put_file(config / "projects/p/s.jsonl", lines);

    process::SpawnOptions o;
    o.argv = {"/usr/bin/node", std::string(BRIND_BRIDGE_NPM) + "/node_modules/ccusage/src/cli.js", "daily", "--json", "--offline"};
    o.env_set = {{"CLAUDE_CONFIG_DIR", config.string()}};
    auto run = process::run(std::move(o), std::chrono::seconds(25), nullptr);
    if (!run || !run->status.success()) GTEST_SKIP() << "ccusage cannot run here: " << (run ? run->err + run->out : run.error().long_form());
    auto theirs_json = CcJson::parse(run->out, nullptr, false);
    if (theirs_json.is_discarded() || !theirs_json.contains("daily")) GTEST_SKIP() << "ccusage printed no JSON: " << run->out;
    std::map<std::string, CcTotals> theirs;
    for (const auto& day : theirs_json["daily"])
        for (const auto& b : day.value("modelBreakdowns", CcJson::array())) {
            CcTotals& t = theirs[b.value("modelName", "")];
            t.input += b.value("inputTokens", 0u);
            t.output += b.value("outputTokens", 0u);
            t.cache_read += b.value("cacheReadTokens", 0u);
            t.cache_write += b.value("cacheCreationTokens", 0u);
        }

    m.env.set("CLAUDE_CONFIG_DIR", config.c_str());
    const auto ours_summary = summarize_cli_usage(usage_bucket_plan(30, 0, now), now, collect_cli_usage_records(0), CcJson());
    std::map<std::string, CcTotals> ours;
    for (const auto& row : ours_summary.models)
        ours[row.model] = {row.tokens.input, row.tokens.output, row.tokens.cache_read, row.tokens.cache_write};
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [model, t] : theirs) {
        ASSERT_TRUE(ours.contains(model)) << model;
        EXPECT_EQ(ours[model], t) << model;
    }
}

}  // namespace
}  // namespace brind::bridge
