#include "state/test_command.hpp"

#include "fixtures/as_test_user.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using brind::state::detect_test_command;

namespace {

using brind::testing::TempDir;

// A name ending in "/" is a folder; otherwise a file with the given text.
void make_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& entries) {
    for (const auto& [name, content] : entries) {
        fs::path p = root / name;
        if (name.ends_with('/')) {
            fs::create_directories(p);
        } else {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << content;
        }
    }
}

const char* k_real_script = R"({"scripts": {"test": "jest"}})";
const char* k_npm_placeholder =
    R"({"scripts": {"test": "echo \"Error: no test specified\" && exit 1"}})";

}  // namespace

TEST(DetectTestCommand, RulesInOrder) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"empty folder", {}, std::nullopt},
        {"npm placeholder falls through to cargo",
         {{"package.json", k_npm_placeholder}, {"Cargo.toml", ""}},
         "cargo test"},
        {"pnpm lock wins over yarn",
         {{"package.json", k_real_script}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}},
         "pnpm test"},
        {"yarn lock", {{"package.json", k_real_script}, {"yarn.lock", ""}}, "yarn test"},
        {"no lock file", {{"package.json", k_real_script}}, "npm test"},
        {"a single space is a script", {{"package.json", R"({"scripts": {"test": " "}})"}}, "npm test"},
        {"empty script", {{"package.json", R"({"scripts": {"test": ""}})"}}, std::nullopt},
        {"non-string script", {{"package.json", R"({"scripts": {"test": 1}})"}}, std::nullopt},
        {"scripts not an object", {{"package.json", R"({"scripts": [1]})"}}, std::nullopt},
        {"package.json not an object", {{"package.json", "[1,2]"}}, std::nullopt},
        {"invalid package.json", {{"package.json", "{not json"}}, std::nullopt},
        {"invalid package.json then go", {{"package.json", "{"}, {"go.mod", ""}}, "go test ./..."},
        {"solution name lower-cased", {{"App.SLN", ""}}, "dotnet test"},
        {"csproj", {{"web.csproj", ""}}, "dotnet test"},
        {"solution one level down is not found", {{"src/App.sln", ""}}, std::nullopt},
        {"cargo before go", {{"Cargo.toml", ""}, {"go.mod", ""}}, "cargo test"},
        {"a folder named Cargo.toml counts", {{"Cargo.toml/", ""}}, "cargo test"},
        {"conftest only", {{"conftest.py", ""}}, "python -m pytest"},
        {"pytest.ini", {{"pytest.ini", ""}}, "python -m pytest"},
        {"tests with requirements only", {{"tests/", ""}, {"requirements.txt", ""}}, std::nullopt},
        {"tests with setup.py", {{"tests/", ""}, {"requirements.txt", ""}, {"setup.py", ""}},
         "python -m pytest"},
        {"tests with pyproject", {{"tests/", ""}, {"pyproject.toml", ""}}, "python -m pytest"},
        {"pyproject without tests", {{"pyproject.toml", ""}}, std::nullopt},
        {"the placeholder check is case-sensitive",
         {{"package.json", R"({"scripts": {"test": "echo No Test Specified"}})"}},
         "npm test"},
        {"package.json that is a folder", {{"package.json/", ""}, {"go.mod", ""}}, "go test ./..."},
        {"a folder named like a project file counts", {{"Web.CSPROJ/", ""}}, "dotnet test"},
        {"dotnet before go", {{"go.mod", ""}, {"App.sln", ""}}, "dotnet test"},
        {"a name that only contains .sln", {{"app.sln.bak", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        make_tree(dir.path(), c.entries);
        EXPECT_EQ(detect_test_command(dir.path()), c.expected) << c.name;
    }
}

TEST(DetectTestCommand, MissingOrEmptyPathGivesNothing) {
    TempDir dir;
    EXPECT_EQ(detect_test_command(dir.path() / "gone"), std::nullopt);
    EXPECT_EQ(detect_test_command(fs::path()), std::nullopt);
}

TEST(DetectTestCommand, SymlinkedLockFileIsFollowed) {
    TempDir dir;
    make_tree(dir.path(), {{"package.json", k_real_script}, {"real.lock", ""}});
    fs::create_symlink(dir.path() / "real.lock", dir.path() / "yarn.lock");
    EXPECT_EQ(detect_test_command(dir.path()), "yarn test");
    // A dangling link fails the metadata query, so it is not there.
    fs::remove(dir.path() / "real.lock");
    EXPECT_EQ(detect_test_command(dir.path()), "npm test");
}

// Run as a user who may look names up in the folder but not list it or read its files.
TEST(DetectTestCommand, UnreadableFilesPassToLaterRules) {
    if (::geteuid() != 0 || !brind::testing::test_user_ids()) GTEST_SKIP() << "needs root and the user brind-test";
    TempDir dir;
    make_tree(dir.path(), {{"package.json", k_real_script}, {"App.sln", ""}, {"go.mod", ""}});
    fs::permissions(dir.path() / "package.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto seen = brind::testing::run_as_test_user([&] { return detect_test_command(dir.path()).value_or("none"); });
    EXPECT_EQ(seen, "go test ./...");
}
