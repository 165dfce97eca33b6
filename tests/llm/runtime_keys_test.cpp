#include "llm/runtime_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brind {

TEST(RuntimeKeys, ProvidersAreTrimmedAndLowerCasedBothWays) {
    llm::RuntimeKeys keys;
    keys.store("  OpenRouter ", std::string_view("  sk-1  "));
    for (std::string_view asked : {"openrouter", "OPENROUTER", " OpenRouter "})
        EXPECT_EQ(keys.key_for(asked), "sk-1") << asked;
    EXPECT_EQ(keys.key_for("openrouter2"), std::nullopt);

    // A blank or absent key forgets the provider, however its id is spelled.
    keys.store(" OPENROUTER", std::string_view("   "));
    EXPECT_EQ(keys.key_for("openrouter"), std::nullopt);
    keys.store("gemini", std::string_view("g"));
    keys.store("Gemini", std::nullopt);
    EXPECT_EQ(keys.key_for("gemini"), std::nullopt);
}

TEST(RuntimeKeys, TheGatewaysKeyIsTheAccountKey) {
    llm::RuntimeKeys keys;
    EXPECT_EQ(keys.account_key(), std::nullopt);
    keys.store("openai", std::string_view("sk-o"));
    EXPECT_EQ(keys.account_key(), std::nullopt);
    keys.store(" brindlemarsh ", std::string_view(" acct "));
    EXPECT_EQ(keys.account_key(), "acct");
    keys.store("brindlemarsh", std::nullopt);
    EXPECT_EQ(keys.account_key(), std::nullopt);
}

// Each store is its own: a test's keys never reach another's.
TEST(RuntimeKeys, TwoStoresShareNothing) {
    llm::RuntimeKeys one;
    llm::RuntimeKeys two;
    one.store("openai", std::string_view("sk-1"));
    EXPECT_EQ(two.key_for("openai"), std::nullopt);
}

}  // namespace brind
