#include "approval/safe_command.hpp"

#include "command_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace brind::approval {
namespace {

using testing::CommandFixture;
using testing::write_text;
using Words = std::vector<std::string>;

TEST(SplitShellWords, QuotesOperatorsAndNoise) {
    const std::pair<const char*, Words> rows[] = {
        {"ls -la src", {"ls", "-la", "src"}},
        {"echo \"a b\" 'c;d'", {"echo", "a b", "c;d"}},
        {"echo \"\"x", {"echo", "x"}},
        {"a&&b||c|d;e&f", {"a", "&&", "b", "||", "c", "|", "d", ";", "e", "&", "f"}},
        {"echo hi>>out 2>err <in", {"echo", "hi", ">>", "out", ">", "err", "<", "in"}},
        {"ls 1>x", {"ls", ">", "x"}},
        {"ls 3>x", {"ls", ">", "x"}},
        {"ls \"2\">x", {"ls", "2", ">", "x"}},
        {"echo hi 2>&1", {"echo", "hi"}},
        {"echo a2>&1", {"echo", "a2", ">", "&", "1"}},
        {"echo '2>&1'", {"echo", "2>&1"}},
        {"ls ;; ls", {"ls", ";", ";", "ls"}},
        {"echo \"open", {"echo", "open"}},
        {"a\tb", {"a", "b"}},
    };
    for (const auto& [command, words] : rows) EXPECT_EQ(split_shell_words(command), words) << command;
}

TEST(ArgumentIsRisky, PathsOutsideAndSecrets) {
    const std::pair<const char*, bool> rows[] = {
        {"src/main.rs", false}, {"-la", false},       {"/s", false},          {"/q", false},
        {"/", true},            {"/etc", true},       {"..", true},           {"a/../b", true},
        {"~/.bashrc", true},    {"~", true},          {"\\x", true},          {"C:\\x.txt", true},
        {"$HOME", true},        {"http://x", true},   {"--out=/etc/x", true}, {"-Path:C:\\", true},
        {"HKCU:\\Software", true}, {"env:", true},    {"env:path", false},    {"Registry::HKEY_LOCAL_MACHINE", true},
        {"x\\Registry::HKLM", true}, {".?", true},    {".*", true},           {".[.]", true},
        {"*", false},           {"?.", false},        {"src/*.rs", false},    {"-f/etc/shadow", true},
        {"-f../x", true},       {".?/.?/etc/passwd", true},
    };
    for (const auto& [word, risky] : rows) EXPECT_EQ(argument_is_risky(word), risky) << word;
    EXPECT_TRUE(touches_git_folder(".git"));
    EXPECT_TRUE(touches_git_folder("src/.GIT/config"));
    EXPECT_TRUE(touches_git_folder("a\\.Git"));
    EXPECT_FALSE(touches_git_folder(".gitignore"));
}

TEST(SafeCommand, EdgeCasesOfTheAllowList) {
    CommandFixture fx;
    const std::pair<const char*, bool> rows[] = {
        {"ls -la src", true},
        {"ls -la /etc", false},
        {"ls ..", false},
        {"cat ~/.bashrc", false},
        {"type C:\\x.txt", false},
        {"dir /s", true},
        {"git status && git diff", true},
        {"git status; rm x", false},
        {"git push", false},
        {"git remote add origin x", false},
        {"git remote -v", true},
        {"git remote", true},
        {"git", false},
        {"git branch", true},
        {"git branch -a -v --show-current", true},
        {"git branch newname", false},
        {"git branch --delete old", false},
        {"git branch -f main", false},
        {"git branch --move a b", false},
        {"grep -r foo . | head -n 5", true},
        {"echo hi > out.txt", true},
        {"echo hi > /tmp/x", false},
        {"echo hi 2>&1", true},
        {"ls 2>err.txt", true},
        {"echo $HOME", false},
        {"echo $(date)", false},
        {"ls & ls", false},
        {"ls && ls", true},
        {"ls .git", false},
        {"cat src/.GIT/config", false},
        {"Get-ChildItem -Path:C:\\", false},
        {"Get-ChildItem HKCU:\\Software", false},
        {"Get-Item Registry::HKEY_LOCAL_MACHINE", false},
        {"C:\\tools\\ls.exe", false},
        {"LS.EXE", true},
        {"npm install", false},
        {"npm install --ignore-scripts", true},
        {"npm ci --silent --ignore-scripts", true},
        {"npm install left-pad --ignore-scripts", false},
        {"npm i -g=true --ignore-scripts", false},
        {"npm i --global=true --ignore-scripts", false},
        {"npm i --location=global --ignore-scripts", false},
        {"npm -v", true},
        {"npm publish", false},
        {"npm", false},
        {"yarn", false},
        {"npm run build", true},
        {"npm run build --script-shell=sh", false},
        {"npx tsc", true},
        {"npx jest", false},
        {"npx playwright install", false},
        {"python -m pytest -q", true},
        {"python script.py", false},
        {"python --version", true},
        {"python -m pip install x", false},
        {"cargo test", true},
        {"cargo --config x=1 build", false},
        {"cargo build --config=x", false},
        {"go test ./...", true},
        {"go test -exec sh ./...", false},
        {"go build -toolexec=x", false},
        {"go vet -vettool=x", false},
        {"rg foo src", true},
        {"rg --pre sh foo", false},
        {"rg --pre=sh foo", false},
        {"sort notes.txt", true},
        {"sort --compress-program=sh notes.txt", false},
        {"sort --compress=sh notes.txt", false},
        {"sort -o notes.txt notes.txt", false},
        {"git diff --output=x.txt", false},
        {"dotnet build", true},
        {"node --version", true},
        {"node", false},
        {"mkdir build", true},
        {"mkdir /x", false},
    };
    for (const auto& [command, safe] : rows) EXPECT_EQ(is_safe_to_autorun(command, fx.project()), safe) << command;
}

TEST(SafeCommand, LocalNpxToolIsARegularFile) {
    CommandFixture fx;
    EXPECT_TRUE(npx_tool_is_local(fx.project(), "tsc"));
    EXPECT_FALSE(npx_tool_is_local(fx.project(), "jest"));
    std::filesystem::create_directories(fx.project() / "node_modules" / ".bin" / "jest");
    EXPECT_FALSE(npx_tool_is_local(fx.project(), "jest"));  // a folder
    write_text(fx.project() / "node_modules" / ".bin" / "vite.cmd", "x");
    EXPECT_TRUE(npx_tool_is_local(fx.project(), "vite"));
}

TEST(SafeCommand, NodeRunsOnlyUnchangedBuiltinScripts) {
    CommandFixture fx;
    const std::map<std::string, std::string> assets = {
        {"assets/render-video.mjs", "render();\n"},
        {"assets/motion.js", "move();\n"},
    };
    BuiltinFileLookup lookup = [&](std::string_view rel) -> std::optional<std::string> {
        auto it = assets.find(std::string(rel));
        if (it == assets.end()) return std::nullopt;
        return it->second;
    };
    auto kit = fx.project() / "kit";
    write_text(kit / "render-video.mjs", "render();\r\n");  // CR LF copy still matches
    write_text(kit / "motion.js", "move();\n");
    write_text(kit / "other.txt", "anything");
    auto safe = [&](const BuiltinFileLookup& l) { return is_safe_to_autorun("node kit/render-video.mjs", fx.project(), l); };

    EXPECT_TRUE(safe(lookup));
    EXPECT_FALSE(safe({})) << "without the built-in table no script is built in";
    EXPECT_EQ(file_matches_builtin_asset(kit / "other.txt", lookup), AssetMatch::not_an_asset);

    write_text(kit / "motion.js", "move(); steal();\n");
    EXPECT_FALSE(safe(lookup)) << "an edited asset beside the script";
    write_text(kit / "motion.js", "move();\n");
    write_text(kit / "render-video.mjs", "render(); steal();\n");
    EXPECT_FALSE(safe(lookup)) << "an edited script";
    std::filesystem::remove(kit / "render-video.mjs");
    std::filesystem::create_directory(kit / "render-video.mjs");
    EXPECT_EQ(file_matches_builtin_asset(kit / "render-video.mjs", lookup), AssetMatch::mismatch);
}

}  // namespace
}  // namespace brind::approval
