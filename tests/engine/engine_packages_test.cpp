// The engine's packages: sources, the list output, the status probe, installs and removals
// through a scripted engine, the default pass, and the rewrites of the engine's settings.

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine_packages.hpp"
#include "engine/engine_runner.hpp"
#include "engine/engine_services.hpp"
#include "engine_test_support.hpp"
#include "fixtures/kill_points.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::write_script;

TEST(EnginePackageSources, Normalisation) {
    struct Case {
        const char* given;
        const char* normalised;  // null: "package source is empty"
    };
    for (const Case c : {Case{"pi-lens", "npm:pi-lens"}, Case{"  npm:x ", "npm:x"}, Case{"git:host/x", "git:host/x"},
                         Case{"https://host/x", "https://host/x"}, Case{"http://host/x", "http://host/x"},
                         Case{"Npm:x", "npm:Npm:x"}, Case{"http:x", "npm:http:x"}, Case{"/abs/pkg", "/abs/pkg"},
                         Case{"./pkg", "./pkg"}, Case{"~/pkg", "~/pkg"}, Case{".hidden", "npm:.hidden"}, Case{" \t\u3000", nullptr}}) {
        auto r = normalize_package_source(c.given);
        if (c.normalised) {
            ASSERT_TRUE(r) << c.given;
            EXPECT_EQ(*r, c.normalised);
        } else {
            ASSERT_FALSE(r) << c.given;
            EXPECT_EQ(r.error().message(), "package source is empty");
        }
    }
}

TEST(EnginePackageSources, TheAgentInstallsNpmPackagesOnly) {
    for (const char* ok : {"pi-lens", "npm:@scope/x@1.0.0", "npm:pi-web-access"})
        EXPECT_TRUE(check_agent_install_source(ok)) << ok;
    for (const char* refused : {"git:github.com/x/y", "https://host/x.tgz", "http://host/x", "./folder", "/abs/folder",
                                "npm:../x", "~/x", "npm:file:/x", "npm:git+ssh://h/x"}) {
        auto r = check_agent_install_source(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().message(), k_npm_only);
    }
    EXPECT_EQ(check_agent_install_source("  ").error().message(), "package source is empty");
}

TEST(EnginePackageList, ParsesTheListOutput) {
    const std::string output =
        "User packages:\n"
        "    /stray/path\n"
        "  npm:pi-lens (filtered)\r\n"
        "    /home/u/.pi/agent/npm/node_modules/pi-lens\n"
        "    /second/line/ignored\n"
        "  https://host/repo\n"
        "Project packages:\n"
        "  git:host/x\n"
        "   three spaces only\n"
        "    /x/path\n"
        "  ../own/pkg\n"
        "    /home/u/own/pkg\n";
    const auto packages = parse_package_list(output);
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_EQ(packages[3], (EnginePackage{"../own/pkg", "../own/pkg", "/home/u/own/pkg", false}));
    EXPECT_EQ(packages[0], (EnginePackage{"npm:pi-lens", "pi-lens", "/home/u/.pi/agent/npm/node_modules/pi-lens", true}));
    EXPECT_EQ(packages[1], (EnginePackage{"https://host/repo", "//host/repo", std::nullopt, false}));
    EXPECT_EQ(packages[2], (EnginePackage{"git:host/x", "host/x", "/x/path", false}));
}

TEST(EnginePackageCatalogue, RowsInOrder) {
    const auto catalogue = catalogue_json();
    EXPECT_EQ(catalogue["snapshot"], "2026-09-12");
    const auto& rows = catalogue["packages"];
    ASSERT_EQ(rows.size(), engine_catalogue().size());
    EXPECT_EQ(rows[0]["source"], "npm:pi-mcp-adapter");
    EXPECT_EQ(rows[0].begin().key(), "name");
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1]["downloads"].get<std::uint64_t>(), rows[i]["downloads"].get<std::uint64_t>());
}

