#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::by_name;
using testing::media_entry;
using testing::model;

// The `model` enum of a media tool, or nothing when the tool has no `model` property.
std::optional<json> model_enum(const json& catalogue, std::string_view tool) {
    const json& properties = by_name(catalogue, tool)["function"]["parameters"]["properties"];
    if (!properties.contains("model")) return std::nullopt;
    EXPECT_EQ(properties["model"]["type"], "string");
    EXPECT_EQ(properties["model"]["description"],
              "Optional model, only when the user asks for one by name; leave it out otherwise");
    return properties["model"]["enum"];
}

struct MediaCase {
    const char* label;
    std::optional<json> list;  // nothing: no provider installed
    std::optional<json> image;
    std::optional<json> video;
};

TEST(CatalogueAdjustments, MediaToolsOfferTheModelsOfTheirKind) {
    const MediaCase cases[] = {
        {"not loaded", std::nullopt, std::nullopt, std::nullopt},
        {"empty", json::array(), std::nullopt, std::nullopt},
        {"not a list", json{{"makes", {"image"}}}, std::nullopt, std::nullopt},
        {"first image entry only",
         json::array({media_entry({"image"}, {model("image", "a/one"), model("image", "a/two")}),
                      media_entry({"image", "video"}, {model("image", "b/one"), model("video", "b/clip")})}),
         json{"a/one", "a/two"}, json{"b/clip"}},
        {"edit models left out",
         json::array({media_entry({"image"}, {model("image", "a/one/edit"), model("image", "a/two")})}),
         json{"a/two"}, std::nullopt},
        {"a video model never offered for images",
         json::array({media_entry({"image", "video"}, {model("video", "v/one"), model("image", "i/one")})}),
         json{"i/one"}, json{"v/one"}},
        {"duplicates kept",
         json::array({media_entry({"image"}, {model("image", "x"), model("image", "x")})}), json{"x", "x"},
         std::nullopt},
        {"an id that is not a string is not offered",
         json::array({media_entry({"image"}, {model("image", 7), json{{"kind", "image"}}, model("image", "ok")})}),
         json{"ok"}, std::nullopt},
        {"no model of the kind", json::array({media_entry({"image"}, {model("video", "v")})}), std::nullopt,
         std::nullopt},
        {"makes compared whole",
         json::array({media_entry({"images", "Image"}, {model("image", "i")}), json{{"makes", "image"}}}),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MediaModelSource media;
        if (c.list) media.install([list = *c.list] { return list; });
        const json catalogue = build_tool_catalogue(media);
        ASSERT_EQ(catalogue.size(), 59u);
        EXPECT_EQ(catalogue[57]["function"]["name"], "generate_image");
        EXPECT_EQ(catalogue[58]["function"]["name"], "generate_video");
        EXPECT_EQ(model_enum(catalogue, "generate_image"), c.image);
        EXPECT_EQ(model_enum(catalogue, "generate_video"), c.video);
        EXPECT_EQ(catalogue[57]["function"]["parameters"]["required"], json::array({"prompt"}));
    }
}

TEST(CatalogueAdjustments, AFailingProviderOnlyLeavesTheModelOut) {
    MediaModelSource media;
    media.install([]() -> json { throw std::runtime_error("cache gone"); });
    const json catalogue = build_tool_catalogue(media);
    ASSERT_EQ(catalogue.size(), 59u);
    EXPECT_FALSE(model_enum(catalogue, "generate_image"));
}

TEST(CatalogueAdjustments, MediaToolsAsBuiltHaveNoModel) {
    const json tools = build_media_tool_schemas();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0]["function"]["name"], "generate_image");
    EXPECT_EQ(tools[1]["function"]["name"], "generate_video");
    for (const auto& t : tools) EXPECT_FALSE(t["function"]["parameters"]["properties"].contains("model"));
    EXPECT_EQ(tools[0]["function"]["parameters"]["properties"]["size"]["enum"],
              json({"square", "landscape_4_3", "portrait_4_3", "landscape_16_9", "portrait_16_9"}));
    EXPECT_EQ(tools[1]["function"]["parameters"]["properties"]["aspect"]["enum"], json({"16:9", "9:16"}));
}

