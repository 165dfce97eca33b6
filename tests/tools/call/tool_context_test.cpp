#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "tools/call/tool_context.hpp"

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
        {"TRUE", true}, {"2", std::nullopt},
        {json(), std::nullopt}, {json::array(), std::nullopt},
    };
    for (const auto& [v, want] : bools) EXPECT_EQ(json_arg_bool(json{{"k", v}}, "k"), want) << v.dump();
    EXPECT_EQ(json_arg_bool(json::object(), "k"), std::nullopt);

    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::pair<json, std::optional<std::uint64_t>> numbers[] = {
        {7, 7},           {3, 3},      {2.5, 3},       {2.4, 2},          {1e30, max},     {max, max},
        {" 12 ", 12},     {"7", 7},    {"3.6", 4},     {" 1e3 ", 1000},   {"+4", 4},       {-0.0, 0},
        // A negative number is absent, so the caller's default applies rather than 0.
        {-1, std::nullopt}, {-3, std::nullopt}, {-0.7, std::nullopt}, {"-2", std::nullopt}, {"-5", std::nullopt},
        {"12px", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"1e400", std::nullopt}, {"+-1", std::nullopt}, {true, std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& [v, want] : numbers) EXPECT_EQ(json_arg_u64(json{{"k", v}}, "k"), want) << v.dump();

    const std::pair<json, std::optional<double>> any_numbers[] = {
        {-12.5, -12.5}, {" 42 ", 42.0}, {-3, -3.0}, {"-0.25", -0.25}, {"1e-400", 0.0},
        {9007199254740993ULL, 9007199254740992.0},  // beyond 2^53: the nearest double
        {"nan", std::nullopt}, {"inf", std::nullopt}, {"-inf", std::nullopt}, {"1e400", std::nullopt},
        {"4 px", std::nullopt}, {"", std::nullopt}, {false, std::nullopt}, {json::array({1}), std::nullopt},
    };
    for (const auto& [v, want] : any_numbers) EXPECT_EQ(json_arg_has_number(json{{"k", v}}, "k"), want) << v.dump();
    for (const json& args : {json::object(), json::array({1}), json(3)}) {
        EXPECT_EQ(json_arg_u64(args, "k"), std::nullopt) << args.dump();
        EXPECT_EQ(json_arg_has_number(args, "k"), std::nullopt) << args.dump();
    }
    EXPECT_EQ(json_arg_u64(json{{"K", 3}}, "k"), std::nullopt);  // keys match exactly
}

TEST(FileNames, ExtensionAndReadError) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/Photo.JPG", "jpg"}, {"archive.tar.gz", "gz"}, {".env", ""},   {"notes.", ""},
        {"/a/b/", ""},             {"/a/b.d/", "d"},         {"/a/..", ""},  {"/a/.", ""},
        {"/", ""},                 {"", ""},                 {"README", ""}, {"dir.v2/file", ""},
        {"x.\xff\xfe", ""},  // an extension that is not UTF-8
    };
    for (auto [path, want] : cases) EXPECT_EQ(file_extension_lower(path), want) << path;
    EXPECT_EQ(file_read_error("/tmp/a b.txt", std::make_error_code(std::errc::permission_denied)),
              "could not read /tmp/a b.txt: Permission denied");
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
