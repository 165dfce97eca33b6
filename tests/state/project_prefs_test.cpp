#include "state/project_prefs.hpp"

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "state/path_key.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

using brind::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string read(const fs::path& p) { return brind::files::read_file(p).value(); }

// Each test starts from an empty table bound to its own data folder.
class ProjectPrefsTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_project_prefs_for_tests();
        brind::runtime::set_clock_for_tests(&clock_);
    }
    void TearDown() override {
        brind::runtime::set_clock_for_tests(nullptr);
        reset_project_prefs_for_tests();
    }
    fs::path prefs_file() const { return data_.path() / "project_prefs.json"; }
    fs::path aside_file() const { return data_.path() / "project_prefs.json.damaged-1700000000000"; }

    brind::runtime::ManualClock clock_{1'700'000'000'000ULL};
    TempDir data_;
};

}  // namespace

TEST(NormalizePathKey, Cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "Real" / "Sub");
    fs::create_directory_symlink(dir.path() / "Real", dir.path() / "Link");
    auto key_of = [](const fs::path& p) { return normalize_path_key(p.string()); };
    std::string real_key = key_of(dir.path() / "Real" / "Sub");

    EXPECT_EQ(key_of(dir.path() / "Link" / "Sub"), real_key);           // links resolved
    EXPECT_EQ(key_of(dir.path() / "Real" / "Sub" / ".." / "Sub"), real_key);
    EXPECT_EQ(normalize_path_key((dir.path() / "Link" / "Sub").string() + "///"), real_key);
    EXPECT_EQ(real_key.find('/'), std::string::npos);
    EXPECT_TRUE(real_key.ends_with("\\real\\sub")) << real_key;
    // Missing names after an existing part are appended unchanged, then lower-cased.
    EXPECT_EQ(key_of(dir.path() / "Link" / "New" / "ÄBC"),
              real_key.substr(0, real_key.size() - 4) + "\\new\\äbc");

    EXPECT_EQ(normalize_path_key("/home/nobody-brind/Apps/Shop/"), "\\home\\nobody-brind\\apps\\shop");
    EXPECT_EQ(normalize_path_key("no-such-rel-brind/A"), "no-such-rel-brind\\a");
    EXPECT_EQ(normalize_path_key("/nonexistent-brind/\xff"), "\\nonexistent-brind\\\xEF\xBF\xBD");
    EXPECT_EQ(normalize_path_key(""), "");
}

TEST_F(ProjectPrefsTest, KeyedCaseInsensitivelyAndSavedInOrder) {
    ASSERT_TRUE(load_project_prefs(data_.path()));
    ProjectPrefs prefs{true, "  npm test  ", {"/srv/data"}};
    ASSERT_TRUE(store_project_prefs("  /home/nobody-brind/Apps/Shop/ ", prefs));

    ProjectPrefs expected{true, "npm test", {"/srv/data"}};
    EXPECT_EQ(project_prefs_for("/home/nobody-brind/apps/shop"), expected);
    EXPECT_EQ(project_prefs_for("/home/nobody-brind/Apps/Shop/"), expected);
    EXPECT_EQ(project_prefs_for("/home/nobody-brind/other"), ProjectPrefs{});

    EXPECT_EQ(read(prefs_file()),
              "{\n"
              "  \"\\\\home\\\\nobody-brind\\\\apps\\\\shop\": {\n"
              "    \"verify\": true,\n"
              "    \"testCommand\": \"npm test\",\n"
              "    \"protected\": [\n"
              "      \"/srv/data\"\n"
              "    ]\n"
              "  }\n"
              "}");

    // A fresh load reads the same table back.
    reset_project_prefs_for_tests();
    ASSERT_TRUE(load_project_prefs(data_.path()));
    EXPECT_EQ(project_prefs_for("/HOME/nobody-brind/APPS/SHOP"), expected);
}

TEST_F(ProjectPrefsTest, DefaultsRemoveTheEntry) {
    ASSERT_TRUE(load_project_prefs(data_.path()));
    ASSERT_TRUE(store_project_prefs("/nonexistent-brind/a", ProjectPrefs{false, "x", {}}));
    ASSERT_TRUE(store_project_prefs("/nonexistent-brind/b", ProjectPrefs{true, std::nullopt, {}}));
    ASSERT_TRUE(store_project_prefs("/nonexistent-brind/a", ProjectPrefs{false, "   ", {"  ", ""}}));

    EXPECT_EQ(project_prefs_for("/nonexistent-brind/a"), ProjectPrefs{});
    auto doc = brind::json::parse_strict(read(prefs_file())).value();
    EXPECT_FALSE(doc.contains("\\nonexistent-brind\\a"));
    EXPECT_TRUE(doc.contains("\\nonexistent-brind\\b"));
    EXPECT_TRUE(doc["\\nonexistent-brind\\b"]["testCommand"].is_null());
}

TEST_F(ProjectPrefsTest, ProtectedEntriesNormalised) {
    TempDir project;
    fs::create_directories(project.path() / "src" / "db");
    const std::string root = project.path().string();
    ASSERT_TRUE(store_project_prefs(
        root, ProjectPrefs{false, std::nullopt,
                           {"src/db", " ./src/db/ ", "", "missing/x", "/nonexistent-brind/abs", "SRC/DB"}}));
    // "SRC/DB" does not exist on a case-sensitive disk, so it stays as joined; its key
    // equals that of src/db and it is dropped as a duplicate.
    EXPECT_EQ(project_prefs_for(root).protected_paths,
              (std::vector<std::string>{root + "/src/db", root + "/missing/x", "/nonexistent-brind/abs"}));
}

