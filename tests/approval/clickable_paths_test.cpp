// Clicked paths over a real tree, and the four commands with a recording xdg-open first on
// PATH: what it was asked to open, that it is reaped, and which pictures enter the scope.
#include "fixtures/command_call.hpp"
#include "approval/approval_commands.hpp"
#include "approval/clickable_paths.hpp"

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "shell/file_scope.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace brind::approval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Value = nlohmann::ordered_json;
using brind::testing::ScopedEnv;
using brind::testing::TempDir;

constexpr std::string_view k_png_signature = "\x89PNG\r\n\x1a\n";

void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using brind::testing::eventually;

TEST(ResolveLinkTarget, ClickedTextsOverARealTree) {
    TempDir tmp("brind-links");
    const fs::path base = tmp.path() / "proj";
    write(base / "src/main.rs", "fn main() {}");
    write(base / "a b.txt", "x");
    write(base / "ab", "x");
    write(base / "weird:", "x");
    write(tmp.path() / "home/notes.txt", "x");
    fs::create_symlink(base / "gone.rs", base / "dangling.rs");
    ScopedEnv env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", (tmp.path() / "home").c_str());

    const std::string abs = (base / "src/main.rs").string();
    struct Case {
        std::string text;
        std::optional<fs::path> hit;
    };
    const Case cases[] = {
        {"`src/main.rs:12:5`", base / "src/main.rs"},
        {"src/main.rs:12", base / "src/main.rs"},
        {" \"'src/main.rs'\" ", base / "src/main.rs"},
        {"./././src/main.rs", base / "src/main.rs"},
        {".\\.\\src/main.rs", base / "src/main.rs"},
        {abs + ":3", abs},
        {"~/notes.txt", tmp.path() / "home/notes.txt"},
        {"file://" + (base / "a%20b.txt").string(), base / "a b.txt"},
        {"FILE://localhost" + (base / "a b.txt").string(), base / "a b.txt"},
        {"file://example.com" + abs, std::nullopt},
        {"https://example.com/src/main.rs", std::nullopt},
        {"src/main.rs:", std::nullopt},  // a lone colon ends the list: only the text itself
        {"weird:", base / "weird:"},
        {"ab:1", std::nullopt},  // "ab" is too short to lose its line number
        {"missing.rs:3", std::nullopt},
        {"dangling.rs", std::nullopt},
        {"``", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_link_target(c.text, base), c.hit) << c.text;

    env.set("HOME", nullptr);
    EXPECT_EQ(resolve_link_target("~/notes.txt", base), std::nullopt);
}

TEST(LinkBaseFolders, GivenProjectElseOpenProjectThenWorkspace) {
    const fs::path open = "/open", ws = "/ws";
    using V = std::vector<fs::path>;
    EXPECT_EQ(link_base_folders(std::string(" /given "), open, ws), (V{"/given", ws}));
    EXPECT_EQ(link_base_folders(std::string("  "), open, ws), (V{open, ws}));
    EXPECT_EQ(link_base_folders(std::nullopt, std::nullopt, ws), (V{ws}));
}

// The commands on their own dispatcher, with a recording xdg-open first on PATH.
class PathCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(workspace);
        fs::create_directories(project);
        const fs::path bin = tmp.path() / "bin";
        write(bin / "xdg-open", "#!/bin/sh\necho $$ > \"" + (tmp.path() / "opener.pid").string() + ".tmp\"\n"
                                "printf '%s\\n' \"$@\" > \"" + record.string() + ".tmp\"\n"
                                "mv \"" + record.string() + ".tmp\" \"" + record.string() + "\"\n"
                                "mv \"" + (tmp.path() / "opener.pid").string() + ".tmp\" \"" +
                                (tmp.path() / "opener.pid").string() + "\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        env.set("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str());

        state::Settings settings = state::fresh_settings();
        settings.workspace_dir = workspace.string();
        services->state = state::AppState::create(std::move(settings), project);
        services->file_scope = scope;
        dispatcher = std::make_unique<commands::Dispatcher>([](std::function<void()> task) { task(); }, services);
        register_approval_commands(*dispatcher);
    }

    shell::ReplyOutcome call(const std::string& name, json args) {
        return brind::testing::call_command(*dispatcher, name, std::move(args));
    }

    // The folder xdg-open was asked to open, once it has run; the opener must be reaped.
    std::string opened() {
        const fs::path pid_file = tmp.path() / "opener.pid";
        if (!eventually([&] { return fs::exists(record) && fs::exists(pid_file); })) return "(never opened)";
        std::string pid = read_text(pid_file);
        pid.erase(pid.find_last_not_of("\n") + 1);
        EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + pid); })) << "xdg-open " << pid << " not reaped";
        std::string args = read_text(record);
        fs::remove(record);
        fs::remove(pid_file);
        return args;
    }

    TempDir tmp{"brind-path-cmds"};
    fs::path workspace = tmp.path() / "ws";
    fs::path project = tmp.path() / "proj";
    fs::path record = tmp.path() / "opened.txt";
    ScopedEnv env;
    std::shared_ptr<shell::FileScope> scope = std::make_shared<shell::FileScope>();
    std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
    std::unique_ptr<commands::Dispatcher> dispatcher;
};

