// The gate's path questions over a real tree: links leading out (to a file, a folder,
// nowhere), siblings whose names only start like the project's, names that are not UTF-8.
#include "approval/path_tests.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// tmp/proj is the project; beside it a longer-named sibling, a folder outside and a home.
struct Tree {
    brind::testing::TempDir tmp{"brind-paths"};
    fs::path root = tmp.path() / "proj";
    fs::path outside = tmp.path() / "outside";
    // The data folder is handed over, never found through the environment.
    std::optional<fs::path> data = tmp.path() / "data";
    brind::testing::ScopedEnv env;

    Tree() {
        fs::create_directories(root / "src");
        fs::create_directories(tmp.path() / "proj-old");
        fs::create_directories(outside);
        fs::create_directories(tmp.path() / "home");
        fs::create_directories(*data / "attachments");
        std::ofstream(outside / "secret.txt") << "s";
        std::ofstream(root / "src/main.rs") << "fn main() {}";
        fs::create_symlink(outside / "secret.txt", root / "file_link");
        fs::create_symlink(outside, root / "dir_link");
        fs::create_symlink(outside / "gone", root / "dangling");
        fs::create_symlink("../../outside/gone/deeper", root / "src/relative_dangling");
        fs::create_symlink(root / "src", root / "inner_link");
        fs::create_symlink(root, tmp.path() / "root_link");
        env.set("HOME", (tmp.path() / "home").c_str());
        env.set("USERPROFILE", nullptr);
        env.set("XDG_DATA_HOME", (tmp.path() / "elsewhere").c_str());
    }
    std::string attachments(std::string_view name) const {
        return (*data / "attachments" / name).string();
    }
};

TEST(PathEscapesRoot, ResolvesThroughLinksAndComparesWholeComponents) {
    Tree t;
    const std::string tmp = t.tmp.path().string();
    const struct {
        std::string path;
        bool escapes;
    } cases[] = {
        {"", false},
        {"   ", false},
        {"src/main.rs", false},
        {" src/new-file.rs ", false},
        {".", false},
        {"./", false},
        {t.root.string(), false},
        {t.root.string() + "/", false},
        {"a/../b", false},
        {"inner_link/x.txt", false},
        {"..", true},
        {"../notes.txt", true},
        {"src/../../x", true},
        {"missing/../../x", true},
        {"src/./../..//proj/src", false},
        {"/etc/hosts", true},
        {"../proj-old/x", true},
        {tmp + "/proj-old", true},
        {tmp + "/proj-old/../proj/src", false},
        {"file_link", true},
        {"dir_link", true},
        {"dir_link/secret.txt", true},
        {"dir_link/new.txt", true},
        {"dir_link/new/deeper.txt", true},
        {"dangling", true},
        {"dangling/new.txt", true},
        {"src/relative_dangling", true},
        {"~/notes.md", true},
        {"~", false},  // a name in the project, not the home folder
    };
    for (const auto& c : cases) EXPECT_EQ(path_escapes_root(t.root, c.path), c.escapes) << '"' << c.path << '"';

    // A root reached through a link is judged by where it lies.
    EXPECT_FALSE(path_escapes_root(t.tmp.path() / "root_link", "src/main.rs"));
    EXPECT_TRUE(path_escapes_root(t.tmp.path() / "root_link", "../outside"));
    // Without a root on disk nothing can be shown to stay inside.
    EXPECT_TRUE(path_escapes_root(t.tmp.path() / "no-such-root", "x"));
    EXPECT_FALSE(path_escapes_root(t.tmp.path() / "no-such-root", " "));
}

// Two names whose display text is the same ("p\uFFFD") are still two folders.
TEST(PathEscapesRoot, NamesThatAreNotUtf8CompareAsBytes) {
    Tree t;
    const fs::path root = t.tmp.path() / "p\xff";
    fs::create_directories(root);
    fs::create_directories(t.tmp.path() / "p\xfe");
    EXPECT_FALSE(path_escapes_root(root, "../p\xff/x"));
    EXPECT_TRUE(path_escapes_root(root, "../p\xfe/x"));
    EXPECT_TRUE(path_escapes_root(root, (t.tmp.path() / "p\xfe").string()));
    EXPECT_TRUE(path_escapes_root(root, "../p\xef\xbf\xbd/x"));  // the display text itself
    EXPECT_TRUE(is_project_root(root, "."));
    EXPECT_FALSE(is_project_root(root, (t.tmp.path() / "p\xfe").string()));
}

