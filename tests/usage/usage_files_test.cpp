#include "usage/usage_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "usage/usage_cost.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using brind::testing::file_text;
using brind::testing::put_file;
using test::entry;

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UsageFiles, EntryAndMetaFilesAreCompactInTheirKeyOrder) {
    test::UsageHome home;
    const std::vector<state::UsageEntry> entries = {entry("gpt-6-astra", 1767441600000, 12, 3, 400, 99),
                                                    entry("say \"hi\"\n", 1767441600001, 0, 0, 0)};
    ASSERT_TRUE(save_usage_entries(home.dir, std::nullopt, entries));
    EXPECT_EQ(home.text("usage.json"),
              R"([{"ts":1767441600000,"model":"gpt-6-astra","input":12,"output":3,"cache":400,"weight":99},)"
              R"({"ts":1767441600001,"model":"say \"hi\"\n","input":0,"output":0,"cache":0,"weight":null}])");
    EXPECT_EQ(parse_entries_file(home.text("usage.json")), entries);
    ASSERT_TRUE(save_usage_entries(home.dir, std::string("acct"), {}));
    EXPECT_EQ(home.text("usage-acct.json"), "[]");

    UsageMeta meta{.reported_used = 0, .reported_at = std::nullopt, .pending = std::nullopt, .seq = 0};
    ASSERT_TRUE(save_usage_meta(home.dir, std::nullopt, meta));
    EXPECT_EQ(home.text("usage_meta.json"), R"({"reported_used":0,"reported_at":null,"pending":null,"seq":0})");
    meta = UsageMeta{.reported_used = 5,
                     .reported_at = 7,
                     .pending = PendingReport{.key = "9-3", .used = 1, .due = 2, .at = 3,
                                              .models = {ModelDelta{"m", 4, 5, 6, 7}}},
                     .seq = 3};
    ASSERT_TRUE(save_usage_meta(home.dir, std::string("acct"), meta));
    EXPECT_EQ(home.text("usage_meta-acct.json"),
              R"({"reported_used":5,"reported_at":7,"pending":{"key":"9-3","used":1,"due":2,"at":3,)"
              R"("models":[{"model":"m","tokens":4,"input":5,"output":6,"cache":7}]},"seq":3})");
    EXPECT_EQ(load_usage_meta(home.dir, std::string("acct")), meta);
    // No temporary file is left beside them.
    EXPECT_EQ(names_in(home.dir),
              (std::vector<std::string>{"usage-acct.json", "usage.json", "usage_meta-acct.json", "usage_meta.json"}));
}

TEST(UsageFiles, AnEntryWithoutWeightIsWeighedOnLoadAndTheFileIsLeftAlone) {
    test::UsageHome home;
    const std::string stored =
        R"( [{"cache":0,"model":"plain","ts":1767441600000,"output":0,"input":1000,"extra":[1,{"x":2}]},)"
        R"({"ts":1767441600000,"model":"plain","input":1,"output":0,"cache":0,"weight":5}] )";
    put_file(home.file("usage.json"), stored);
    const auto loaded = load_usage_entries(home.dir, std::nullopt);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].weight, std::optional<std::uint64_t>(23260));
    EXPECT_EQ(loaded[1].weight, std::optional<std::uint64_t>(5));
    EXPECT_EQ(loaded[0].input, 1000u);
    EXPECT_EQ(home.text("usage.json"), stored);
}

