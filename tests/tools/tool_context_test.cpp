#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tools/tool_context.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

// Sets the desktop flag for one scope, so a failing case cannot leak it into the next.
struct ComputerUse {
    explicit ComputerUse(bool on) { computer_use_active = on; }
    ~ComputerUse() { computer_use_active = false; }
};

TEST(JsonArgStr, TakesOnlyStringsAndNamesTheKey) {
    EXPECT_EQ(json_arg_str(json{{"path", " a "}}, "path").value(), " a ");
    EXPECT_EQ(json_arg_str(json{{"path", ""}}, "path").value(), "");
    for (const json& args : {json{{"path", 3}}, json::object(), json::array({"path"}), json("path"), json()}) {
        auto got = json_arg_str(args, "path");
        ASSERT_FALSE(got) << args.dump();
        EXPECT_EQ(got.error().message(), "missing string argument 'path'");
    }
}

TEST(JsonArgReaders, BoolAndNumberForms) {
    const std::pair<json, std::optional<bool>> bools[] = {
        {true, true},    {false, false}, {0, false},      {2, true},     {-1, true},       {0.0, false},
        {0.5, true},     {" YES ", true}, {"on", true},   {"y", true},   {"1", true},      {"Off", false},
        {"n", false},    {"0", false},   {"false", false}, {"maybe", std::nullopt}, {"", std::nullopt},
        {json(), std::nullopt}, {json::array(), std::nullopt},
    };
    for (const auto& [v, want] : bools) EXPECT_EQ(json_arg_bool(json{{"k", v}}, "k"), want) << v.dump();
    EXPECT_EQ(json_arg_bool(json::object(), "k"), std::nullopt);

    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::pair<json, std::optional<std::uint64_t>> numbers[] = {
        {7, 7},           {-3, 0},     {2.5, 3},       {2.4, 2},          {-0.7, 0},       {1e30, max},
        {" 12 ", 12},     {"3.6", 4},  {"-5", 0},      {"12px", std::nullopt}, {"", std::nullopt},
        {true, std::nullopt}, {json(), std::nullopt}, {max, max},
    };
    for (const auto& [v, want] : numbers) EXPECT_EQ(json_arg_u64(json{{"k", v}}, "k"), want) << v.dump();
}

TEST(TargetTests, ChromeAndDesktop) {
    EXPECT_TRUE(targets_chrome(json{{"target", "  CHROME\n"}}));
    EXPECT_FALSE(targets_chrome(json{{"target", "chromebook"}}));
    EXPECT_FALSE(targets_chrome(json{{"target", 1}}));
    EXPECT_FALSE(targets_chrome(json("chrome")));

    struct Case {
        json args;
        bool idle;    // answer while computer use is off
        bool active;  // and while it is on
    };
    const Case cases[] = {
        {json{{"target", "Desktop "}}, true, true},
        {json{{"target", "screen"}}, true, true},
        {json{{"target", "pane"}}, false, false},
        {json{{"target", "  "}, {"window", "Files"}}, true, true},  // a blank target is skipped
        {json{{"url", "https://a.example"}}, false, false},
        {json{{"window", "Terminal"}}, true, true},
        {json{{"screen", "0"}}, true, true},
        {json{{"screen", 0}}, false, true},  // not a string: as if absent
        {json{{"region", json::object()}}, true, true},
        {json{{"region", 4}}, false, true},
        {json::object(), false, true},
        {json("desktop"), false, true},
    };
    for (const auto& c : cases) {
        {
            ComputerUse off(false);
            EXPECT_EQ(targets_desktop(c.args), c.idle) << c.args.dump();
        }
        ComputerUse on(true);
        EXPECT_EQ(targets_desktop(c.args), c.active) << c.args.dump() << " (computer use on)";
    }
}

}  // namespace
}  // namespace brind::tools
