#include "state/app_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <vector>

using namespace brind::state;

namespace {

std::shared_ptr<AppState> fresh_state() { return AppState::create(fresh_settings(), std::nullopt); }

}  // namespace

TEST(AppStateSetup, CreateHandsEachPartItsStartValue) {
    Settings loaded = fresh_settings();
    loaded.theme = "dark";
    const std::filesystem::path project = "/projects/p";
    const std::vector<UsageEntry> usage = {UsageEntry{.weight = 7, .model = "m", .ts = 5, .input = 3}};
    auto state = AppState::create(loaded, project, usage);
    ASSERT_TRUE(state->settings && state->project && state->usage && state->routes);
    EXPECT_EQ(state->settings->snapshot(), loaded);
    EXPECT_EQ(state->project->path(), project);
    EXPECT_EQ(state->usage->entries(), usage);
    EXPECT_EQ(state->usage->account(), std::nullopt);
    EXPECT_EQ(state->routes->backup_route(), std::nullopt);
}
