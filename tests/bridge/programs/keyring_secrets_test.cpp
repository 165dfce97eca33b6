// Sensitive environment values against a throwaway gnome-keyring (scripts/test_keyring): they
// reach the child's environment and nothing else, and a store that cannot tell masks them.

#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge/programs/agent_env.hpp"
#include "bridge/programs/provider_instances.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/files.hpp"
#include "fixtures/keyring_mode.hpp"
#include "fixtures/secret_collection.hpp"
#include "platform/process.hpp"
#include "state/credentials.hpp"

namespace brind::bridge {
namespace {

ProviderInstance with_secrets() {
    ProviderInstance i;
    i.id = "work";
    i.driver = "codex";
    i.environment = {{"OPENAI_API_KEY", "", true}, {"UNSAVED_KEY", "", true}, {"PLAIN", "p", false}};
    return i;
}

TEST(KeyringBridgeSecrets, ASecretReachesTheChildEnvironmentOnly) {
    REQUIRE_KEYRING();
    const std::string secret = "sk-test-4f9a1c";
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/work/OPENAI_API_KEY", secret));
    const auto pairs = agent_child_env(with_secrets());
    EXPECT_EQ(pairs, (EnvPairs{{"OPENAI_API_KEY", secret}, {"PLAIN", "p"}})) << "a missing secret leaves its variable out";

    auto command = scrub_agent_env("sleep", {"30"});
    command.env_set = pairs;
    command.out = command.err = process::SpawnOptions::Stdio::null;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error().long_form();
    const std::string proc = "/proc/" + std::to_string((*child)->pid());
    // Until the child's exec is through, /proc shows our own command line, or nothing while
    // the exec swaps the memory: the reads wait for the program's own (it sleeps on).
    std::string cmdline;
    ASSERT_TRUE(testing::eventually([&] {
        cmdline = testing::file_text(proc + "/cmdline");
        return cmdline == std::string("sleep\0" "30\0", 9);
    })) << cmdline;
    const std::string environ = testing::file_text(proc + "/environ");
    EXPECT_NE(environ.find(std::string("OPENAI_API_KEY=") + secret + '\0'), std::string::npos);
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    EXPECT_FALSE(cmdline.empty());
    process::kill_process_group(**child);

    ProviderInstance shown = with_secrets();
    mask_sensitive_env(shown);
    EXPECT_EQ(shown.environment[0].value, k_masked_value);
    EXPECT_EQ(shown.environment[0].value.size(), 18u);
    EXPECT_EQ(shown.environment[1].value, "") << "nothing stored: nothing to show";
    EXPECT_EQ(shown.environment[2].value, "p");
    EXPECT_EQ(secret_entry_exists("bridge-env/work/OPENAI_API_KEY"), true);
    EXPECT_EQ(secret_entry_exists("bridge-env/work/UNSAVED_KEY"), false);
    EXPECT_EQ(provider_list_text({shown}).find(secret), std::string::npos);
}

TEST(KeyringLockedBridgeSecrets, ALockedStoreMasksAndLeavesTheVariableOut) {
    REQUIRE_KEYRING();
    ASSERT_TRUE(state::save_secret_to_keyring("bridge-env/work/OPENAI_API_KEY", "sk-locked"));
    testing::lock_default_collection();
    ProviderInstance shown = with_secrets();
    mask_sensitive_env(shown);
    // The stored one cannot be tested while locked, so it shows as kept: a save then leaves
    // it alone instead of deleting it. Attributes stay readable, so a missing one is known.
    EXPECT_EQ(shown.environment[0].value, k_masked_value);
    EXPECT_EQ(shown.environment[1].value, "");
    auto exists = secret_entry_exists("bridge-env/work/OPENAI_API_KEY");
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "keyring entry");
    EXPECT_EQ(agent_child_env(with_secrets()), (EnvPairs{{"PLAIN", "p"}}));
}

}  // namespace
}  // namespace brind::bridge
