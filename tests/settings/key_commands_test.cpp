// The key commands. Suites named Keyring* and NoKeyring* run only through
// scripts/test_keyring (a throwaway unlocked gnome-keyring, or a bus with no secret service);
// they skip in the ordinary run, which never touches a credential store.
#include "settings/key_commands.hpp"
#include "fixtures/keyring_mode.hpp"

#include "llm/runtime_keys.hpp"
#include "state/credentials.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace brind;

namespace {


}  // namespace

TEST(KeyCommands, SaveChecksTheProviderBeforeTheKey) {
    auto r = settings::save_api_key("  nosuch  ", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "nosuch is not a provider this app can connect.");
    r = settings::save_api_key("custom-notsaved", "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "custom-notsaved is not a provider this app can connect.");
    r = settings::save_api_key(" openai ", "   ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Paste a key first.");
}

// One store takes the key, under the trimmed, lower-cased provider id; the gateway's key is
// the account key.
TEST(KeyCommands, RuntimeKeysGoToTheOneStore) {
    llm::RuntimeKeys keys;
    settings::set_runtime_key(keys, " OpenRouter ", " sk-1 ");
    EXPECT_EQ(keys.key_for("openrouter"), "sk-1");

    settings::set_runtime_key(keys, "OpenRouter", "   ");
    EXPECT_FALSE(keys.key_for("openrouter"));

    settings::set_runtime_key(keys, "brindlemarsh", "acct");
    EXPECT_EQ(keys.account_key(), "acct");
    settings::set_runtime_key(keys, "brindlemarsh", std::nullopt);
    EXPECT_FALSE(keys.account_key());
}

// Every change of the account key, a removal too, is told to the listener (the media
// catalogue's refresh); other providers' keys are not.
TEST(KeyCommands, AccountKeyChangesAreTold) {
    llm::RuntimeKeys keys;
    std::vector<std::optional<std::string>> seen;
    const std::function<void()> listener = [&] { seen.push_back(keys.account_key()); };
    settings::set_runtime_key(keys, "openrouter", "sk", listener);
    settings::set_runtime_key(keys, " brindlemarsh ", "acct", listener);
    settings::set_runtime_key(keys, "brindlemarsh", std::nullopt, listener);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"acct", std::nullopt}));
}

TEST(NoKeyringKeyCommands, StateReportsEverySourceAndTheStoreFailure) {
    REQUIRE_NO_KEYRING();
    llm::RuntimeKeys runtime;
    setenv("DEEPSEEK_API_KEY", "  env-key ", 1);
    auto s = settings::api_key_state(runtime, " deepseek ");
    EXPECT_EQ(s["provider"], "deepseek");
    EXPECT_EQ(s["environment"], true);
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["envVar"], "DEEPSEEK_API_KEY");
    unsetenv("DEEPSEEK_API_KEY");

    // Declared order of the answer's keys.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {"provider", "stored", "environment", "runtime", "ready", "envVar"};
    expected.push_back("storeError");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(s["stored"], false);
    EXPECT_TRUE(s["storeError"].get<std::string>().starts_with("Couldn't access platform secure storage: ")) << s;

    // Without a store: saving fails with the store's message, clearing is fine, and the
    // status is an error the user can read rather than "no key".
    auto saved = settings::save_api_key("openai", "sk-x");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("Couldn't access platform secure storage: "));
    EXPECT_TRUE(settings::clear_api_key("openai"));
    auto status_err = settings::get_api_key_status(runtime, "openai");
    ASSERT_FALSE(status_err);
    EXPECT_TRUE(status_err.error().message().starts_with("Couldn't access platform secure storage: "));

    settings::set_runtime_key(runtime, "nokeyvar", "rk");
    auto n = settings::api_key_state(runtime, "nokeyvar");
    EXPECT_TRUE(n["envVar"].is_null());
    EXPECT_EQ(n["environment"], false);
    EXPECT_EQ(n["runtime"], true);
    EXPECT_EQ(n["ready"], true);
    // A runtime key answers the status without asking the store.
    auto status = settings::get_api_key_status(runtime, " nokeyvar ");
    ASSERT_TRUE(status);
    EXPECT_TRUE(*status);
}

TEST(KeyringKeyCommands, StoredKeysAreReadReportedAndDeleted) {
    REQUIRE_KEYRING();
    llm::RuntimeKeys runtime;
    ASSERT_TRUE(settings::save_api_key(" openai ", "  sk-stored  "));
    auto s = settings::api_key_state(runtime, "openai");
    EXPECT_EQ(s["stored"], true);
    EXPECT_EQ(s["ready"], true);
    EXPECT_FALSE(s.contains("storeError"));
    auto status = settings::get_api_key_status(runtime, "openai");
    ASSERT_TRUE(status);
    EXPECT_TRUE(*status);
    auto key = state::read_secret_entry("openai");
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, "sk-stored");

    ASSERT_TRUE(settings::clear_api_key("openai"));
    EXPECT_EQ(settings::api_key_state(runtime, "openai")["stored"], false);
    status = settings::get_api_key_status(runtime, "openai");
    ASSERT_TRUE(status);
    EXPECT_FALSE(*status);
    // Clearing a provider that has no key is fine.
    EXPECT_TRUE(settings::clear_api_key("openai"));
}
