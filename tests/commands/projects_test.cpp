#include "commands/projects.hpp"

#include "commands/dispatcher.hpp"
#include "platform/files.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/project_prefs.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::commands;

namespace {

using brind::testing::TempDir;

// A state of its own over a scratch data folder, with an empty preferences table there.
struct Projects {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    std::shared_ptr<state::AppState> state;

    explicit Projects(state::Settings s = state::fresh_settings()) {
        fs::create_directories(data);
        state = state::AppState::create(std::move(s), std::nullopt);
        state::reset_project_prefs_for_tests();
        EXPECT_TRUE(state::load_project_prefs(data));
    }
    ~Projects() { state::reset_project_prefs_for_tests(); }

    fs::path folder(const std::string& name) const {
        fs::path p = tmp.path() / name;
        fs::create_directories(p);
        return p;
    }
    state::Settings settings() const { return state->settings->snapshot(); }
    // A data folder that cannot hold settings.json: its parent is a plain file.
    fs::path broken_data() const {
        const fs::path file = tmp.path() / "plain-file";
        (void)files::write_file_atomically(file, "x");
        return file / "data";
    }
};

std::vector<std::string> paths_of(const std::vector<ProjectEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.path);
    return out;
}

std::vector<std::string> numbered(const std::string& stem, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

TEST(RecentProjects, OpeningMovesToTheFrontAndKeepsPinnedPlusTwentyOthers) {
    state::Settings s;
    s.recent_projects = numbered("/r", 0, 25);  // /r0 is the newest
    s.pinned_projects = {"/r22", "/r5", "/r24"};
    Projects p(s);
    ASSERT_TRUE(set_current_project(*p.state, p.data, "/new"));

    std::vector<std::string> expected = {"/new"};
    for (int i = 0; i < 25; ++i) {
        const std::string e = "/r" + std::to_string(i);
        const bool pinned = i == 22 || i == 5 || i == 24;
        // 19 unpinned after /new: /r0../r20 without /r5 gives r0-r4, r6-r19 (19 entries).
        if (pinned || (i < 20)) expected.push_back(e);
    }
    EXPECT_EQ(p.settings().recent_projects, expected);
    EXPECT_EQ(p.settings().last_project, "/new");

    // Opening the same folder again leaves one entry, at the front.
    ASSERT_TRUE(set_current_project(*p.state, p.data, "/r3"));
    ASSERT_TRUE(set_current_project(*p.state, p.data, "/r3"));
    auto recent = p.settings().recent_projects;
    EXPECT_EQ(recent.front(), "/r3");
    EXPECT_EQ(std::count(recent.begin(), recent.end(), "/r3"), 1);
    EXPECT_EQ(recent.size(), 23u);  // 3 pinned + 20 others

    // The file holds what the live record holds.
    auto stored = state::parse_settings_text(*files::read_file(p.data / "settings.json"));
    EXPECT_EQ(stored->recent_projects, recent);
}

TEST(RecentProjects, PinningUnpinningAndTheListOrder) {
    state::Settings s;
    s.recent_projects = numbered("/r", 0, 21);
    Projects p(s);

    // Never opened: first among the pins, last among the recent, listed first.
    auto list = pin_project(*p.state, p.data, "  /fresh ", true);
    ASSERT_TRUE(list);
    EXPECT_EQ(p.settings().pinned_projects, std::vector<std::string>{"/fresh"});
    EXPECT_EQ(p.settings().recent_projects.back(), "/fresh");
    EXPECT_EQ(list->front().path, "/fresh");
    EXPECT_TRUE(list->front().pinned);

    // Unpinning a folder beyond the 20 newest unpinned ones drops it from the recent list.
    ASSERT_TRUE(pin_project(*p.state, p.data, "/fresh", false));
    auto recent = p.settings().recent_projects;
    EXPECT_EQ(std::count(recent.begin(), recent.end(), "/fresh"), 0);
    EXPECT_EQ(recent, numbered("/r", 0, 20));

    // A pinned folder that is also recent is listed once, in the pinned part.
    ASSERT_TRUE(pin_project(*p.state, p.data, "/r3", true));
    auto order = paths_of(build_project_list(*p.state));
    EXPECT_EQ(order[0], "/r3");
    EXPECT_EQ(order[1], "/r0");
    EXPECT_EQ(std::count(order.begin(), order.end(), "/r3"), 1);
    EXPECT_EQ(order.size(), 20u);

    // A failed write is the error and changes nothing live.
    const auto before = p.settings();
    auto failed = pin_project(*p.state, p.broken_data(), "/r4", true);
    EXPECT_FALSE(failed);
    EXPECT_EQ(p.settings(), before);
}

TEST(ProjectList, RowsDescribeEachFolder) {
    Projects p;
    const fs::path app = p.folder("My App");
    state::Settings s;
    s.recent_projects = {app.string(), (p.tmp.path() / "gone").string(), "/"};
    s.project_names = {{app.string(), "Shop"}};
    p.state->settings->replace(s);
    ASSERT_TRUE(state::store_project_prefs(app.string(), {true, "npm test", {}}));

    auto list = build_project_list(*p.state);
    ASSERT_EQ(list.size(), 3u);
    auto row = project_entry_json(list[0]);
    EXPECT_EQ(row.dump(), nlohmann::ordered_json({{"path", app.string()},
                                                   {"name", "Shop"},
                                                   {"folder", "My App"},
                                                   {"exists", true},
                                                   {"pinned", false},
                                                   {"renamed", true},
                                                   {"prefs", {{"verify", true}, {"testCommand", "npm test"}, {"protected", nlohmann::ordered_json::array()}}}})
                              .dump());
    // A folder that vanished is still listed, with default preferences.
    EXPECT_EQ(list[1].name, "gone");
    EXPECT_FALSE(list[1].exists);
    EXPECT_EQ(list[1].prefs, state::ProjectPrefs{});
    // The root has no ordinary last component: the whole text stands in.
    EXPECT_EQ(list[2].folder, "/");
    EXPECT_EQ(list[2].name, "/");
}

TEST(OpenProject, TrimsResolvesAndRemembers) {
    Projects p;
    const fs::path real = p.folder("real");
    fs::create_directory_symlink(real, p.tmp.path() / "link");

    auto opened = open_project(*p.state, p.data, "  " + (p.tmp.path() / "link" / ".").string() + " ");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, real.string());
    EXPECT_EQ(current_project(*p.state), real.string());
    EXPECT_EQ(p.settings().last_project, real.string());
    EXPECT_EQ(p.settings().recent_projects, std::vector<std::string>{real.string()});

    EXPECT_EQ(open_project(*p.state, p.data, (p.tmp.path() / "nothing").string()).error().message(),
              "folder does not exist");
    EXPECT_EQ(open_project(*p.state, p.data, "   ").error().message(), "folder does not exist");
    ASSERT_TRUE(files::write_file_atomically(p.tmp.path() / "notes.txt", "x"));
    EXPECT_EQ(open_project(*p.state, p.data, (p.tmp.path() / "notes.txt").string()).error().message(),
              "that is a file, not a folder");
    EXPECT_EQ(current_project(*p.state), real.string());  // refusals leave the open folder

    // A failed settings write: the open folder changes, the settings do not.
    const fs::path other = p.folder("other");
    const auto before = p.settings();
    EXPECT_FALSE(open_project(*p.state, p.broken_data(), other.string()));
    EXPECT_EQ(current_project(*p.state), other.string());
    EXPECT_EQ(p.settings(), before);

    // Closing keeps the lists and forgets the last project.
    ASSERT_TRUE(close_project(*p.state, p.data));
    EXPECT_EQ(current_project(*p.state), std::nullopt);
    EXPECT_EQ(p.settings().last_project, std::nullopt);
    EXPECT_EQ(p.settings().recent_projects, before.recent_projects);
}