TEST_F(ProjectPrefsTest, ValidFileLoads) {
    write(prefs_file(), R"({"\\a": {"verify": true, "extra": 1}, "\\b": {"testCommand": null, "protected": ["/x"]}})");
    ASSERT_TRUE(load_project_prefs(data_.path()));
    EXPECT_EQ(project_prefs_for("/a"), (ProjectPrefs{true, std::nullopt, {}}));
    EXPECT_EQ(project_prefs_for("/b"), (ProjectPrefs{false, std::nullopt, {"/x"}}));
}

TEST_F(ProjectPrefsTest, DamagedFileKeptAsideBeforeTheTableStartsEmpty) {
    const std::vector<std::string> bad = {
        "{not json",
        "[]",
        R"({"\\a": 5})",
        R"({"\\a": {"verify": "yes"}})",
        R"({"\\a": {"verify": true, "verify": false}})",
        R"({"\\a": {"protected": [1]}})",
        R"({"\\a": {}} trailing)",
    };
    for (const auto& text : bad) {
        reset_project_prefs_for_tests();
        fs::remove(aside_file());
        write(prefs_file(), text);
        auto loaded = load_project_prefs(data_.path());
        ASSERT_FALSE(loaded) << text;
        EXPECT_NE(loaded.error().message().find("kept aside"), std::string::npos) << text;
        EXPECT_EQ(read(aside_file()), text);
        EXPECT_FALSE(fs::exists(prefs_file())) << text;
        EXPECT_EQ(project_prefs_for("/a"), ProjectPrefs{}) << text;
    }
    // The table works from empty and writes a new file; the damaged copy stays.
    ASSERT_TRUE(store_project_prefs("/nonexistent-brind/c", ProjectPrefs{true, std::nullopt, {}}));
    EXPECT_TRUE(fs::exists(prefs_file()));
    EXPECT_TRUE(fs::exists(aside_file()));
}

TEST_F(ProjectPrefsTest, FileThatCannotBeKeptAsideIsNeverWrittenOver) {
    write(prefs_file(), "{broken");
    // A non-empty folder at the aside name makes the rename fail.
    write(aside_file() / "occupied", "");
    ASSERT_FALSE(load_project_prefs(data_.path()));

    auto stored = store_project_prefs("/nonexistent-brind/d", ProjectPrefs{true, std::nullopt, {}});
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().message().find("not saved"), std::string::npos);
    EXPECT_EQ(read(prefs_file()), "{broken");
    // The change is kept in memory for this run.
    EXPECT_TRUE(project_prefs_for("/nonexistent-brind/d").verify);
}

TEST_F(ProjectPrefsTest, FailedWriteKeepsTheNewValue) {
    write(data_.path() / "plainfile", "");
    ASSERT_TRUE(load_project_prefs(data_.path() / "plainfile" / "sub"));
    EXPECT_FALSE(store_project_prefs("/nonexistent-brind/e", ProjectPrefs{true, "make check", {}}));
    EXPECT_EQ(project_prefs_for("/nonexistent-brind/e").test_command, "make check");
}

TEST_F(ProjectPrefsTest, WithoutDataFolderNothingIsWritten) {
    ASSERT_TRUE(load_project_prefs(std::nullopt));
    ASSERT_TRUE(store_project_prefs("/nonexistent-brind/f", ProjectPrefs{true, std::nullopt, {}}));
    EXPECT_TRUE(project_prefs_for("/nonexistent-brind/f").verify);
    EXPECT_FALSE(fs::exists(prefs_file()));
}

TEST(ProjectSafetyHints, SuggestsDataFoldersTwoLevelsDeep) {
    TempDir project;
    const fs::path& p = project.path();
    fs::create_directories(p / "Data");
    fs::create_directories(p / "node_modules" / "uploads");
    fs::create_directories(p / "node_modules" / "deep" / "db");  // depth 2: not looked at
    fs::create_directories(p / "bin" / "db");
    fs::create_directories(p / "OBJ" / "prod");
    fs::create_directories(p / "elsewhere");
    fs::create_directory_symlink(p / "elsewhere", p / "backup");
    write(p / "storage", "a file, not a folder");
    write(p / "package.json", R"({"scripts": {"test": "vitest"}})");

    auto hints = project_safety_hints("  " + p.string() + "  ");
    EXPECT_EQ(hints.test_command, "npm test");
    EXPECT_EQ(hints.suggested_protected, (std::vector<std::string>{"Data", "node_modules/uploads"}));
    EXPECT_EQ(brind::json::to_compact(safety_hints_json(hints)),
              R"({"testCommand":"npm test","suggestedProtected":["Data","node_modules/uploads"]})");
}

TEST(ProjectSafetyHints, KeepsFirstTwelveInByteOrder) {
    TempDir project;
    const std::vector<std::string> names = {"db", "data", "prod", "live", "backup", "backups", "storage"};
    for (const char* group : {"a", "b"})
        for (const auto& n : names) fs::create_directories(project.path() / group / n);
    auto hints = project_safety_hints(project.path().string());
    std::vector<std::string> all;
    for (const char* group : {"a", "b"})
        for (const auto& n : names) all.push_back(std::string(group) + "/" + n);
    std::sort(all.begin(), all.end());
    all.resize(12);
    EXPECT_EQ(hints.suggested_protected, all);
}

TEST(ProjectSafetyHints, MissingPathGivesNothing) {
    auto hints = project_safety_hints("/nonexistent-brind/project");
    EXPECT_EQ(hints.test_command, std::nullopt);
    EXPECT_TRUE(hints.suggested_protected.empty());
    EXPECT_EQ(brind::json::to_compact(safety_hints_json(hints)), R"({"testCommand":null,"suggestedProtected":[]})");
}
