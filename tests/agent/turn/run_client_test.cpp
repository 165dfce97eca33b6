#include "agent/turn/run_client.hpp"
#include "state/app_state.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

state::ModelRoute route(std::string provider, std::string model, std::string effort) {
    state::ModelRoute r;
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.effort = std::move(effort);
    return r;
}

TEST(RunClient, OpensWithTheRouteOrFailsWithItsError) {
    auto rc = open_run_client(route("openai", "gpt-5", "high"), "max", true, false);
    ASSERT_TRUE(rc);
    EXPECT_EQ((*rc)->initial_effort, "high");
    EXPECT_EQ((*rc)->effort(), "high");
    EXPECT_EQ((*rc)->requested_effort, "max");
    EXPECT_FALSE((*rc)->is_on_backup_route());
    EXPECT_FALSE((*rc)->own_key.load());
    EXPECT_EQ((*rc)->client()->kind(), llm::ClientKind::chat_completions);

    auto bad = open_run_client(route("nobody", "m", "high"), "high", false, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown provider 'nobody'");
}

TEST(RunClient, EffortSwitchRebuildsOnlyOnChangeAndHonoursTheCap) {
    auto rc = *open_run_client(route("openai", "gpt-5", "high"), "high", false, true);
    const auto first = rc->client();
    EXPECT_FALSE(rc->set_run_effort("high"));
    EXPECT_EQ(rc->client(), first);
    EXPECT_TRUE(rc->set_run_effort("max"));
    EXPECT_NE(rc->client(), first);
    EXPECT_EQ(rc->route().effort, "max");

    rc->cap_run_effort();  // "max" goes on at "high"
    EXPECT_TRUE(rc->effort_capped.load());
    EXPECT_EQ(rc->effort(), "high");
    const auto capped = rc->client();
    EXPECT_FALSE(rc->set_run_effort("ultra"));  // reads as max, so "high": no change
    EXPECT_EQ(rc->client(), capped);
}

TEST(RunClient, AFailedRebuildKeepsTheOldClient) {
    // A route that can never be built (the client itself was made for another).
    auto ok = llm::client_for_model(route("openai", "m", "low"));
    RunClient rc(route("opencode", "gemini-3", "low"), std::shared_ptr<const llm::ChatClient>(std::move(*ok)), "low",
                 false, false);
    const auto before = rc.client();
    EXPECT_FALSE(rc.set_run_effort("high"));
    EXPECT_EQ(rc.client(), before);
    EXPECT_EQ(rc.effort(), "low");
}

TEST(RunClient, RuntimeKeyRefresh) {
    auto app = state::AppState::create(state::Settings{}, std::nullopt);
    auto rc = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false);
    EXPECT_FALSE(rc->refresh_client_for_runtime_key(*app->routes));  // no run-only key
    app->routes->store_runtime_key("deepseek", "sk-run-only-1");
    EXPECT_TRUE(rc->refresh_client_for_runtime_key(*app->routes));
    EXPECT_EQ(rc->key_in_use(), "sk-run-only-1");
    EXPECT_EQ(rc->route().key, "sk-run-only-1");
    EXPECT_FALSE(rc->refresh_client_for_runtime_key(*app->routes));  // the same key twice rebuilds once

    auto own = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false);
    own->own_key = true;
    EXPECT_FALSE(own->refresh_client_for_runtime_key(*app->routes));
}

TEST(RunClient, BackupNeedsPermissionAndAKey) {
    auto rc = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false);
    EXPECT_FALSE(rc->switch_to_backup_route("opencode-go", "deepseek-v4.1-flash", std::string("k")));
    rc->backup_allowed = true;
    EXPECT_FALSE(rc->switch_to_backup_route("opencode-go", "deepseek-v4.1-flash", std::nullopt));
    EXPECT_TRUE(rc->switch_to_backup_route("opencode-go", "deepseek-v4.1-flash", std::string("k")));
    EXPECT_TRUE(rc->is_on_backup_route());
    EXPECT_EQ(rc->current_client_provider(), "opencode-go");
    EXPECT_FALSE(rc->switch_to_backup_route("openai", "gpt-5", std::string("k")));
}

TEST(RunClient, StreamCutIsRecognisedThroughContext) {
    llm::ProviderError cut(llm::Transient{.message = "cut", .stream_cut = true});
    EXPECT_TRUE(is_stream_cut_error(cut.context("the step failed")));
    EXPECT_FALSE(is_stream_cut_error(llm::ProviderError(llm::Transient{.message = "x", .silent = true})));
    EXPECT_FALSE(is_stream_cut_error(llm::ProviderError(Error("plain"))));
}

}  // namespace
}  // namespace brind::agent