TEST(UsageFiles, ABadFileLoadsEmptyAndIsKeptAside) {
    const std::string good = R"({"ts":1,"model":"m","input":1,"output":2,"cache":3})";
    struct Case {
        const char* what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a missing ts", R"([{"model":"m","input":1,"output":2,"cache":3}])"},
        {"a missing model", R"([{"ts":1,"input":1,"output":2,"cache":3}])"},
        {"a key given twice", R"([{"ts":1,"ts":2,"model":"m","input":1,"output":2,"cache":3}])"},
        {"an unknown key given twice", R"([{"x":1,"ts":1,"model":"m","input":1,"output":2,"cache":3,"x":1}])"},
        {"a key given twice deeper down", R"([{"ts":1,"model":"m","input":1,"output":2,"cache":3,"x":[{"a":1,"a":1}]}])"},
        {"a bad escape", R"([{"ts":1,"model":"m\q","input":1,"output":2,"cache":3}])"},
        {"an entry that is no object", "[" + good + ",7]"},
        {"a trailing comma", "[" + good + ",]"},
        {"a fraction", R"([{"ts":1.5,"model":"m","input":1,"output":2,"cache":3}])"},
        {"a whole number written with a fraction", R"([{"ts":1,"model":"m","input":1.0,"output":2,"cache":3}])"},
        {"a negative count", R"([{"ts":1,"model":"m","input":-1,"output":2,"cache":3}])"},
        {"a count beyond 64 bits", R"([{"ts":1,"model":"m","input":18446744073709551616,"output":2,"cache":3}])"},
        {"a weight of the wrong type", R"([{"ts":1,"model":"m","input":1,"output":2,"cache":3,"weight":"9"}])"},
        {"a model that is no text", R"([{"ts":1,"model":7,"input":1,"output":2,"cache":3}])"},
        {"trailing text", "[" + good + "] x"},
        {"a second value", "[" + good + "][]"},
        {"an object for the list", good},
        {"half a file", "[" + good + ",{\"ts\":1,\"mod"},
        {"an empty file", ""},
    };
    for (const auto& c : cases) {
        test::UsageHome home;
        put_file(home.file("usage.json"), c.text);
        EXPECT_TRUE(load_usage_entries(home.dir, std::nullopt).empty()) << c.what;
        const auto names = names_in(home.dir);
        ASSERT_EQ(names.size(), 1u) << c.what;
        EXPECT_EQ(names[0], "usage.json.bad-" + std::to_string(test::k_quiet_noon)) << c.what;
        EXPECT_EQ(file_text(home.dir / names[0]), c.text) << c.what;
    }
    // The same rules hold for the meta file.
    for (const std::string& bad : {std::string(R"({"seq":1,"seq":2})"), std::string(R"({"reported_used":-1})"),
                                   std::string(R"({"pending":{"key":"k","used":1,"due":1}})"),
                                   std::string(R"({"seq":"1"})"), std::string("{} {}")}) {
        test::UsageHome home;
        put_file(home.file("usage_meta-a.json"), bad);
        EXPECT_EQ(load_usage_meta(home.dir, std::string("a")), UsageMeta{}) << bad;
        EXPECT_EQ(names_in(home.dir),
                  std::vector<std::string>{"usage_meta-a.json.bad-" + std::to_string(test::k_quiet_noon)})
            << bad;
    }
    // Keys the meta file may leave out.
    test::UsageHome home;
    put_file(home.file("usage_meta.json"), R"({"pending":{"key":"k","used":1,"due":1,"at":2},"other":1})");
    EXPECT_EQ(load_usage_meta(home.dir, std::nullopt),
              (UsageMeta{.pending = PendingReport{.key = "k", .used = 1, .due = 1, .at = 2}}));
}

TEST(UsageFiles, AccountKeys) {
    struct Case {
        std::string account;
        std::string key;
    };
    const std::vector<Case> cases = {
        {"user-42", "user-42"},
        {"a b+c", "a_b_c"},
        {"  padded\u3000", "padded"},
        {std::string(70, 'x'), std::string(64, 'x')},
        {"\u65e5\u672c\u8a9e\u306e\u30a2\u30ab\u30a6\u30f3\u30c8", "_________"},
        {std::string(30, 'a') + std::string(40, 'b') + "\u00e9", std::string(30, 'a') + std::string(34, 'b')},
        {"\u00e9t\u00e9@mail.example", "_t__mail_example"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(usage_account_file_key(c.account), c.key) << c.account;

    // 100 Japanese characters give 64 "_".
    std::string many;
    for (int i = 0; i < 100; ++i) many += "\u3042";
    EXPECT_EQ(usage_account_file_key(many), std::string(64, '_'));

    // The folder is made on the way, with its parents.
    test::UsageHome home;
    const std::filesystem::path dir = home.dir / "deeper";
    EXPECT_EQ(*usage_entries_path(dir, std::nullopt), dir / "usage.json");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(*usage_entries_path(dir, std::string(" \t")), dir / "usage.json");
    EXPECT_EQ(*usage_meta_path(dir, std::string(" \t")), dir / "usage_meta.json");
    EXPECT_EQ(*usage_entries_path(dir, std::string("a+b")), dir / "usage-a_b.json");
    EXPECT_EQ(*usage_meta_path(dir, std::string("a+b")), dir / "usage_meta-a_b.json");
    EXPECT_EQ(usage_entries_path(std::nullopt, std::nullopt).error().message(), "no app data dir");
    EXPECT_EQ(load_usage_entries(std::nullopt, std::nullopt), std::vector<state::UsageEntry>{});
}

}  // namespace
}  // namespace brind::usage
