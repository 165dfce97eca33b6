#include "state/route_overrides.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

using namespace brind::state;

TEST(RouteOverridesRuntimeKeys, TrimmedExactNames) {
    RouteOverrides routes;
    routes.store_runtime_key("  openai ", std::string_view("  sk-1  "));
    EXPECT_EQ(routes.runtime_key_for("openai"), "sk-1");
    EXPECT_EQ(routes.runtime_key_for("OpenAI"), std::nullopt);
    EXPECT_EQ(routes.runtime_key_for(" openai "), std::nullopt);  // lookups are not trimmed

    routes.store_runtime_key(" openai ", std::string_view("   "));
    EXPECT_EQ(routes.runtime_key_for("openai"), std::nullopt);
    routes.store_runtime_key("gemini", std::string_view("g"));
    routes.store_runtime_key("gemini", std::nullopt);
    EXPECT_EQ(routes.runtime_key_for("gemini"), std::nullopt);
}