TEST(RecentProjects, RemoveTrimsAndClearsEveryTrace) {
    state::Settings s;
    s.recent_projects = {"/a", "/b", "/a"};
    s.pinned_projects = {"/a"};
    s.project_names = {{"/a", "A"}};
    s.last_project = "/a";
    Projects p(s);

    auto list = remove_recent_project(*p.state, p.data, "  /a\t");
    ASSERT_TRUE(list);
    EXPECT_EQ(paths_of(*list), std::vector<std::string>{"/b"});
    EXPECT_TRUE(p.settings().pinned_projects.empty());
    EXPECT_TRUE(p.settings().project_names.empty());
    EXPECT_EQ(p.settings().last_project, std::nullopt);

    // A path in none of the lists still writes the normalised settings.
    fs::remove(p.data / "settings.json");
    ASSERT_TRUE(remove_recent_project(*p.state, p.data, "/none"));
    EXPECT_TRUE(fs::exists(p.data / "settings.json"));
}

TEST(ProjectPrefsCommand, DefaultsRemoveTheEntry) {
    Projects p;
    const fs::path app = p.folder("app");
    p.state->settings->replace([&] {
        state::Settings s;
        s.recent_projects = {app.string()};
        return s;
    }());
    auto set = set_project_prefs(*p.state, app.string(), {true, "make check", {}});
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)[0].prefs.test_command, "make check");

    auto cleared = set_project_prefs(*p.state, app.string(), {false, "   ", {}});
    ASSERT_TRUE(cleared);
    EXPECT_EQ((*cleared)[0].prefs, state::ProjectPrefs{});
    auto file = nlohmann::json::parse(*files::read_file(p.data / state::k_project_prefs_file));
    EXPECT_TRUE(file.empty()) << file;
}

