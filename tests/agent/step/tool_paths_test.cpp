#include "agent/step/tool_paths.hpp"

#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::agent {
namespace {

namespace fs = std::filesystem;

TEST(ToolPathKey, SpellingsOfOneFileShareAKeyAndCaseIsKept) {
    const std::optional<fs::path> project = fs::path("/work/p");
    const std::string key = tool_path_key("src/a.ts", project);
    EXPECT_EQ(key, "/work/p/src/a.ts");
    for (const char* spelling : {"./src/a.ts", "src\\a.ts", "  /work/p/src/a.ts ", "lib/../src/a.ts", "src//a.ts",
                                 ".\\src\\.\\a.ts"})
        EXPECT_EQ(tool_path_key(spelling, project), key) << spelling;
    EXPECT_NE(tool_path_key("Readme.md", project), tool_path_key("README.md", project));
    EXPECT_EQ(tool_path_key("./", project), "/work/p");
    EXPECT_EQ(tool_path_key("src/", project), "/work/p/src");
}

TEST(ToolPathKey, WithoutAProjectRelativePathsStayRelative) {
    EXPECT_EQ(tool_path_key("./src\\a.ts", std::nullopt), "src/a.ts");
    EXPECT_EQ(tool_path_key("b/../a", std::nullopt), "a");
    EXPECT_EQ(tool_path_key("/x/./y", std::nullopt), "/x/y");
}

TEST(ToolPathKey, DisplayFormIsProjectRelative) {
    const std::optional<fs::path> project = fs::path("/work/p");
    EXPECT_EQ(claim_display_path(tool_path_key("./src/a.ts", project), project), "src/a.ts");
    EXPECT_EQ(claim_display_path("/work/other/a.ts", project), "/work/other/a.ts");
    EXPECT_EQ(claim_display_path("/work/p2/a.ts", project), "/work/p2/a.ts");
}

TEST(ExpandTildePath, HomeBaseAndPlainNames) {
    testing::ScopedEnv env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", "/home/u");
    const fs::path base = "/p";
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"notes.md", "/p/notes.md"},      {" ~/notes.md ", "/home/u/notes.md"}, {"~\\\\x", "/home/u/x"},
        {"~//x", "/home/u/x"},            {"~x", "/p/~x"},                       {"/etc/hosts", "/etc/hosts"},
        {"~", "/p/~"},                    {"", "/p/"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_tilde_path(c.in, base), fs::path(c.out)) << c.in;
    EXPECT_EQ(expand_tilde_path("a", "/p/"), fs::path("/p/a"));
}

TEST(ResolvePathArgument, OnlyNonBlankStringsChange) {
    nlohmann::json v = "img/a.png";
    resolve_path_argument("/p", v);
    EXPECT_EQ(v, "/p/img/a.png");
    for (nlohmann::json other : {nlohmann::json("   "), nlohmann::json(3), nlohmann::json(nullptr)}) {
        const nlohmann::json before = other;
        resolve_path_argument("/p", other);
        EXPECT_EQ(other, before);
    }
}

TEST(FileClaims, OwnersAndSpellings) {
    FileClaims claims;
    claims.project = fs::path("/work/p");
    EXPECT_EQ(claim_file_for_owner(claims, "src/a.ts", "helper-1"), std::nullopt);
    EXPECT_EQ(claim_file_for_owner(claims, "./src/a.ts", "helper-1"), std::nullopt);  // the same owner again
    EXPECT_EQ(claim_file_for_owner(claims, "/work/p/src/../src/a.ts", "helper-2"), "helper-1");
    EXPECT_EQ(claim_file_for_owner(claims, "src/A.ts", "helper-2"), std::nullopt);  // another file on Linux
    clear_file_claims(claims);
    EXPECT_EQ(claim_file_for_owner(claims, "src/a.ts", "helper-2"), std::nullopt);
}

TEST(FileClaims, TwoThreadsClaimingOneFileAtOnceHaveOneWinner) {
    for (int round = 0; round < 200; ++round) {
        FileClaims claims;
        claims.project = fs::path("/work/p");
        std::latch start(2);
        std::optional<std::string> a, b;
        std::thread t1([&] {
            start.arrive_and_wait();
            a = claim_file_for_owner(claims, "src/a.ts", "helper-1");
        });
        std::thread t2([&] {
            start.arrive_and_wait();
            b = claim_file_for_owner(claims, "./src\\a.ts", "helper-2");
        });
        t1.join();
        t2.join();
        ASSERT_NE(a.has_value(), b.has_value()) << "round " << round;
        EXPECT_EQ(a.value_or(*b), a ? "helper-2" : "helper-1");
    }
}

TEST(CreatePrivateFolders, MissingFoldersAreTheUsersAlone) {
    testing::TempDir dir;
    const fs::path deep = dir.path() / "a" / "b";
    ASSERT_TRUE(create_private_folders(deep));
    for (const fs::path& p : {dir.path() / "a", deep}) {
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_FALSE(create_private_folders(dir.path() / "file" / "sub"));
}

}  // namespace
}  // namespace brind::agent
