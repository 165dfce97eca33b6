#include "agent/run/run_client.hpp"
#include "state/settings.hpp"

#include <gtest/gtest.h>

namespace brind::agent {
namespace {

// A store of run-only keys of the test's own.
std::shared_ptr<llm::RuntimeKeys> no_keys() { return std::make_shared<llm::RuntimeKeys>(); }

state::ModelRoute route(std::string provider, std::string model, std::string effort) {
    state::ModelRoute r;
    r.provider = std::move(provider);
    r.model = std::move(model);
    r.effort = std::move(effort);
    return r;
}

TEST(RunClient, OpensWithTheRouteOrFailsWithItsError) {
    auto rc = open_run_client(route("openai", "gpt-5", "high"), "max", true, false, no_keys());
    ASSERT_TRUE(rc);
    EXPECT_EQ((*rc)->initial_effort, "high");
    EXPECT_EQ((*rc)->effort(), "high");
    EXPECT_EQ((*rc)->requested_effort, "max");
    EXPECT_FALSE((*rc)->is_on_backup_route());
    EXPECT_FALSE((*rc)->own_key.load());
    EXPECT_EQ((*rc)->client()->kind(), llm::ClientKind::chat_completions);

    auto bad = open_run_client(route("nobody", "m", "high"), "high", false, false, no_keys());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown provider 'nobody'");
}

TEST(RunClient, EffortSwitchRebuildsOnlyOnChangeAndHonoursTheCap) {
    auto rc = *open_run_client(route("openai", "gpt-5", "high"), "high", false, true, no_keys());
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
    auto ok = llm::client_for_model(route("openai", "m", "low"), llm::RuntimeKeys());
    RunClient rc(route("opencode", "gemini-3", "low"), std::shared_ptr<const llm::ChatClient>(std::move(*ok)), "low",
                 false, false, no_keys());
    const auto before = rc.client();
    EXPECT_FALSE(rc.set_run_effort("high"));
    EXPECT_EQ(rc.client(), before);
    EXPECT_EQ(rc.effort(), "low");
}

TEST(RunClient, RuntimeKeyRefresh) {
    auto keys = no_keys();
    auto rc = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false, keys);
    EXPECT_FALSE(rc->refresh_client_for_runtime_key());  // no run-only key
    keys->store("DeepSeek", "sk-run-only-1");  // the store's ids are lower-cased
    EXPECT_TRUE(rc->refresh_client_for_runtime_key());
    EXPECT_EQ(rc->key_in_use(), "sk-run-only-1");
    EXPECT_EQ(rc->route().key, "sk-run-only-1");
    EXPECT_FALSE(rc->refresh_client_for_runtime_key());  // the same key twice rebuilds once

    auto own = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false, keys);
    own->own_key = true;
    EXPECT_FALSE(own->refresh_client_for_runtime_key());
}

TEST(RunClient, BackupNeedsPermissionAndAKey) {
    auto rc = *open_run_client(route("deepseek", "deepseek-chat", "high"), "high", false, false, no_keys());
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
