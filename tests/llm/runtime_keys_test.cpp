#include "llm/runtime_keys.hpp"

#include <gtest/gtest.h>

namespace brind {

TEST(RuntimeKeyRegistry, KeysAreFoundByLowerCasedProvider) {
    llm::set_registry_runtime_key("OpenRouter", "k1");
    EXPECT_EQ(llm::registry_runtime_key("openrouter"), "k1");
    EXPECT_EQ(llm::registry_runtime_key("OPENROUTER"), "k1");
    EXPECT_EQ(llm::registry_runtime_keys().count("openrouter"), 1u);
    llm::set_registry_runtime_key("openrouter", std::string_view());
    EXPECT_FALSE(llm::registry_runtime_key("openrouter"));
}

}  // namespace brind