TEST(ProjectsHome, DefaultsToTheHomeFolderAndIsCreated) {
    struct SavedEnv {
        std::optional<std::string> profile, home;
        SavedEnv() {
            if (auto* v = std::getenv("USERPROFILE")) profile = v;
            if (auto* v = std::getenv("HOME")) home = v;
        }
        ~SavedEnv() {
            profile ? setenv("USERPROFILE", profile->c_str(), 1) : unsetenv("USERPROFILE");
            home ? setenv("HOME", home->c_str(), 1) : unsetenv("HOME");
        }
    } saved;
    unsetenv("USERPROFILE");
    unsetenv("HOME");
    EXPECT_EQ(projects_home_dir(state::Settings{}), fs::path(".") / "Documents" / "Brindlemarsh");
    setenv("HOME", "/home/ana", 1);
    EXPECT_EQ(projects_home_dir(state::Settings{}), fs::path("/home/ana/Documents/Brindlemarsh"));

    Projects p;
    state::Settings s;
    s.projects_dir = (p.tmp.path() / "deep" / "home").string();
    p.state->settings->replace(s);
    auto made = projects_home(*p.state);
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, *s.projects_dir);
    EXPECT_TRUE(fs::is_directory(*made));

    s.projects_dir = (p.broken_data() / "home").string();
    p.state->settings->replace(s);
    EXPECT_FALSE(projects_home(*p.state));
}

