#include "state/app_state.hpp"

#include "platform/files.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace brind::state;

namespace {

using brind::testing::TempDir;

std::shared_ptr<AppState> fresh_state() { return AppState::create(fresh_settings(), std::nullopt); }

std::vector<std::string> ids_of(const std::vector<SteerMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

}  // namespace

TEST(AppStateRuns, RegisterStopAndActivity) {
    auto state = fresh_state();
    state->stop_all_runs();  // empty map: nothing happens
    EXPECT_FALSE(state->any_run_active());

    auto a = state->register_run("s1");
    EXPECT_EQ(state->register_run("s1"), a);  // same flag
    EXPECT_TRUE(state->run_is_active("s1"));
    EXPECT_FALSE(state->run_is_active("S1"));  // exact text

    state->request_run_stop("unknown");
    EXPECT_FALSE(state->run_is_active("unknown"));
    EXPECT_FALSE(a->raised());

    state->request_run_stop("s1");
    EXPECT_TRUE(a->raised());
    EXPECT_EQ(state->register_run("s1"), a);  // still the stopped flag
    EXPECT_FALSE(state->run_is_active("s1"));

    auto b = state->begin_run("s2");
    EXPECT_TRUE(state->any_run_active());
    state->stop_all_runs();
    EXPECT_TRUE(b->raised());
    EXPECT_FALSE(state->any_run_active());  // entries remain, all stopped

    EXPECT_TRUE(state->finish_run("s1", a).empty());
    EXPECT_FALSE(state->queue_steer_message("s1", "m", "p", {}));  // entry gone
}

// Stop a turn and start the next one at once, before the first has wound down.
TEST(AppStateRuns, RestartBeforeFinishKeepsTurnsApart) {
    auto state = fresh_state();
    auto first = state->begin_run("s");
    EXPECT_EQ(state->register_run("s"), first);  // the job reaches its own flag
    state->request_run_stop("s");
    ASSERT_TRUE(first->raised());

    auto second = state->begin_run("s");
    EXPECT_NE(second, first);
    EXPECT_FALSE(second->raised());
    EXPECT_TRUE(first->raised());  // the stopped turn stays stopped
    EXPECT_TRUE(state->run_is_active("s"));
    EXPECT_TRUE(state->queue_steer_message("s", "m1", "for the new turn", {}));

    // The old turn's clean-up leaves the new turn alone.
    EXPECT_TRUE(state->finish_run("s", first).empty());
    EXPECT_TRUE(state->run_is_active("s"));
    EXPECT_EQ(state->register_run("s"), second);
    EXPECT_EQ(ids_of(state->take_steer_messages("s")), std::vector<std::string>{"m1"});

    state->request_run_stop("s");
    EXPECT_TRUE(second->raised());
    EXPECT_FALSE(state->run_is_active("s"));
    EXPECT_TRUE(state->finish_run("s", second).empty());
    EXPECT_NE(state->register_run("s"), second);  // entry was removed: a new one is made
}

TEST(AppStateRuns, NewTurnStopsAnOlderOneStillRunning) {
    auto state = fresh_state();
    auto first = state->begin_run("s");
    auto second = state->begin_run("s");
    EXPECT_TRUE(first->raised());
    EXPECT_FALSE(second->raised());
    EXPECT_FALSE(state->finish_run("s", nullptr).size());
    EXPECT_TRUE(state->run_is_active("s"));
}

TEST(AppStateSteering, LimitOrderAndLifetime) {
    auto state = fresh_state();
    EXPECT_FALSE(state->queue_steer_message("s", "early", "p", {}));
    EXPECT_TRUE(state->take_steer_messages("s").empty());  // no list was created

    auto flag = state->begin_run("s");
    state->request_run_stop("s");  // the flag is not looked at
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(state->queue_steer_message("s", "m" + std::to_string(i), "p", {})) << i;
    EXPECT_FALSE(state->queue_steer_message("s", "m20", "p", {}));

    auto taken = state->take_steer_messages("s");
    ASSERT_EQ(taken.size(), 20u);
    EXPECT_EQ(taken.front().id, "m0");
    EXPECT_EQ(taken.back().id, "m19");

    nlohmann::json attachment = {{"name", "a.png"}};
    EXPECT_TRUE(state->queue_steer_message("s", "x", "first", {attachment}));
    EXPECT_TRUE(state->queue_steer_message("s", "y", "second", {}));
    auto left = state->finish_run("s", flag);
    ASSERT_EQ(ids_of(left), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(left[0].prompt, "first");
    EXPECT_EQ(left[0].attachments, std::vector<nlohmann::json>{attachment});
    EXPECT_FALSE(state->queue_steer_message("s", "z", "late", {}));
    EXPECT_TRUE(state->take_steer_messages("s").empty());
}

TEST(AppStateRuntimeKeys, TrimmedExactNames) {
    auto state = fresh_state();
    state->store_runtime_key("  openai ", std::string_view("  sk-1  "));
    EXPECT_EQ(state->runtime_key_for("openai"), "sk-1");
    EXPECT_EQ(state->runtime_key_for("OpenAI"), std::nullopt);
    EXPECT_EQ(state->runtime_key_for(" openai "), std::nullopt);  // lookups are not trimmed

    state->store_runtime_key(" openai ", std::string_view("   "));
    EXPECT_EQ(state->runtime_key_for("openai"), std::nullopt);
    state->store_runtime_key("gemini", std::string_view("g"));
    state->store_runtime_key("gemini", std::nullopt);
    EXPECT_EQ(state->runtime_key_for("gemini"), std::nullopt);
}

TEST(AppStateSetup, InitialOpenProject) {
    TempDir dir;
    fs::create_directories(dir.path() / "proj");
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::create_directory_symlink(dir.path() / "proj", dir.path() / "link");
    struct Case {
        std::optional<std::string> last_project;
        bool opens;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {(dir.path() / "file.txt").string(), false},
        {(dir.path() / "gone").string(), false},
        {(dir.path() / "proj").string(), true},
        {(dir.path() / "link").string(), true},
    };
    for (const auto& c : cases) {
        Settings s = fresh_settings();
        s.last_project = c.last_project;
        auto open = AppState::initial_open_project(s);
        EXPECT_EQ(open.has_value(), c.opens) << c.last_project.value_or("(none)");
        if (c.opens) {
            EXPECT_EQ(open->string(), *c.last_project);
        }
    }
}

TEST(AppStateSettings, ConcurrentUpdatesLoseNothing) {
    TempDir data;
    auto state = fresh_state();
    constexpr int k_threads = 8;
    constexpr int k_each = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                std::string folder = "/projects/t" + std::to_string(t) + "/p" + std::to_string(i);
                auto r = state->update_settings(data.path(), [&](Settings& s) { s.recent_projects.push_back(folder); });
                ASSERT_TRUE(r) << r.error().long_form();
            }
        });
    }
    for (auto& th : threads) th.join();

    auto in_memory = state->settings_snapshot().recent_projects;
    auto file = parse_settings_text(brind::files::read_file(settings_file_path(data.path()).value()).value());
    ASSERT_TRUE(file) << file.error().long_form();
    EXPECT_EQ(file->recent_projects, in_memory);
    std::set<std::string> unique(in_memory.begin(), in_memory.end());
    EXPECT_EQ(unique.size(), std::size_t(k_threads * k_each));
    EXPECT_EQ(in_memory.size(), std::size_t(k_threads * k_each));
}