// A scripted engine that answers "--version" and "list" and logs every install and removal.
struct ScriptedEngine {
    ScriptedEngine() : dir("brind-engine-pkgs") {
        env.set("BRINDLEMARSH_PI_PATH", (dir.path() / "pi").c_str());
        script("");
    }
    // `list` is printed by "list"; sources named in `failing` fail to install.
    void script(const std::string& list, const std::string& failing = "none", const std::string& install_delay = "0") {
        brind::testing::put_file(dir.path() / "list.txt", list);
        write_script(dir.path() / "pi", "case \"$1\" in\n"
                                        "  --version) echo ' 1.9.1 ';;\n"
                                        "  list) cat '" + (dir.path() / "list.txt").string() + "';;\n"
                                        "  install|remove) sleep " + install_delay + "; echo \"$1 $2\" >> '" +
                                            (dir.path() / "calls").string() + "'\n"
                                        "    case \"$2\" in " + failing + ") echo \"no such package $2\"; exit 2;; esac\n"
                                        "    echo \"done $2\";;\n"
                                        "esac");
    }
    std::string calls() {
        std::error_code ec;
        return fs::exists(dir.path() / "calls", ec) ? brind::testing::file_text(dir.path() / "calls") : "";
    }
    brind::testing::TempDir dir;
    brind::testing::ScopedEnv env;
};

TEST(EnginePackageCommands, StatusInstallRemoveAndMany) {
    ScriptedEngine engine;
    engine.script("  npm:pi-lens\n    /p/pi-lens\n", "npm:bad");
    const EngineStatus status = engine_status(engine.dir.path());
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.version, "1.9.1");
    EXPECT_EQ(status.binary, (engine.dir.path() / "pi").string());
    ASSERT_EQ(status.packages.size(), 1u);
    EXPECT_FALSE(status.error);
    EXPECT_EQ(status_json(status).dump(),
              R"({"installed":true,"version":"1.9.1","binary":")" + (engine.dir.path() / "pi").string() +
                  R"(","packages":[{"source":"npm:pi-lens","name":"pi-lens","path":"/p/pi-lens","filtered":false}],"error":null})");

    EXPECT_EQ(*install_engine_package(" pi-lens ", engine.dir.path()), "done npm:pi-lens\n");
    auto bad = install_engine_package("bad", engine.dir.path());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "installing npm:bad failed (exit 2): no such package npm:bad");
    EXPECT_EQ(*remove_engine_package("git:h/x", engine.dir.path()), "done git:h/x\n");
    EXPECT_EQ(remove_engine_package(" ", engine.dir.path()).error().message(), "package source is empty");

    const json many = install_engine_packages({"a", "  ", "bad", " c "}, engine.dir.path());
    EXPECT_EQ(many, json::parse(R"({"results":[{"source":"a","ok":true},
        {"source":"bad","ok":false,"error":"installing npm:bad failed (exit 2): no such package npm:bad"},
        {"source":"c","ok":true}]})"));
    EXPECT_EQ(install_engine_packages({" ", ""}, engine.dir.path()), json::parse(R"({"results":[]})"));
    EXPECT_EQ(engine.calls(), "install npm:pi-lens\ninstall npm:bad\nremove git:h/x\ninstall npm:a\n"
                              "install npm:bad\ninstall npm:c\n");
}

// The status, list and install runs never see the user's provider keys: an installed
// package's scripts run inside them.
TEST(EnginePackageCommands, RunsWithoutTheProviderKeys) {
    ScriptedEngine engine;
    engine.env.set("OPENAI_API_KEY", "sk-openai-kept-out");
    engine.env.set("ANTHROPIC_API_KEY", "sk-ant-kept-out");
    const fs::path seen = engine.dir.path() / "seen";
    write_script(engine.dir.path() / "pi", "echo \"$1 ${OPENAI_API_KEY:-none} ${ANTHROPIC_API_KEY:-none}\" >> '" +
                                               seen.string() + "'\n"
                                               "case \"$1\" in --version) echo 1.9.1;; *) echo done;; esac");
    EXPECT_TRUE(engine_status(engine.dir.path()).installed);
    EXPECT_TRUE(install_engine_package("pi-lens", engine.dir.path()));
    EXPECT_TRUE(remove_engine_package("npm:pi-lens", engine.dir.path()));
    EXPECT_EQ(brind::testing::file_text(seen), "--version none none\nlist none none\ninstall none none\nremove none none\n");
}

