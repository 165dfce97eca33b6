#include "state/project_paths.hpp"

#include "state/app_state.hpp"
#include "state/paths.hpp"

#include "fixtures/files.hpp"
#include "fixtures/temp_dir.hpp"

#include "fixtures/scoped_env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

using brind::testing::TempDir;

using EnvGuard = brind::testing::ScopedEnv;

std::shared_ptr<AppState> state_with(std::optional<fs::path> project,
                                     std::optional<std::string> workspace = std::nullopt) {
    Settings s = fresh_settings();
    s.workspace_dir = std::move(workspace);
    return AppState::create(s, std::move(project));
}

using brind::testing::touch;

}  // namespace

TEST(ProjectPaths, AttachmentsDir) {
    TempDir home;
    EnvGuard env;
    env.set("XDG_DATA_HOME", (home.path() / "xdg").c_str());
    EXPECT_EQ(attachments_dir(*state_with(fs::path("/p"))).value(), fs::path("/p/.brindlemarsh/attachments"));
    EXPECT_EQ(attachments_dir(*state_with(std::nullopt)).value(), app_data_dir() / "attachments");
    EXPECT_EQ(app_data_dir().parent_path(), home.path() / "xdg");
}

TEST(ProjectPaths, ResolveInProjectIsUnconfined) {
    TempDir home;
    EnvGuard env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", home.path().c_str());

    EXPECT_EQ(resolve_in_project(*state_with(std::nullopt), "notes.md").value(),
              home.path() / "Documents" / "BRINDLEMARSH" / "notes.md");
    EXPECT_EQ(resolve_in_project(*state_with(std::nullopt, (home.path() / "ws").string()), "a/../b").value(),
              home.path() / "ws" / "b");
    EXPECT_EQ(resolve_in_project(*state_with(fs::path("/w/p")), "../../etc/passwd").value(), fs::path("/etc/passwd"));
    auto empty = resolve_in_project(*state_with(fs::path("/w/p")), "   ");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "path is empty");
}

TEST(ProjectPaths, ReadsConfinedToRootAndAttachments) {
    TempDir home;
    TempDir outside;
    EnvGuard env;
    env.set("USERPROFILE", nullptr);
    env.set("HOME", home.path().c_str());
    env.set("XDG_DATA_HOME", (home.path() / "data").c_str());

    const fs::path project = home.path() / "proj";
    touch(project / "src" / "a.png");
    touch(outside.path() / "secret.txt");
    fs::create_symlink(outside.path() / "secret.txt", project / "escape.txt");
    touch(app_data_dir() / "attachments" / "pic.png");
    touch(project / ".brindlemarsh" / "attachments" / "in-project.png");

    auto open = state_with(project);
    auto closed = state_with(std::nullopt);
    const std::string os_missing = brind::os_error_text(ENOENT);
    struct Case {
        const AppState* state;
        std::string input;
        std::optional<fs::path> ok;
        std::string error;
    };
    const Case cases[] = {
        {open.get(), "src/a.png", project / "src" / "a.png", ""},
        {open.get(), " ./src/../src/a.png ", project / "src" / "a.png", ""},
        {open.get(), "src/not-yet.png", project / "src" / "not-yet.png", ""},  // inside: as the guard makes it
        {open.get(), (outside.path() / "secret.txt").string(), std::nullopt, "path is outside the project"},
        {open.get(), "../../../../../../etc/hostname", std::nullopt, "path is outside the project"},
        {open.get(), "escape.txt", std::nullopt, "path is outside the project"},  // link leads outside
        {open.get(), (outside.path() / "gone.txt").string(), std::nullopt, os_missing},
        {open.get(), "", std::nullopt, os_missing},
        {open.get(), (app_data_dir() / "attachments" / "pic.png").string(),
         app_data_dir() / "attachments" / "pic.png", ""},
        {closed.get(), (project / ".brindlemarsh" / "attachments" / "in-project.png").string(), std::nullopt,
         "path is outside the project"},
        {closed.get(), (app_data_dir() / "attachments" / "pic.png").string(),
         app_data_dir() / "attachments" / "pic.png", ""},
        {closed.get(), "  ", std::nullopt, os_missing},
    };
    for (const auto& c : cases) {
        auto r = resolve_readable_path(*c.state, c.input);
        if (c.ok) {
            ASSERT_TRUE(r) << c.input << ": " << r.error().message();
            EXPECT_EQ(*r, *c.ok) << c.input;
        } else {
            ASSERT_FALSE(r) << c.input << " gave " << r->string();
            EXPECT_EQ(r.error().message(), c.error) << c.input;
        }
    }
}