TEST_F(PathCommands, ShowPathInFolderOpensTheHoldingFolderAndReapsTheOpener) {
    write(project / "src/app.ts", "x");
    write(workspace / "only-here.md", "x");

    auto r = call("show_path_in_folder", json{{"path", "`src/app.ts:10:2`"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Value(nullptr));
    EXPECT_EQ(opened(), (project / "src").string() + "\n");

    // A blank project argument falls back to the open project, then to the workspace.
    r = call("show_path_in_folder", json{{"path", "only-here.md"}, {"project", " "}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(opened(), workspace.string() + "\n");

    // A folder is opened itself.
    r = call("show_path_in_folder", json{{"path", "src"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(opened(), (project / "src").string() + "\n");

    r = call("show_path_in_folder", json{{"path", "nowhere.ts"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Value("not found on this PC"));
}

TEST_F(PathCommands, RevealPathTakesTheTextAsItStands) {
    write(project / "docs/guide.md", "x");
    auto r = call("reveal_path", json{{"path", " " + (project / "docs/guide.md").string() + " "}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(opened(), (project / "docs").string() + "\n");

    fs::remove_all(project / "docs");
    r = call("reveal_path", json{{"path", (project / "docs/guide.md").string()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Value("that folder is gone"));
    // Relative text is not resolved against anything.
    write(project / "rel.md", "x");
    r = call("reveal_path", json{{"path", "rel.md"}});
    EXPECT_EQ(r.value, Value("that folder is gone"));
}

TEST_F(PathCommands, PathTargetAnswersThePathOrNull) {
    write(project / "lib/a.py", "x");
    auto r = call("path_target", json{{"path", "lib"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Value({{"path", (project / "lib").string()}, {"isDir", true}}));
    r = call("path_target", json{{"path", "./lib/a.py:4"}});
    EXPECT_EQ(r.value, Value({{"path", (project / "lib/a.py").string()}, {"isDir", false}}));
    r = call("path_target", json{{"path", "nowhere"}});
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, Value(nullptr));
}

TEST_F(PathCommands, ShowImageLetsOnlyRealPicturesIntoTheScope) {
    const std::string png = std::string(k_png_signature) + "rest";
    write(workspace / "shot.png", png);
    write(workspace / "id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    fs::create_symlink(workspace / "id_rsa", workspace / "x.png");
    write(workspace / "key.png", "-----BEGIN OPENSSH PRIVATE KEY-----\n");  // a picture's name only
    write(workspace / "notes.txt", "hello");
    write(workspace / "icon.svg", "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    fs::create_directory(workspace / "folder.png");
    fs::create_symlink(workspace / "shot.png", workspace / "alias.bin");
    write(project / "in-project.png", png);
    {
        // 30 MB with a real PNG start, the rest a hole.
        write(workspace / "huge.png", png);
        fs::resize_file(workspace / "huge.png", 30'000'000);
    }

    struct Case {
        std::string path;
        json project;  // null: not given
        std::string error;  // empty: shown
        fs::path shown{};
    };
    const Case cases[] = {
        {"shot.png", nullptr, "", workspace / "shot.png"},
        {"icon.svg", nullptr, "", workspace / "icon.svg"},
        // A link is judged by the file it leads to, which enters under its own name.
        {"alias.bin", nullptr, "", workspace / "shot.png"},
        {"x.png", nullptr, "not a picture"},
        {"key.png", nullptr, "not a picture"},
        {"notes.txt", nullptr, "not a picture"},
        {"folder.png", nullptr, "not a picture"},
        {"huge.png", nullptr, "too large to show"},
        // The open project is not where pictures are looked for; a given project is.
        {"in-project.png", nullptr, "not found on this PC"},
        {"in-project.png", project.string(), "", project / "in-project.png"},
    };
    for (const auto& c : cases) {
        json args{{"path", c.path}};
        if (!c.project.is_null()) args["project"] = c.project;
        auto r = call("show_image", args);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok) << c.path << ": " << r.value;
            EXPECT_EQ(r.value, Value(c.shown.string())) << c.path;
            EXPECT_TRUE(scope->contains(c.shown.string())) << c.path;
        } else {
            EXPECT_FALSE(r.ok) << c.path;
            EXPECT_EQ(r.value, Value(c.error)) << c.path;
        }
    }
    for (const char* name : {"id_rsa", "x.png", "key.png", "huge.png", "alias.bin"})
        EXPECT_FALSE(scope->contains((workspace / name).string())) << name;
}

TEST_F(PathCommands, ShowImageWithoutAWindowRefuses) {
    services->file_scope = nullptr;
    write(workspace / "shot.png", std::string(k_png_signature));
    auto r = call("show_image", json{{"path", "shot.png"}});
    EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace brind::approval