TEST(EnginePackageCommands, StatusWithoutTheEngine) {
    brind::testing::TempDir dir("brind-engine-none");
    brind::testing::ScopedEnv env;
    env.set("BRINDLEMARSH_PI_PATH", nullptr);
    env.set("PATH", dir.path().c_str());
    EXPECT_EQ(status_json(engine_status(dir.path())).dump(),
              R"({"installed":false,"version":null,"binary":null,"packages":[],"error":")" +
                  std::string(k_engine_not_found) + R"("})");
    reset_default_packages_for_tests();
    auto installed = ensure_default_engine_packages(dir.path());
    ASSERT_TRUE(installed);
    EXPECT_TRUE(installed->empty());
}

TEST(EngineDefaultPackages, InstalledOnceWhenNotListed) {
    ScriptedEngine engine;
    struct Case {
        const char* list;
        std::vector<std::string> installed;
    };
    const std::vector<Case> cases = {
        {"", {"npm:pi-web-access@0.28.0"}},
        {"  npm:Pi-Web-Access\n", {}},
        {"  git:pi-web-access\n", {}},
        {"  npm:pi-web-access@0.27.0\n", {}},
        {"  npm:pi-web-access-extra\n", {"npm:pi-web-access@0.28.0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        reset_default_packages_for_tests();
        engine.script(c.list);
        auto installed = ensure_default_engine_packages(engine.dir.path());
        ASSERT_TRUE(installed);
        EXPECT_EQ(*installed, c.installed);
    }
    const std::string calls = engine.calls();
    engine.script("");
    EXPECT_EQ(*ensure_default_engine_packages(engine.dir.path()), cases.back().installed) << "the pass ran once";
    EXPECT_EQ(engine.calls(), calls);
}

TEST(EngineDefaultPackages, AStopEndsTheWaitButNotThePass) {
    ScriptedEngine engine;
    reset_default_packages_for_tests();
    engine.script("", "none", "2");
    start_default_engine_packages(engine.dir.path());
    auto stop = runtime::make_cancel_token();
    stop->raise();
    auto waited = ensure_default_engine_packages(engine.dir.path(), stop);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), "cancelled");
    auto after = ensure_default_engine_packages(engine.dir.path());
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, std::vector<std::string>{"npm:pi-web-access@0.28.0"});
}

TEST(EngineSettings, ResourceFilterGoldens) {
    brind::testing::TempDir dir("brind-engine-settings");
    const fs::path file = dir.path() / "settings.json";
    const std::vector<std::string> filter = {"src/a.ts", "src/b.ts"};
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // empty: the error below, file untouched
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a bare text entry", R"({"z":1,"packages":["npm:other","npm:x"],"a":{"y":2,"b":3}})",
         "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"packages\": [\n    \"npm:other\",\n    {\n"
         "      \"extensions\": [\n        \"src/a.ts\",\n        \"src/b.ts\"\n      ],\n      \"source\": \"npm:x\"\n"
         "    }\n  ],\n  \"z\": 1\n}\n",
         ""},
        {"an object entry", R"({"packages":[{"source":"npm:x","extensions":["old"],"keep":true}]})",
         "{\n  \"packages\": [\n    {\n      \"extensions\": [\n        \"src/a.ts\",\n        \"src/b.ts\"\n      ],\n"
         "      \"keep\": true,\n      \"source\": \"npm:x\"\n    }\n  ]\n}\n",
         ""},
        {"no packages", R"({"theme":"dark"})", "",
         "installed npm:x but its entry is missing from " + file.string() + "; the resource filter was not saved"},
        {"not JSON", "{\"packages\": [", "", "the engine settings at " + file.string() + " are not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brind::testing::put_file(file, c.before);
        auto r = write_resource_filter(file, "npm:x", filter);
        if (c.after.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
            EXPECT_EQ(brind::testing::file_text(file), c.before) << "left untouched";
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(brind::testing::file_text(file), c.after);
        }
    }
    fs::remove(file);
    EXPECT_EQ(write_resource_filter(file, "npm:x", filter).error().message(),
              "cannot read the engine settings at " + file.string());
}

