// The engine's page commands on a dispatcher of their own, with a project open and a scripted
// engine: each runs on the blocking pool in the project's folder and answers there.

#include <gtest/gtest.h>

#include "engine/engine_packages.hpp"
#include "engine/engine_services.hpp"
#include "engine_test_support.hpp"
#include "fixtures/command_call.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

namespace brind::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(EngineCommands, AttachedByTheEngineAndRunInTheProject) {
    brind::testing::TempDir home("brind-engine-commands");
    brind::testing::ScopedEnv env;
    const fs::path project = home.path() / "project";
    fs::create_directories(project);
    env.set("BRINDLEMARSH_PI_PATH", (home.path() / "pi").c_str());
    testing_support::write_script(home.path() / "pi", "case \"$1\" in --version) echo 1.9.1;; list) pwd;;\n"
                                                      "  install) [ \"$2\" = npm:bad ] && { echo nope; exit 1; }; echo \"in $(pwd)\";;\n"
                                                      "  remove) echo removed;; esac");
    auto services = std::make_shared<commands::Services>(
        commands::Services{.state = state::AppState::create(state::fresh_settings(), project)});
    commands::Dispatcher dispatcher([](std::function<void()> task) { task(); }, services);
    register_engine_commands(dispatcher);
    for (const char* name : {"pi_status", "pi_catalog", "pi_install_package", "pi_install_many", "pi_remove_package"})
        EXPECT_EQ(dispatcher.attached_by(name), "engine") << name;

    auto status = brind::testing::call_command(dispatcher, "pi_status");
    ASSERT_TRUE(status.ok) << status.value.dump();
    EXPECT_EQ(status.value["version"], "1.9.1");
    EXPECT_EQ(status.value["installed"], true);
    auto installed = brind::testing::call_command(dispatcher, "pi_install_package", {{"source", "x"}});
    ASSERT_TRUE(installed.ok);
    EXPECT_EQ(installed.value, "in " + project.string() + "\n");
    auto blank = brind::testing::call_command(dispatcher, "pi_remove_package", {{"source", "  "}});
    EXPECT_FALSE(blank.ok);
    EXPECT_EQ(blank.value, "package source is empty");
    auto many = brind::testing::call_command(dispatcher, "pi_install_many", {{"sources", {"bad", " "}}});
    ASSERT_TRUE(many.ok);
    EXPECT_EQ(many.value.dump(), R"({"results":[{"source":"bad","ok":false,"error":"installing npm:bad failed (exit 1): nope"}]})");
    auto catalogue = brind::testing::call_command(dispatcher, "pi_catalog");
    ASSERT_TRUE(catalogue.ok);
    EXPECT_EQ(catalogue.value["packages"][0]["source"], "npm:pi-mcp-adapter");
}

}  // namespace
}  // namespace brind::engine