// Every command reaches its handler through the dispatcher and works on the state and the
// data folder of the dispatcher's own services: nothing process-wide is set up here, and the
// environment is left as it is.
TEST(ProjectHandlers, ServeTheirCommandsThroughTheDispatcher) {
    TempDir tmp;
    const fs::path data = tmp.path() / "own-data";
    fs::create_directories(data);
    state::reset_project_prefs_for_tests();

    auto state = state::AppState::create(state::fresh_settings(), std::nullopt);
    Dispatcher d([](std::function<void()> task) { task(); },
                 std::make_shared<Services>(Services{.data_dir = data, .state = state}));
    register_project_handlers(d);
    const auto missing = d.missing_handlers();
    for (std::string_view name :
         {"open_project", "current_project", "close_project", "project_list", "projects_home", "pin_project",
          "remove_recent_project", "set_project_prefs", "rename_project", "rename_project_folder",
          "relocate_project", "check_project_name", "control_prompt_seen", "set_ask_wait", "set_swarm_workers",
          "set_prompt_suggestions"})
        EXPECT_EQ(std::find(missing.begin(), missing.end(), name), missing.end()) << name;

    auto call_on = [](Dispatcher& on, std::string name, nlohmann::json args) {
        std::optional<shell::ReplyOutcome> out;
        shell::Invocation inv;
        inv.name = std::move(name);
        inv.payload = std::move(args);
        inv.webview_label = "main";
        inv.reply = shell::Reply([&](shell::ReplyOutcome o) { out = std::move(o); });
        EXPECT_TRUE(on.dispatch_invoke(std::move(inv)));
        return out.value_or(shell::ReplyOutcome{false, "no reply"});
    };
    auto call = [&](std::string name, nlohmann::json args) { return call_on(d, std::move(name), std::move(args)); };
    fs::create_directories(tmp.path() / "proj");
    auto opened = call("open_project", {{"path", (tmp.path() / "proj").string()}});
    ASSERT_TRUE(opened.ok) << opened.value;
    EXPECT_EQ(call("current_project", nlohmann::json::object()).value, opened.value);
    auto list = call("project_list", nlohmann::json::object());
    ASSERT_TRUE(list.ok);
    EXPECT_EQ(list.value[0]["path"], opened.value);
    // The settings were saved in the services' data folder, and the record there names the project.
    auto saved = files::read_file(data / "settings.json");
    ASSERT_TRUE(saved) << saved.error().long_form();
    EXPECT_EQ(nlohmann::json::parse(*saved)["lastProject"], opened.value);

    auto bad = call("set_project_prefs", {{"path", "/x"}, {"prefs", {{"verify", "yes"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `prefs` for command `set_project_prefs`: "))
        << bad.value;
    // A problem with a name is an answer, not a failure.
    auto problem = call("check_project_name", {{"name", "  "}});
    EXPECT_TRUE(problem.ok);
    EXPECT_EQ(problem.value, "Give the project a name.");
    EXPECT_EQ(call("check_project_name", {{"name", "ok"}, {"parent", nullptr}}).value, nullptr);
    auto wait = call("set_ask_wait", {{"minutes", 3}});
    EXPECT_FALSE(wait.ok);
    EXPECT_EQ(wait.value, "3 minutes is not one of the offered waits");
    EXPECT_TRUE(call("set_swarm_workers", {{"workers", 9}, {"auto", true}}).ok);
    EXPECT_EQ(state->settings->snapshot().swarm_workers, 8u);
    EXPECT_EQ(nlohmann::json::parse(files::read_file(data / "settings.json").value())["swarmWorkers"], 8);

    // A dispatcher whose services hold no state answers with an error, and changes nothing.
    Dispatcher bare([](std::function<void()> task) { task(); });
    register_project_handlers(bare);
    auto refused = call_on(bare, "set_swarm_workers", {{"workers", 2}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, std::string(k_not_set_up_text));
    EXPECT_EQ(state->settings->snapshot().swarm_workers, 8u);

    // With a state but no data folder a command that saves fails plainly and writes nowhere.
    Dispatcher homeless([](std::function<void()> task) { task(); }, std::make_shared<Services>(Services{.state = state}));
    register_project_handlers(homeless);
    auto no_folder = call_on(homeless, "set_swarm_workers", {{"workers", 2}});
    EXPECT_FALSE(no_folder.ok);
    EXPECT_EQ(no_folder.value, std::string(k_no_data_dir_text));
    EXPECT_EQ(state->settings->snapshot().swarm_workers, 8u);

    state::reset_project_prefs_for_tests();
}

}  // namespace
