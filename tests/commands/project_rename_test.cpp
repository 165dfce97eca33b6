#include "commands/project_rename.hpp"

#include "platform/files.hpp"
#include "state/app_state.hpp"
#include "state/project_prefs.hpp"
#include "threads/flags.hpp"
#include "threads/thread_keys.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::commands;
using threads::ThreadFlags;

namespace {

using brind::testing::TempDir;

// A scratch data folder with its threads folder, projects beside it, and a state of its own.
struct Fixture {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path threads = data / "threads";
    std::shared_ptr<state::AppState> state;

    explicit Fixture(state::Settings s = state::fresh_settings()) {
        fs::create_directories(threads);
        state = state::AppState::create(std::move(s), std::nullopt);
        state::reset_project_prefs_for_tests();
    }
    fs::path folder(const std::string& name) const {
        fs::path p = tmp.path() / name;
        fs::create_directories(p);
        return p;
    }
    std::string text(const std::string& name) const { return (tmp.path() / name).string(); }
    state::Settings settings() const { return state->settings->snapshot(); }

    void chat(std::string_view project, std::string_view id, std::string_view content = "{}") const {
        ASSERT_TRUE(files::write_file_atomically(threads / chat_name(project, id), content));
    }
    static std::string chat_name(std::string_view project, std::string_view id) {
        return threads::thread_file_name(threads::project_thread_key(project), id);
    }
    static std::string flags_key(std::string_view project, std::string_view id) {
        return threads::thread_flags_key(threads::project_thread_key(project), id);
    }
    std::string read_chat(std::string_view project, std::string_view id) const {
        return files::read_file(threads / chat_name(project, id)).value_or("<missing>");
    }
};

TEST(RenameProject, StoresCutsAndRemovesDisplayNames) {
    Fixture f;
    state::Settings s;
    s.recent_projects = {"/w/demo"};
    f.state->settings->replace(s);

    const std::string hundred(100, 'n');
    auto list = rename_project(*f.state, f.data, " /w/demo ", "  " + hundred + " ");
    ASSERT_TRUE(list);
    EXPECT_EQ(f.settings().project_names.at("/w/demo"), std::string(80, 'n'));
    EXPECT_TRUE((*list)[0].renamed);

    for (std::string_view clears : {"   ", "demo"}) {
        ASSERT_TRUE(rename_project(*f.state, f.data, "/w/demo", "Shop"));
        auto cleared = rename_project(*f.state, f.data, "/w/demo", clears);
        ASSERT_TRUE(cleared);
        EXPECT_TRUE(f.settings().project_names.empty()) << clears;
        EXPECT_FALSE((*cleared)[0].renamed);
        EXPECT_EQ((*cleared)[0].name, "demo");
    }
}

TEST(RenameProjectFolder, CarriesChatsSettingsAndTheOpenProject) {
    Fixture f;
    const fs::path old_dir = f.folder("demo");
    const std::string old_text = old_dir.string();
    const std::string new_text = f.text("shop");
    state::Settings s;
    s.recent_projects = {"/elsewhere", old_text};
    s.pinned_projects = {old_text};
    s.project_names = {{old_text, "Demo Shop"}};
    s.last_project = old_text;
    f.state->settings->replace(s);
    f.state->project->set(old_dir);

    f.chat(old_text, "c1", R"({"id":"c1"})");
    f.chat(old_text, "c2", R"({"id":"c2","old":true})");
    f.chat(new_text, "c2", R"({"id":"c2","new":true})");  // already there under the new key
    ASSERT_TRUE(threads::save_thread_flags(f.threads, {{f.flags_key(old_text, "c1"), {true, false, {}}},
                                                       {f.flags_key(old_text, "c2"), {false, true, {}}}}));

    auto renamed = rename_project_folder(*f.state, f.data, "  " + old_text + " ", " shop ");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(*renamed, new_text);
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_TRUE(fs::is_directory(new_text));

    EXPECT_EQ(f.read_chat(new_text, "c1"), R"({"id":"c1"})");
    EXPECT_EQ(f.read_chat(new_text, "c2"), R"({"id":"c2","new":true})");  // not overwritten
    EXPECT_EQ(f.read_chat(old_text, "c2"), R"({"id":"c2","old":true})");  // stays behind
    auto flags = threads::load_thread_flags(f.threads);
    EXPECT_EQ(flags.at(f.flags_key(new_text, "c1")), (ThreadFlags{true, false, {}}));
    EXPECT_EQ(flags.at(f.flags_key(old_text, "c2")), (ThreadFlags{false, true, {}}));  // with its chat
    EXPECT_FALSE(flags.contains(f.flags_key(new_text, "c2")));

    const auto after = f.settings();
    EXPECT_EQ(after.recent_projects, (std::vector<std::string>{"/elsewhere", new_text}));
    EXPECT_EQ(after.pinned_projects, std::vector<std::string>{new_text});
    EXPECT_EQ(after.last_project, new_text);
    EXPECT_EQ(after.project_names, (std::map<std::string, std::string>{{new_text, "Demo Shop"}}));
    EXPECT_EQ(f.state->project->path(), fs::path(new_text));

    // A display name equal to the new folder name is dropped.
    ASSERT_TRUE(rename_project(*f.state, f.data, new_text, "Market"));
    ASSERT_TRUE(rename_project_folder(*f.state, f.data, new_text, "Market"));
    EXPECT_TRUE(f.settings().project_names.empty());
}

TEST(RenameProjectFolder, RefusalsChangeNothing) {
    Fixture f;
    const fs::path demo = f.folder("demo");
    f.folder("other");
    ASSERT_TRUE(files::write_file_atomically(f.tmp.path() / "file.txt", "x"));
    struct Case {
        std::string path, name, message;
    };
    const Case cases[] = {
        {demo.string(), "a:b", "Brindlemarsh does not allow \u201C:\u201D in a folder name. Leave out < > : \" / \\ | ? *"},
        {demo.string(), "  ", "Give the project a name."},
        {f.text("missing"), "x", "that folder is gone"},
        {f.text("file.txt"), "x", "that folder is gone"},
        {"/", "x", "the root folder cannot be renamed here"},
        {demo.string(), "other", "A folder named \u201Cother\u201D is already there."},
        {demo.string() + "/", "other", "A folder named \u201Cother\u201D is already there."},
    };
    for (const auto& c : cases) {
        auto r = rename_project_folder(*f.state, f.data, c.path, c.name);
        ASSERT_FALSE(r) << c.path << " -> " << c.name;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(fs::is_directory(demo));
    EXPECT_FALSE(fs::exists(f.data / "settings.json"));
}

TEST(RenameProjectFolder, LetterCaseOnlyNeverReplacesAnotherFolder) {
    Fixture f;
    const fs::path demo = f.folder("demo");
    ASSERT_TRUE(files::write_file_atomically(demo / "mine.txt", "1"));

    // Nothing is called "Demo" yet: an ordinary rename.
    auto renamed = rename_project_folder(*f.state, f.data, demo.string(), "Demo");
    ASSERT_TRUE(renamed) << renamed.error().message();
    EXPECT_EQ(*renamed, f.text("Demo"));
    EXPECT_TRUE(fs::exists(f.tmp.path() / "Demo" / "mine.txt"));

    // Where a distinct, empty "demo" exists (a case-sensitive file system), renaming "Demo"
    // to it is refused instead of replacing it.
    const fs::path other = f.folder("demo");
    auto refused = rename_project_folder(*f.state, f.data, f.text("Demo"), "demo");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "A folder named \u201Cdemo\u201D is already there.");
    EXPECT_TRUE(fs::exists(f.tmp.path() / "Demo" / "mine.txt"));
    EXPECT_TRUE(fs::is_directory(other));

    // The identical name goes through and changes nothing.
    auto same = rename_project_folder(*f.state, f.data, f.text("Demo"), "Demo");
    ASSERT_TRUE(same);
    EXPECT_TRUE(fs::exists(f.tmp.path() / "Demo" / "mine.txt"));
}

TEST(RenameProjectFolder, FailuresAreNamedInLinuxTerms) {
    const int numbers[] = {EACCES, EPERM, EBUSY, EXDEV, EIO, EROFS, ENOSPC, EEXIST, ENOTEMPTY, EINVAL};
    for (int n : numbers) {
        const Error e = folder_rename_error(n, "new");
        EXPECT_EQ(e.message().find("Windows"), std::string::npos) << e.message();
        EXPECT_FALSE(e.message().empty());
    }
    EXPECT_EQ(folder_rename_error(EEXIST, "new").message(), "A folder named \u201Cnew\u201D is already there.");
    EXPECT_EQ(folder_rename_error(ENOTEMPTY, "new").message(), folder_rename_error(EEXIST, "new").message());
    EXPECT_TRUE(folder_rename_error(EACCES, "new").message().starts_with("You do not have permission"));
    EXPECT_TRUE(folder_rename_error(EINVAL, "new").message().starts_with("Could not rename the folder: "));
    EXPECT_NE(folder_rename_error(EIO, "new").message(), folder_rename_error(EBUSY, "new").message());
}

// A real refusal of the file system; root may rename anywhere, so it needs an ordinary user.
TEST(RenameProjectFolder, PermissionDeniedByTheFileSystem) {
    if (::geteuid() == 0) GTEST_SKIP() << "root may rename in a read-only folder";
    Fixture f;
    const fs::path locked = f.folder("locked");
    const fs::path demo = f.folder("locked/demo");
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = rename_project_folder(*f.state, f.data, demo.string(), "shop");
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), folder_rename_error(EACCES, "shop").message());
    EXPECT_TRUE(fs::is_directory(demo));
}

