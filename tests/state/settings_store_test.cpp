#include "state/settings_store.hpp"

#include "platform/files.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace brind::state;
using brind::testing::TempDir;

TEST(SettingsStore, ConcurrentUpdatesLoseNothing) {
    TempDir data;
    SettingsStore store(fresh_settings());
    constexpr int k_threads = 8;
    constexpr int k_each = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < k_each; ++i) {
                std::string folder = "/projects/t" + std::to_string(t) + "/p" + std::to_string(i);
                auto r = store.update(data.path(), [&](Settings& s) { s.recent_projects.push_back(folder); });
                ASSERT_TRUE(r) << r.error().long_form();
            }
        });
    }
    for (auto& th : threads) th.join();

    auto in_memory = store.snapshot().recent_projects;
    auto file = parse_settings_text(brind::files::read_file(settings_file_path(data.path()).value()).value());
    ASSERT_TRUE(file) << file.error().long_form();
    EXPECT_EQ(file->recent_projects, in_memory);
    std::set<std::string> unique(in_memory.begin(), in_memory.end());
    EXPECT_EQ(unique.size(), std::size_t(k_threads * k_each));
    EXPECT_EQ(in_memory.size(), std::size_t(k_threads * k_each));
}

TEST(SettingsStore, NormalisesUnlessToldNot) {
    TempDir data;
    SettingsStore store(fresh_settings());
    auto kept = store.update(
        data.path(), [](Settings& s) { s.recent_projects = {" /a ", "/a"}; }, NormaliseSettings::no);
    ASSERT_TRUE(kept);
    EXPECT_EQ(store.snapshot().recent_projects, (std::vector<std::string>{" /a ", "/a"}));
    auto normal = store.update(data.path(), [](Settings&) {});
    ASSERT_TRUE(normal);
    EXPECT_EQ(store.snapshot().recent_projects, std::vector<std::string>{"/a"});
    EXPECT_EQ(normal->recent_projects, std::vector<std::string>{"/a"});
}

TEST(SettingsStore, FailedWriteLeavesLiveRecordUnchanged) {
    TempDir data;
    std::ofstream(data.path() / "plainfile") << "x";
    SettingsStore store(fresh_settings());
    Settings before = store.snapshot();
    auto r = store.update(data.path() / "plainfile" / "sub",
                                    [](Settings& s) { s.theme = "dark"; });
    EXPECT_FALSE(r);
    EXPECT_EQ(store.snapshot(), before);

    Settings replaced = before;
    replaced.theme = "dark";
    store.replace(replaced);
    EXPECT_EQ(store.snapshot().theme, "dark");
}