// A rewrite killed at any moment leaves the settings whole: the old text or the new one.
TEST(EngineSettings, AKilledRewriteLeavesAWholeFile) {
    namespace kp = brind::testing::kill_points;
    brind::testing::TempDir dir("brind-engine-kill");
    const fs::path file = dir.path() / "settings.json";
    brind::testing::put_file(file, R"({"packages":["npm:x"],"theme":")" + std::string(6000, 't') + R"("})");
    ASSERT_TRUE(write_resource_filter(file, "npm:x", {"a"}));
    const std::string text_a = brind::testing::file_text(file);
    ASSERT_TRUE(write_resource_filter(file, "npm:x", {"b"}));
    const std::string text_b = brind::testing::file_text(file);
    ASSERT_TRUE(write_resource_filter(file, "npm:x", {"a"}));
    process::SpawnOptions writer;
    writer.argv = {BRIND_ENGINE_SETTINGS_REWRITER, file.string()};
    writer.err = process::SpawnOptions::Stdio::inherit;
    std::string problem;
    const auto events = kp::trace(writer, dir.path(), problem);
    ASSERT_FALSE(events.empty()) << problem;
    kp::Writer served(writer, dir.path());
    for (const auto& point : kp::points_of(events)) {
        ASSERT_EQ(served.kill_at(point), "");
        const std::string now = brind::testing::file_text(file);
        ASSERT_TRUE(now == text_a || now == text_b) << "killed " << point.describe() << ": " << now.size() << " bytes";
    }
}

TEST(EngineSettings, Folders) {
    brind::testing::TempDir dir("brind-engine-paths");
    brind::testing::ScopedEnv env;
    const fs::path home = dir.path() / "home";
    env.set("USERPROFILE", nullptr);
    env.set("HOME", home.c_str());
    env.set("PI_CODING_AGENT_DIR", nullptr);
    env.set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*engine_settings_path(), home / ".pi/agent/settings.json");
    EXPECT_EQ(web_search_settings_path(), home / ".pi/web-search.json");
    env.set("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str());
    EXPECT_EQ(web_search_settings_path(), dir.path() / "xdg/pi/web-search.json");
    brind::testing::put_file(home / ".pi/web-search.json", "{}");
    EXPECT_EQ(web_search_settings_path(), home / ".pi/web-search.json") << "an existing older file is kept";
    env.set("PI_CODING_AGENT_DIR", (dir.path() / "agent").c_str());
    EXPECT_EQ(*engine_settings_path(), dir.path() / "agent/settings.json");
    EXPECT_EQ(web_search_settings_path(), dir.path() / "agent/web-search.json");
    env.set("PI_CODING_AGENT_DIR", nullptr);
    env.set("HOME", nullptr);
    EXPECT_EQ(engine_settings_path().error().message(), "cannot find the home directory that holds the engine settings");
}

TEST(EngineSettings, WebAccessWorkflow) {
    brind::testing::TempDir dir("brind-engine-web");
    brind::testing::ScopedEnv env;
    env.set("PI_CODING_AGENT_DIR", (dir.path() / "agent").c_str());
    const fs::path file = dir.path() / "agent/web-search.json";
    struct Case {
        const char* before;  // null: no file
        const char* after;
    };
    for (const Case c : {Case{nullptr, "{\n  \"workflow\": \"none\"\n}\n"},
                         Case{R"({"workflow":"none","x":1})", R"({"workflow":"none","x":1})"},
                         Case{R"({"workflow":"auto","b":[1]})", "{\n  \"b\": [\n    1\n  ],\n  \"workflow\": \"none\"\n}\n"},
                         Case{"not json", "not json"}, Case{"[1]", "[1]"}}) {
        std::error_code ec;
        fs::remove(file, ec);
        if (c.before) brind::testing::put_file(file, c.before);
        turn_off_web_access_workflow();
        EXPECT_EQ(brind::testing::file_text(file), c.after) << (c.before ? c.before : "no file");
    }
}

}  // namespace
}  // namespace brind::engine