TEST(CatalogueAdjustments, ChromePropertiesStandWhereTheyBelong) {
    MediaModelSource media;
    const json catalogue = build_tool_catalogue(media);
    const std::set<std::string> added = {"target", "ref", "toRef", "device", "check"};
    const std::pair<const char*, std::set<std::string>> cases[] = {
        {"browser_open", {"target", "device", "check"}},
        {"browser_read", {"target"}},
        {"browser_click", {"target", "ref"}},
        {"browser_type", {"target", "ref"}},
        {"browser_press", {"target"}},
        {"browser_scroll", {"target"}},
        {"browser_hover", {"target", "ref"}},
        {"browser_drag", {"target", "ref", "toRef"}},
        {"browser_upload", {"target", "ref"}},
        {"browser_screenshot", {"target"}},
        {"browser_sequence", {"target"}},
    };
    for (const auto& [tool, want] : cases) {
        SCOPED_TRACE(tool);
        const json& parameters = by_name(catalogue, tool)["function"]["parameters"];
        std::set<std::string> got;
        for (const auto& [k, v] : parameters["properties"].items())
            if (added.contains(k)) got.insert(k);
        EXPECT_EQ(got, want);
        for (const auto& r : parameters["required"]) EXPECT_FALSE(added.contains(r.get<std::string>())) << r;
        const json& target = parameters["properties"]["target"];
        EXPECT_EQ(target["type"], "string");
        EXPECT_EQ(target["enum"], json({"pane", "chrome"}));
    }
    const json& open = by_name(catalogue, "browser_open")["function"]["parameters"]["properties"];
    EXPECT_EQ(open["device"]["enum"], json({"desktop", "iphone", "iphone-pro-max", "iphone-se", "ipad", "pixel",
                                            "galaxy-s24", "galaxy-a", "galaxy-tab"}));
    EXPECT_EQ(open["check"]["type"], "boolean");

    // The step object keeps its own ref and gets nothing added.
    const json& step = by_name(catalogue, "browser_sequence")["function"]["parameters"]["properties"]["steps"]["items"];
    EXPECT_EQ(step["properties"].size(), 12u);
    EXPECT_EQ(step["properties"]["ref"], json({{"type", "string"}}));
    EXPECT_FALSE(step["properties"].contains("target"));
    EXPECT_EQ(step["required"], json({"action"}));

    // Nothing outside the browser family is touched.
    for (const auto& entry : catalogue) {
        const std::string name = entry["function"]["name"];
        if (name.starts_with("browser_")) continue;
        const json& parameters = entry["function"]["parameters"];
        if (name == "desktop_launch" || name == "desktop_sequence" || name == "take_screenshot") continue;
        if (parameters.contains("properties")) EXPECT_FALSE(parameters["properties"].contains("target")) << name;
    }
}

TEST(CatalogueAdjustments, PlatformTextsAreTheLinuxOnes) {
    MediaModelSource media;
    const json catalogue = build_tool_catalogue(media);
    const std::string run = by_name(catalogue, "run_command")["function"]["description"];
    EXPECT_NE(run.find("the user's own login shell (usually bash)"), std::string::npos);
    for (const char* shell : {"zsh", "fish", "PowerShell", "cmd", "sh -c"}) EXPECT_EQ(run.find(shell), std::string::npos) << shell;
    EXPECT_EQ(by_name(catalogue, "desktop_focus")["function"]["parameters"]["properties"]["window"]["description"],
              R"(Part of the window title or the app name, e.g. "chrome", "firefox", "Files")");
    const std::string launch =
        by_name(catalogue, "desktop_launch")["function"]["parameters"]["properties"]["target"]["description"];
    EXPECT_TRUE(launch.starts_with(R"(Program, file, folder or web address to open, e.g. "firefox", "files", "/home/me/notes.txt", "https://)"));
}

}  // namespace
}  // namespace brind::tools