TEST(RelocateProject, MovesChatsAndFlagsWithoutCollisions) {
    Fixture f;
    const std::string from = f.text("old place");  // moved away outside the program
    const fs::path to_dir = f.folder("new place");
    const std::string to = to_dir.string();
    const std::string nested = from + "/_b";  // its key begins with the old key's prefix

    f.chat(from, "a", R"({"id":"a"})");
    f.chat(from, "b", R"({"id":"b","old":true})");
    f.chat(from, "c", R"({"id":"c"})");
    f.chat(to, "b", R"({"id":"b","new":true})");
    f.chat(nested, "n", R"({"id":"n"})");
    ASSERT_TRUE(files::write_file_atomically(f.threads / "chat__a.json", "{}"));
    ASSERT_TRUE(threads::save_thread_flags(f.threads, {
                                                          {f.flags_key(from, "a"), {true, false, {}}},
                                                          {f.flags_key(from, "b"), {false, true, {}}},
                                                          {f.flags_key(from, "c"), {false, false, "g1"}},
                                                          {f.flags_key(to, "c"), {true, true, {}}},  // stale
                                                          {f.flags_key(nested, "n"), {true, false, {}}},
                                                          {"chat__a", {true, false, {}}},
                                                      }));

    auto moved = move_project_chats(f.data, from, to);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(*moved, 1u);

    EXPECT_EQ(f.read_chat(to, "a"), R"({"id":"a"})");
    EXPECT_EQ(f.read_chat(to, "b"), R"({"id":"b","new":true})");
    EXPECT_EQ(f.read_chat(from, "b"), R"({"id":"b","old":true})");
    EXPECT_EQ(f.read_chat(from, "c"), R"({"id":"c"})");
    EXPECT_EQ(f.read_chat(to, "c"), "<missing>");
    EXPECT_EQ(f.read_chat(nested, "n"), R"({"id":"n"})");
    EXPECT_TRUE(fs::exists(f.threads / "chat__a.json"));

    auto flags = threads::load_thread_flags(f.threads);
    EXPECT_EQ(flags.at(f.flags_key(to, "a")), (ThreadFlags{true, false, {}}));
    EXPECT_FALSE(flags.contains(f.flags_key(from, "a")));
    EXPECT_EQ(flags.at(f.flags_key(from, "b")), (ThreadFlags{false, true, {}}));
    EXPECT_EQ(flags.at(f.flags_key(from, "c")), (ThreadFlags{false, false, "g1"}));
    EXPECT_EQ(flags.at(f.flags_key(to, "c")), (ThreadFlags{true, true, {}}));
    EXPECT_EQ(flags.at(f.flags_key(nested, "n")), (ThreadFlags{true, false, {}}));
    EXPECT_EQ(flags.size(), 6u);

    // Texts that differ only in letter case share a key: nothing to move.
    EXPECT_EQ(*move_project_chats(f.data, "/X/App", "/x/app"), 0u);
}