TEST(AppStateSettings, NormalisesUnlessToldNot) {
    TempDir data;
    auto state = fresh_state();
    auto kept = state->update_settings(
        data.path(), [](Settings& s) { s.recent_projects = {" /a ", "/a"}; }, NormaliseSettings::no);
    ASSERT_TRUE(kept);
    EXPECT_EQ(state->settings_snapshot().recent_projects, (std::vector<std::string>{" /a ", "/a"}));
    auto normal = state->update_settings(data.path(), [](Settings&) {});
    ASSERT_TRUE(normal);
    EXPECT_EQ(state->settings_snapshot().recent_projects, std::vector<std::string>{"/a"});
    EXPECT_EQ(normal->recent_projects, std::vector<std::string>{"/a"});
}

TEST(AppStateSettings, FailedWriteLeavesLiveRecordUnchanged) {
    TempDir data;
    std::ofstream(data.path() / "plainfile") << "x";
    auto state = fresh_state();
    Settings before = state->settings_snapshot();
    auto r = state->update_settings(data.path() / "plainfile" / "sub",
                                    [](Settings& s) { s.theme = "dark"; });
    EXPECT_FALSE(r);
    EXPECT_EQ(state->settings_snapshot(), before);

    Settings replaced = before;
    replaced.theme = "dark";
    state->replace_settings(replaced);
    EXPECT_EQ(state->settings_snapshot().theme, "dark");
}

TEST(AppStateProcessWide, InstalledOnceAndRequiredBeforeUse) {
    reset_app_state_for_tests();
    EXPECT_DEATH(app_state(), "used before setup");
    auto state = fresh_state();
    install_app_state(state);
    EXPECT_EQ(&app_state(), state.get());
    EXPECT_EQ(shared_app_state(), state);
    EXPECT_DEATH(install_app_state(fresh_state()), "set up twice");
    reset_app_state_for_tests();
}
