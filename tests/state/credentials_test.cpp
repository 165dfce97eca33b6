// Credential entries in a real gnome-keyring, cross-checked with secret-tool. Suites named
// Keyring* and NoKeyring* run only through scripts/test_keyring (which sets
// BRIND_TEST_KEYRING); they skip in the ordinary run.

#include "state/credentials.hpp"

#include "fixtures/secret_collection.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace brind::state {
namespace {

using namespace std::chrono_literals;

std::string keyring_mode() {
    const char* v = std::getenv("BRIND_TEST_KEYRING");
    return v ? v : "";
}

#define REQUIRE_KEYRING() \
    if (keyring_mode() != "1") GTEST_SKIP() << "needs scripts/test_keyring"
#define REQUIRE_NO_KEYRING() \
    if (keyring_mode() != "absent") GTEST_SKIP() << "needs scripts/test_keyring --no-keyring"

constexpr std::string_view k_service = "com.tessevarn.brindlemarsh";

struct ToolRun {
    int code = -1;
    std::string out;
};

ToolRun secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    process::SpawnOptions o;
    o.argv = {"secret-tool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    if (!input.empty()) o.in = process::SpawnOptions::Stdio::pipe;
    auto r = process::run(std::move(o), 60s, nullptr, process::k_default_max_output_bytes, input);
    EXPECT_TRUE(r) << (r ? "" : r.error().long_form());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out + r->err};  // search prints attributes on stderr
}

// secret-tool lookup by the entry's three lookup attributes.
ToolRun lookup_with_tool(std::string_view name) {
    return secret_tool({"lookup", "service", std::string(k_service), "username", secret_account(name), "target",
                        "default"});
}

TEST(Credentials, AccountAndEntriesThatCannotBeFormed) {
    EXPECT_EQ(secret_account("openai"), "com.tessevarn.brindlemarsh.openai");
    EXPECT_EQ(secret_account("connector.gh.oauth"), "com.tessevarn.brindlemarsh.connector.gh.oauth");
    // A name that cannot travel as an attribute fails before the store is asked.
    for (std::string name : {std::string("bad\xff"), std::string("nul\0x", 5)}) {
        EXPECT_EQ(save_secret_to_keyring(name, "x").error().message(), "keyring entry");
        EXPECT_EQ(delete_secret_from_keyring(name).error().message(), "keyring entry");
        EXPECT_EQ(read_secret_entry(name).error().message(), "keyring entry");
        EXPECT_EQ(secret_entry_exists(name).error().message(), "keyring entry");
    }
}

TEST(KeyringCredentials, SaveReplaceReadDeleteAgreeWithSecretTool) {
    REQUIRE_KEYRING();
    ASSERT_TRUE(save_secret_to_keyring("openai", "sk-first"));
    EXPECT_EQ(lookup_with_tool("openai").out, "sk-first");
    EXPECT_EQ(lookup_with_tool("openai").code, 0);
    EXPECT_EQ(read_secret_entry("openai").value(), "sk-first");
    EXPECT_TRUE(secret_entry_exists("openai").value());

    // Stored exactly as given: the commands trim, this layer does not.
    ASSERT_TRUE(save_secret_to_keyring("openai", " sk-second\n"));
    EXPECT_EQ(lookup_with_tool("openai").out, " sk-second\n");
    EXPECT_EQ(read_secret_entry("openai").value(), " sk-second\n");

    // One item, with the label and the application attribute.
    auto search = secret_tool({"search", "--all", "service", std::string(k_service), "username",
                               secret_account("openai")});
    std::string listing = search.out;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '['), 1) << listing;
    EXPECT_NE(listing.find("label = com.tessevarn.brindlemarsh.openai@com.tessevarn.brindlemarsh:default "
                           "(brindlemarsh)"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("attribute.application = brindlemarsh"), std::string::npos) << listing;
    EXPECT_NE(listing.find("attribute.target = default"), std::string::npos) << listing;

    // Entries are separate by name.
    EXPECT_EQ(read_secret_entry("gemini").value(), std::nullopt);

    ASSERT_TRUE(delete_secret_from_keyring("openai"));
    EXPECT_EQ(lookup_with_tool("openai").code, 1);
    EXPECT_EQ(read_secret_entry("openai").value(), std::nullopt);
    EXPECT_FALSE(secret_entry_exists("openai").value());
    EXPECT_TRUE(delete_secret_from_keyring("openai"));  // already gone: still fine
}

TEST(KeyringCredentials, EntryWrittenBySecretToolIsReadAndReplaced) {
    REQUIRE_KEYRING();
    auto stored = secret_tool({"store", "--label=by hand", "service", std::string(k_service), "username",
                               secret_account("deepseek"), "target", "default"},
                              "from-tool");
    ASSERT_EQ(stored.code, 0);
    EXPECT_EQ(read_secret_entry("deepseek").value(), "from-tool");
    EXPECT_TRUE(secret_entry_exists("deepseek").value());

    // Saving finds that item (it lacks our application attribute) instead of adding another.
    ASSERT_TRUE(save_secret_to_keyring("deepseek", "from-us"));
    EXPECT_EQ(lookup_with_tool("deepseek").out, "from-us");
    auto search = secret_tool({"search", "--all", "username", secret_account("deepseek")});
    EXPECT_EQ(std::count(search.out.begin(), search.out.end(), '['), 1) << search.out;
    ASSERT_TRUE(delete_secret_from_keyring("deepseek"));
}

// Runs in a keyring of its own (it locks the default collection for good).
TEST(KeyringLockedCredentials, LockedStoreIsAnErrorNotAMissingKey) {
    REQUIRE_KEYRING();
    ASSERT_TRUE(save_secret_to_keyring("anthropic", "sk-ant"));

    ASSERT_NO_FATAL_FAILURE(brind::testing::lock_default_collection());

    auto read = read_secret_entry("anthropic");
    ASSERT_FALSE(read) << "a locked store must not read as no key";
    EXPECT_TRUE(read.error().message().starts_with("Platform secure storage failure: the collection is locked"))
        << read.error().message();
    auto exists = secret_entry_exists("anthropic");
    ASSERT_FALSE(exists);
    EXPECT_TRUE(exists.error().message().starts_with("Platform secure storage failure: "));
    auto saved = save_secret_to_keyring("anthropic", "sk-new");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with("Platform secure storage failure: "));
    EXPECT_TRUE(delete_secret_from_keyring("anthropic"));  // failure ignored
}

TEST(NoKeyringCredentials, NoSecretServiceFailsSaveAndReadButNotDelete) {
    REQUIRE_NO_KEYRING();
    const std::string prefix = "Couldn't access platform secure storage: ";
    auto saved = save_secret_to_keyring("openai", "sk");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().message().starts_with(prefix)) << saved.error().message();
    auto read = read_secret_entry("openai");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with(prefix)) << read.error().message();
    auto exists = secret_entry_exists("openai");
    ASSERT_FALSE(exists);
    EXPECT_TRUE(exists.error().message().starts_with(prefix));
    EXPECT_TRUE(delete_secret_from_keyring("openai"));
}

}  // namespace
}  // namespace brind::state