TEST(RelocateProject, FollowsTheFolderInTheSettings) {
    Fixture f;
    const std::string from = "/gone/app";
    const fs::path target = f.folder("app");
    fs::create_directory_symlink(target, f.tmp.path() / "link");
    state::Settings s;
    s.recent_projects = {from, target.string()};  // the target is already listed
    s.pinned_projects = {from};
    s.project_names = {{from, "Old name"}, {target.string(), "Kept"}};
    s.last_project = from;
    f.state->settings->replace(s);
    f.state->project->set(fs::path(from));
    f.chat(from, "x");

    auto r = relocate_project(*f.state, f.data, " " + from + " ", (f.tmp.path() / "link").string());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, target.string());
    const auto after = f.settings();
    EXPECT_EQ(after.recent_projects, std::vector<std::string>{target.string()});
    EXPECT_EQ(after.pinned_projects, std::vector<std::string>{target.string()});
    EXPECT_EQ(after.project_names, (std::map<std::string, std::string>{{target.string(), "Kept"}}));
    EXPECT_EQ(after.last_project, target.string());
    EXPECT_EQ(f.state->project->path(), target);
    EXPECT_EQ(f.read_chat(target.string(), "x"), "{}");

    // The same canonical folder: nothing is touched.
    fs::remove(f.data / "settings.json");
    EXPECT_EQ(*relocate_project(*f.state, f.data, target.string(), target.string()), target.string());
    EXPECT_FALSE(fs::exists(f.data / "settings.json"));

    EXPECT_EQ(relocate_project(*f.state, f.data, from, f.text("nowhere")).error().message(),
              "that folder does not exist");
}

TEST(RelocateProject, AChatMoveFailureStopsIt) {
    Fixture f;
    fs::remove_all(f.threads);
    ASSERT_TRUE(files::write_file_atomically(f.threads, "not a folder"));
    state::Settings s;
    s.recent_projects = {"/gone/app"};
    f.state->settings->replace(s);
    const fs::path target = f.folder("app");
    EXPECT_FALSE(relocate_project(*f.state, f.data, "/gone/app", target.string()));
    EXPECT_EQ(f.settings().recent_projects, std::vector<std::string>{"/gone/app"});
}

}  // namespace
