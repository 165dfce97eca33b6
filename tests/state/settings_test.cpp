#include "state/settings.hpp"

#include "platform/clock.hpp"
#include "state/model_tables.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace brind;
using namespace brind::state;

namespace {

class SettingsDir : public ::testing::Test {
protected:
    void SetUp() override {
        reset_model_tables_for_tests();
        char tmpl[] = "/tmp/brind-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "data";
    }
    void TearDown() override {
        runtime::set_clock_for_tests(nullptr);
        reset_model_tables_for_tests();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path file() const { return dir_ / "settings.json"; }
    void write(std::string_view bytes) {
        fs::create_directories(dir_);
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<fs::path> damaged() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().starts_with("settings.json.damaged-")) out.push_back(e.path());
        return out;
    }

    fs::path root_, dir_;
};

// Key look-ups for the normaliser: a key, no key, or a store that cannot be asked.
Result<std::optional<std::string>> no_key(std::string_view) { return std::optional<std::string>(); }
Result<std::optional<std::string>> empty_key(std::string_view) { return std::optional<std::string>(""); }
Result<std::optional<std::string>> store_down(std::string_view) {
    return fail("Couldn't access platform secure storage: locked");
}

TEST(SettingsNormalize, MigrationApprovalAndLimits) {
    struct Case {
        const char* name;
        void (*edit)(Settings&);
        void (*check)(const Settings&);
    };
    const Case cases[] = {
        {"v2 workspace, 25 steps, no approval",
         [](Settings& s) { s.settings_version = 2; s.permission = "workspace"; s.max_iterations = 25; s.approval = ""; },
         [](const Settings& s) {
             EXPECT_EQ(s.permission, "full");
             EXPECT_EQ(s.max_iterations, 500u);
             EXPECT_EQ(s.approval, "full");
             EXPECT_EQ(s.settings_version, 4u);
         }},
        {"v3 keeps a sandbox permission",
         [](Settings& s) { s.settings_version = 3; s.permission = " SandBox "; s.approval = " "; },
         [](const Settings& s) {
             EXPECT_EQ(s.permission, "workspace");
             EXPECT_EQ(s.approval, "ask");
         }},
        {"v0 with 100 steps", [](Settings& s) { s.max_iterations = 100; },
         [](const Settings& s) { EXPECT_EQ(s.max_iterations, 500u); }},
        {"v4 is not migrated",
         [](Settings& s) { s.settings_version = 4; s.max_iterations = 25; s.permission = "project"; },
         [](const Settings& s) {
             EXPECT_EQ(s.max_iterations, 25u);
             EXPECT_EQ(s.permission, "workspace");
         }},
        {"later versions stay", [](Settings& s) { s.settings_version = 9; },
         [](const Settings& s) { EXPECT_EQ(s.settings_version, 9u); }},
        {"0 steps", [](Settings& s) { s.settings_version = 4; s.max_iterations = 0; },
         [](const Settings& s) { EXPECT_EQ(s.max_iterations, 1u); }},
        {"5000 steps", [](Settings& s) { s.max_iterations = 5000; },
         [](const Settings& s) { EXPECT_EQ(s.max_iterations, 1000u); }},
        {"approval words", [](Settings& s) { s.approval = " YOLO "; },
         [](const Settings& s) { EXPECT_EQ(s.approval, "full"); }},
        {"unknown approval", [](Settings& s) { s.approval = "sometimes"; },
         [](const Settings& s) { EXPECT_EQ(s.approval, "ask"); }},
        {"one helper", [](Settings& s) { s.swarm_workers = 1; },
         [](const Settings& s) { EXPECT_EQ(s.swarm_workers, 2u); }},
        {"twenty helpers", [](Settings& s) { s.swarm_workers = 20; },
         [](const Settings& s) { EXPECT_EQ(s.swarm_workers, 8u); }},
        {"automatic helpers", [](Settings& s) { s.swarm_workers = 0; s.swarm_auto = true; },
         [](const Settings& s) { EXPECT_EQ(s.swarm_workers, 8u); }},
        {"mode in capitals", [](Settings& s) { s.agent_mode = "  BUILD "; },
         [](const Settings& s) { EXPECT_EQ(s.agent_mode, "build"); }},
        {"unknown mode", [](Settings& s) { s.agent_mode = "turbo"; },
         [](const Settings& s) { EXPECT_EQ(s.agent_mode, "none"); }},
        {"effort", [](Settings& s) { s.reasoning_effort = "Minimal"; },
         [](const Settings& s) { EXPECT_EQ(s.reasoning_effort, "low"); }},
        {"untouched texts", [](Settings& s) { s.theme = " Dark "; s.reply_length = "huge"; s.ask_wait_minutes = 77; },
         [](const Settings& s) {
             EXPECT_EQ(s.theme, " Dark ");
             EXPECT_EQ(s.reply_length, "huge");
             EXPECT_EQ(s.ask_wait_minutes, 77u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = fresh_settings();
        c.edit(s);
        c.check(normalize_settings(s, no_key));
    }
}

TEST(SettingsNormalize, ProviderAndBaseAddress) {
    struct Case {
        const char* provider;
        ProviderKeyLookup lookup;
        const char* want_provider;
        const char* want_model;
        bool keeps_base_url;
    };
    const Case cases[] = {
        {"mystery", no_key, "brindlemarsh", "gpt-6-astra", false},
        {"ollama", empty_key, "ollama", "my-model", false},
        {"brindlemarsh", no_key, "brindlemarsh", "my-model", true},
        {"openai", no_key, "openai", "my-model", false},
        {" custom-x ", no_key, " custom-x ", "my-model", false},
        // A locked or unreachable store is not "no key": the user's choice stays whole.
        {"ollama", store_down, "ollama", "my-model", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        Settings s = fresh_settings();
        s.provider = c.provider;
        s.model = "my-model";
        s.base_url = "http://127.0.0.1:11434/v1";
        Settings n = normalize_settings(s, c.lookup);
        EXPECT_EQ(n.provider, c.want_provider);
        EXPECT_EQ(n.model, c.want_model);
        EXPECT_EQ(n.base_url.has_value(), c.keeps_base_url);
    }
}

TEST(SettingsNormalize, FolderTexts) {
    Settings s = fresh_settings();
    s.recent_projects = {"/p/a", "\\\\?\\/p/a", "  /p/a\t", "", "   ", "/p/b", "/P/A"};
    s.pinned_projects = {" /q ", "/q"};
    s.project_names = {{" /p/a ", " Alpha "}, {"/p/b", "   "}, {"\\\\?\\/p/c", "Old"},
                       {"/p/c", "New"}, {"   ", "Nameless"}};
    s.workspace_dir = "  ";
    s.projects_dir = " /home/u/Projects ";
    s.last_project = "\\\\?\\ /p/last ";
    Settings n = normalize_settings(s, no_key);
    EXPECT_EQ(n.recent_projects, (std::vector<std::string>{"/p/a", "/p/b", "/P/A"}));
    EXPECT_EQ(n.pinned_projects, (std::vector<std::string>{"/q"}));
    // "\\?\/p/c" sorts after "/p/c", so its value wins.
    EXPECT_EQ(n.project_names,
              (std::map<std::string, std::string>{{"/p/a", "Alpha"}, {"/p/c", "Old"}}));
    EXPECT_EQ(n.workspace_dir, std::nullopt);
    EXPECT_EQ(n.projects_dir, "/home/u/Projects");
    EXPECT_EQ(n.last_project, "/p/last");

    s.last_project = "\\\\?\\";
    s.projects_dir = "";
    n = normalize_settings(s, no_key);
    EXPECT_EQ(n.last_project, std::nullopt);
    EXPECT_EQ(n.projects_dir, std::nullopt);
}

TEST(SettingsNormalize, FastModeClearedOnlyForHouseModelsWithoutIt) {
    reset_model_tables_for_tests();
    Settings s = fresh_settings();
    s.fast_mode = true;
    s.model = "claude-opus-5";
    EXPECT_TRUE(normalize_settings(s, no_key).fast_mode);  // nothing delivered yet

    replace_house_settings({});
    EXPECT_FALSE(normalize_settings(s, no_key).fast_mode);
    s.model = "gpt-6-astra";  // built-in fast list
    EXPECT_TRUE(normalize_settings(s, no_key).fast_mode);
    s.model = "some-upstream-model";  // not a house model
    EXPECT_TRUE(normalize_settings(s, no_key).fast_mode);
    reset_model_tables_for_tests();
}

TEST(SettingsText, FileAndPageForms) {
    const std::string fresh_file =
        "{\n"
        "  \"provider\": \"brindlemarsh\",\n  \"model\": \"gpt-6-astra\",\n  \"baseUrl\": null,\n"
        "  \"maxIterations\": 500,\n  \"swarmWorkers\": 0,\n  \"swarmAuto\": false,\n"
        "  \"theme\": \"light\",\n  \"recentProjects\": [],\n  \"permission\": \"full\",\n"
        "  \"approval\": \"auto\",\n  \"projectNames\": {},\n  \"pinnedProjects\": [],\n"
        "  \"projectsDir\": null,\n  \"workspaceDir\": null,\n  \"lastProject\": null,\n"
        "  \"settingsVersion\": 0,\n  \"agentMode\": \"none\",\n  \"reasoningEffort\": \"max\",\n"
        "  \"fastMode\": false,\n  \"fusion\": false,\n  \"keepRunningInTray\": true,\n"
        "  \"fullControl\": false,\n  \"controlPrompted\": false,\n  \"askWaitMinutes\": 0,\n"
        "  \"promptSuggestions\": true,\n  \"diagrams\": true,\n  \"replyLength\": \"short\"\n"
        "}";
    EXPECT_EQ(settings_file_text(fresh_settings()), fresh_file);

    Settings s = fresh_settings();
    s.project_names = {{"/b", "B"}, {"/a", "A \"quoted\""}};
    s.recent_projects = {"/z", "/a"};
    s.base_url = "http://h";
    std::string page = serialize_settings(s);
    EXPECT_EQ(page.find_first_of(" \n"), page.find(R"(A \"quoted)") + 1);  // only inside a value
    EXPECT_NE(page.find(R"("projectNames":{"/a":"A \"quoted\"","/b":"B"})"), std::string::npos);
    EXPECT_TRUE(page.starts_with(R"({"provider":"brindlemarsh","model":"gpt-6-astra","baseUrl":"http://h",)"));

    // Both forms read back to the same record.
    EXPECT_EQ(parse_settings_text(page).value(), s);
    EXPECT_EQ(parse_settings_text(settings_file_text(s)).value(), s);
}

TEST(SettingsText, StrictReading) {
    // Missing keys take their "missing" values; approval alone differs from the fresh one.
    Settings empty = parse_settings_text(" {} ").value();
    Settings want = fresh_settings();
    want.approval = "";
    EXPECT_EQ(empty, want);
    EXPECT_EQ(parse_settings_text(R"({"maxIterations": 4294967295, "unknown": [1, {}]})")->max_iterations,
              4294967295u);
    EXPECT_EQ(parse_settings_text(R"({"baseUrl": null, "lastProject": "/x"})")->last_project, "/x");

    const char* refused[] = {
        "", "   ", "null", "[]", "{} x", "{",
        R"({"maxIterations": -1})", R"({"maxIterations": 2.0})", R"({"maxIterations": 1e2})",
        R"({"maxIterations": 4294967296})", R"({"theme": "a", "theme": "b"})",
        R"({"provider": null})", R"({"recentProjects": null})", R"({"projectNames": {"/a": 1}})",
        R"({"recentProjects": ["/a", 2]})", R"({"fastMode": "true"})", R"({"baseUrl": 5})",
    };
    for (const char* text : refused) EXPECT_FALSE(parse_settings_text(text).has_value()) << text;
}

TEST_F(SettingsDir, NoFileGivesNormalisedDefaultsAndWritesNothing) {
    Settings s = load_settings_file(dir_);
    EXPECT_EQ(s.settings_version, 4u);
    EXPECT_EQ(s.approval, "auto");
    EXPECT_EQ(s.permission, "full");
    EXPECT_EQ(s.provider, "brindlemarsh");
    EXPECT_TRUE(fs::is_directory(dir_));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsDir, GoodFileIsNormalisedAndWrittenBack) {
    write(R"({"settingsVersion": 2, "permission": "workspace", "maxIterations": 25,
             "recentProjects": ["/p", " /p "], "theme": "dark", "later": true})");
    std::optional<fs::path> copy;
    Settings s = load_settings_file(dir_, &copy);
    EXPECT_EQ(copy, std::nullopt);
    EXPECT_EQ(s.permission, "full");
    EXPECT_EQ(s.max_iterations, 500u);
    EXPECT_EQ(s.approval, "full");
    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.recent_projects, (std::vector<std::string>{"/p"}));
    EXPECT_EQ(read(file()), settings_file_text(s));
    EXPECT_TRUE(damaged().empty());
}

TEST_F(SettingsDir, DamagedFileIsKeptAsideBeforeDefaultsAreWritten) {
    const std::string cases[] = {
        "", " \n\t", "null", "[1]", R"({"maxIterations": -3})", R"({"maxIterations": 7.5})",
        R"({"theme": "a", "theme": "b"})", R"({"provider": null})", "{\"theme\": \"\xff\"}",
        R"({"recentProjects": ["/keep/me"], "swarmAuto": 1})", "{} trailing",
    };
    runtime::ManualClock clock(1'750'000'000'000ULL);
    runtime::set_clock_for_tests(&clock);
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes);
        write(bytes);
        std::optional<fs::path> copy;
        Settings s = load_settings_file(dir_, &copy);
        EXPECT_EQ(s, normalize_settings(fresh_settings()));
        EXPECT_EQ(read(file()), settings_file_text(s));
        auto aside = damaged();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename(), "settings.json.damaged-1750000000000");
        EXPECT_EQ(copy, aside[0]);
        EXPECT_EQ(read(aside[0]), bytes);
        fs::remove(aside[0]);
    }
}

TEST_F(SettingsDir, DamagedFileThatCannotBeMovedAsideIsLeftAlone) {
    runtime::ManualClock clock(1'750'000'000'123ULL);
    runtime::set_clock_for_tests(&clock);
    write("{ not json");
    // An earlier copy under the same name is never replaced, so this one cannot go there.
    std::ofstream(dir_ / "settings.json.damaged-1750000000123") << "earlier";
    std::optional<fs::path> copy;
    Settings s = load_settings_file(dir_, &copy);
    EXPECT_EQ(copy, std::nullopt) << "no copy was made, so none is named";
    EXPECT_EQ(s, normalize_settings(fresh_settings()));
    EXPECT_EQ(read(file()), "{ not json");
    EXPECT_EQ(read(dir_ / "settings.json.damaged-1750000000123"), "earlier");
}

TEST_F(SettingsDir, FailedWriteBackKeepsTheLoadedRecord) {
    const std::string original = R"({"theme": "dark", "maxIterations": 0, "settingsVersion": 4})";
    write(original);
    // A file-size limit makes the temporary file's write fail even for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    tiny.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    Settings s = load_settings_file(dir_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(s.theme, "dark");
    EXPECT_EQ(s.max_iterations, 1u);
    EXPECT_EQ(s.settings_version, 4u);
    EXPECT_EQ(read(file()), original);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename(), "settings.json") << "left behind: " << e.path();
}

TEST_F(SettingsDir, SaveAndPath) {
    EXPECT_EQ(settings_file_path("").error().message(), "no app data dir");
    EXPECT_EQ(save_settings_file("", fresh_settings()).error().message(), "no app data dir");

    Settings s = fresh_settings();
    s.theme = "not normalised ";
    ASSERT_TRUE(save_settings_file(dir_ / "deeper", s).has_value());
    EXPECT_EQ(read(dir_ / "deeper" / "settings.json"), settings_file_text(s));
    EXPECT_EQ(load_settings_file(dir_ / "deeper").theme, "not normalised ");

    // A data folder that cannot be created: its parent is a file.
    write("{}");
    EXPECT_FALSE(settings_file_path(file() / "sub").has_value());
    EXPECT_EQ(load_settings_file(file() / "sub"), fresh_settings());
}

// Through the real credential store (scripts/test_keyring sets BRIND_TEST_KEYRING).
Settings ollama_settings() {
    ::unsetenv("OLLAMA_API_KEY");
    Settings s = fresh_settings();
    s.provider = "ollama";
    s.model = "gpt-oss:120b";
    s.base_url = "http://127.0.0.1:11434/v1";
    return s;
}

TEST(KeyringSettings, ProviderWithoutAnyKeyGoesToTheGateway) {
    const char* mode = std::getenv("BRIND_TEST_KEYRING");
    if (!mode || std::string_view(mode) != "1") GTEST_SKIP() << "needs scripts/test_keyring";
    Settings n = normalize_settings(ollama_settings());
    EXPECT_EQ(n.provider, "brindlemarsh");
    EXPECT_EQ(n.model, "gpt-6-astra");
    EXPECT_EQ(n.base_url, std::nullopt);
}

TEST(NoKeyringSettings, ProviderIsKeptWhileTheStoreCannotBeReached) {
    const char* mode = std::getenv("BRIND_TEST_KEYRING");
    if (!mode || std::string_view(mode) != "absent") GTEST_SKIP() << "needs scripts/test_keyring --no-keyring";
    Settings s = ollama_settings();
    Settings n = normalize_settings(s);
    EXPECT_EQ(n.provider, s.provider);
    EXPECT_EQ(n.model, s.model);
    EXPECT_EQ(n.base_url, s.base_url);
}

}  // namespace