TEST(OutsidePathOfTool, TheFirstEscapingArgumentWithItsKind) {
    Tree t;
    const struct {
        const char* tool;
        json args;
        std::optional<OutsidePath> found;
    } cases[] = {
        {"read_file", {{"path", " ../notes.txt "}}, OutsidePath{"../notes.txt", PathKind::read}},
        {"read_file", {{"path", "src/main.rs"}}, std::nullopt},
        {"list_dir", {{"path", "dir_link"}}, OutsidePath{"dir_link", PathKind::read}},
        {"grep", {{"path", "/etc"}, {"pattern", "x"}}, OutsidePath{"/etc", PathKind::read}},
        {"check_project", {{"path", "../proj-old"}}, OutsidePath{"../proj-old", PathKind::read}},
        {"write_file", {{"path", "/etc/hosts"}}, OutsidePath{"/etc/hosts", PathKind::write}},
        {"write_file", {{"path", "dir_link/new.conf"}}, OutsidePath{"dir_link/new.conf", PathKind::write}},
        {"edit_file", {{"path", "dangling/x"}}, OutsidePath{"dangling/x", PathKind::write}},
        {"make_dir", {{"path", "src/new"}}, std::nullopt},
        {"delete_path", {{"path", "file_link"}}, OutsidePath{"file_link", PathKind::write}},
        {"move_path", {{"from", "src/main.rs"}, {"to", "../x.rs"}}, OutsidePath{"../x.rs", PathKind::write}},
        {"move_path", {{"from", "../a"}, {"to", "../b"}}, OutsidePath{"../a", PathKind::write}},
        {"copy_path", {{"from", "src"}, {"to", "src2"}}, std::nullopt},
        {"use_skill", {{"name", "x"}, {"save", "~/skill.md"}}, OutsidePath{"~/skill.md", PathKind::write}},
        {"glob", {{"pattern", "/home/someone/**/*.md"}}, OutsidePath{"/home/someone/**/*.md", PathKind::read}},
        {"glob", {{"pattern", "../other/*.ts"}}, OutsidePath{"../other/*.ts", PathKind::read}},
        {"glob", {{"pattern", "~/{a,b}"}}, OutsidePath{"~/{a,b}", PathKind::read}},
        {"glob", {{"pattern", "..?/x"}}, OutsidePath{"..?/x", PathKind::read}},
        {"glob", {{"pattern", "**/*.ts"}}, std::nullopt},
        {"glob", {{"pattern", "src/../../*"}}, std::nullopt},
        {"glob", {{"pattern", "/" + t.root.string().substr(1) + "/src/[a-z]*.rs"}}, std::nullopt},
        {"glob", {{"pattern", "/etc"}}, OutsidePath{"/etc", PathKind::read}},
        {"read_file", {{"path", 3}}, std::nullopt},
        {"read_file", json::array({"../x"}), std::nullopt},
        {"bash", {{"path", "../x"}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outside_path_of_tool(c.tool, c.args, t.root), c.found) << c.tool << " " << c.args.dump();
}

TEST(OutsideMedia, TheProgramsOwnAttachmentsAreNotOutside) {
    Tree t;
    const std::string out = (t.outside / "pic.png").string();
    EXPECT_EQ(outside_media_path({{"path", t.attachments("a.png")}}, t.root, t.data), std::nullopt);
    EXPECT_EQ(outside_media_path({{"path", "~/pic.png"}}, t.root, t.data), "~/pic.png");
    EXPECT_EQ(outside_media_path({{"paths", {"src/a.png", 4, t.attachments("b.png"), " " + out + " "}}}, t.root, t.data), out);
    // No item of "paths" qualifies: "path" is looked at next.
    EXPECT_EQ(outside_media_path({{"paths", {"src/a.png"}}, {"path", "../c.png"}}, t.root, t.data), "../c.png");
    EXPECT_EQ(outside_media_path({{"paths", "../x.png"}}, t.root, t.data), std::nullopt);
    EXPECT_EQ(outside_media_path({{"path", "src/a.png"}}, t.root, t.data), std::nullopt);

    EXPECT_EQ(outside_source_picture({{"image", " " + out}}, t.root, t.data), out);
    EXPECT_EQ(outside_source_picture({{"image", t.attachments("c.png")}}, t.root, t.data), std::nullopt);
    EXPECT_EQ(outside_source_picture({{"image", "  "}}, t.root, t.data), std::nullopt);
    // A relative path is the project's, even where the attachments folder has no such name.
    EXPECT_EQ(outside_source_picture({{"image", "file_link"}}, t.root, t.data), "file_link");
    EXPECT_EQ(outside_media_path({{"path", "dir_link/p.png"}}, t.root, t.data), "dir_link/p.png");
    // Without a data folder no picture outside the project is the program's own.
    EXPECT_EQ(outside_media_path({{"path", t.attachments("a.png")}}, t.root, std::nullopt), t.attachments("a.png"));
    EXPECT_EQ(outside_source_picture({{"image", t.attachments("c.png")}}, t.root, std::nullopt), t.attachments("c.png"));
}

TEST(IsProjectRoot, OnlyTheRootItselfHoweverSpelled) {
    Tree t;
    const std::string abs = t.root.string();
    for (const std::string& path : std::vector<std::string>{".", "./", " . ", abs, abs + "/", abs + "//.", "src/..", "../proj"})
        EXPECT_TRUE(is_project_root(t.root, path)) << path;
    for (const char* path : {"./src", "src", "", "..", "../proj-old", "inner_link", "dir_link"})
        EXPECT_FALSE(is_project_root(t.root, path)) << path;
    EXPECT_TRUE(is_project_root(t.tmp.path() / "root_link", "."));
    EXPECT_TRUE(is_project_root(t.root, (t.tmp.path() / "root_link").string()));
    EXPECT_FALSE(is_project_root(t.tmp.path() / "gone", "."));
}

TEST(CheckProjectCommands, FolderOutsideFlagAndTheListerSeam) {
    Tree t;
    std::vector<fs::path> asked;
    const ProjectCheckLister lister = [&](const fs::path& folder) -> std::optional<std::vector<std::string>> {
        asked.push_back(folder);
        if (folder.filename() == "proj-old") return std::nullopt;
        return std::vector<std::string>{"cargo check", "npx tsc --noEmit"};
    };
    CheckCommands here = check_project_commands(json::object(), t.root, lister);
    EXPECT_EQ(here.commands, (std::vector<std::string>{"cargo check", "npx tsc --noEmit"}));
    EXPECT_FALSE(here.outside);
    EXPECT_FALSE(here.unknown);
    EXPECT_EQ(here.folder, t.root);

    CheckCommands other = check_project_commands({{"path", "../outside"}}, t.root, lister);
    EXPECT_TRUE(other.outside);
    EXPECT_EQ(other.folder, t.outside);
    CheckCommands linked = check_project_commands({{"path", "dir_link"}}, t.root, lister);
    EXPECT_TRUE(linked.outside);
    EXPECT_EQ(linked.folder, t.outside);
    EXPECT_EQ(asked, (std::vector<fs::path>{t.root, t.outside, t.outside}));

    EXPECT_TRUE(check_project_commands({{"path", "../proj-old"}}, t.root, lister).unknown);
    CheckCommands unknown = check_project_commands({{"path", "src"}}, t.root, nullptr);
    EXPECT_TRUE(unknown.unknown);
    EXPECT_TRUE(unknown.commands.empty());
    EXPECT_FALSE(unknown.outside);
    EXPECT_EQ(unknown.folder, t.root / "src");
}

TEST(ConnectorToolIsReadOnly, OnlyWhatTheRunningConnectorsSay) {
    EXPECT_FALSE(connector_tool_is_read_only("mcp__a__list", nullptr));
    const ReadOnlyToolTest test = [](std::string_view tool) { return tool == "mcp__a__list"; };
    EXPECT_TRUE(connector_tool_is_read_only("mcp__a__list", test));
    EXPECT_FALSE(connector_tool_is_read_only("mcp__a__delete", test));
}

TEST(CommandPathCandidates, NormalisedForProtectedFolderMatching) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> candidates;
    } cases[] = {
        {{"cat", "./Docs/Readme.md", "-Path:C:/Data/"}, {"cat", "docs\\readme.md", "-path:c:\\data", "c:\\data"}},
        {{".\\.\\X", "ÄRGER/", "./", "/"}, {"x", "ärger"}},
        {{"-", "-a:", "--x=y", "a:b"}, {"-", "-a:", "--x=y", "a:b"}},
        {{"-P:./Secret:More"}, {"-p:.\\secret:more", "secret:more"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(command_path_candidates(c.words), c.candidates) << c.words.size();
}

}  // namespace
}  // namespace brind::approval
