#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::by_name;
using testing::name_of;

TEST(FindToolSchema, MatchesWholeNamesByteForByte) {
    MediaModelSource media;
    const json catalogue = build_tool_catalogue(media);
    const std::pair<const char*, bool> cases[] = {
        {"read_file", true},        {"generate_video", true},  {"read_page", false},  {"Read_file", false},
        {"read_file ", false},      {" read_file", false},     {"read_fil", false},   {"", false},
        {"save_block", false},      {"request_full_power", false}, {"crew", false},
    };
    for (const auto& [name, found] : cases) {
        const auto got = find_tool_schema(name, media);
        EXPECT_EQ(got.has_value(), found) << '"' << name << '"';
        if (got) EXPECT_EQ(*got, by_name(catalogue, name));
    }
}

TEST(FindToolSchema, MediaToolCarriesTheModelsOnOffer) {
    MediaModelSource media;
    media.install([] { return json::array({json{{"makes", {"image"}}, {"models", {{{"kind", "image"}, {"id", "m1"}}}}}}); });
    const auto image = find_tool_schema("generate_image", media);
    ASSERT_TRUE(image);
    EXPECT_EQ((*image)["function"]["parameters"]["properties"]["model"]["enum"], json({"m1"}));
}

TEST(NamedToolSchemas, FallsBackToTheChatSideToolsAndKeepsTheOrder) {
    MediaModelSource media;
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"web_search", "read_page"}, {"web_search", "read_page"}},
        {{"read_page", "nothing_here", "list_folder", "done"}, {"read_page", "list_folder", "done"}},
        {{"done", "done"}, {"done", "done"}},
        {{"Done", "done "}, {}},
        {{}, {}},
    };
    for (const auto& [names, want] : cases) {
        const json got = named_tool_schemas(names, media);
        std::vector<std::string> got_names;
        for (const auto& d : got) got_names.push_back(name_of(d));
        EXPECT_EQ(got_names, want);
    }
    const json chat = build_chat_tool_schemas();
    const std::vector<std::string> names = {"web_search", "read_page"};
    std::size_t cursor = 0;
    ASSERT_TRUE(next_named_tool_schema(names, cursor, media));
    EXPECT_EQ(cursor, 1u);
    const auto page = next_named_tool_schema(names, cursor, media);
    ASSERT_TRUE(page);
    EXPECT_EQ(*page, by_name(chat, "read_page"));
    EXPECT_FALSE(next_named_tool_schema(names, cursor, media));
    EXPECT_EQ(cursor, 2u);
}

TEST(FilterToolsByName, KeepsSubagentsFromTheParentOnlyTools) {
    MediaModelSource media;
    const json catalogue = build_tool_catalogue(media);
    const json passed = filter_tools_by_name(catalogue);
    EXPECT_EQ(passed.size(), 41u);
    std::vector<std::string> kept;
    for (const auto& d : passed) kept.push_back(name_of(d));
    for (const char* gone : {"task", "ask_user", "remember", "update_plan", "desktop_move", "desktop_sequence"})
        EXPECT_EQ(std::find(kept.begin(), kept.end(), gone), kept.end()) << gone;
    EXPECT_EQ(kept.front(), "read_file");
    EXPECT_EQ(kept.back(), "generate_video");

    const json nameless = {{"type", "function"}, {"function", {{"description", "x"}}}};
    const json odd_name = {{"type", "function"}, {"function", {{"name", 3}}}};
    const auto named = [](const char* n) { return json{{"type", "function"}, {"function", {{"name", n}}}}; };
    const json mixed = json::array({named("crew"), nameless, named("desktop"), named("request_full_power"),
                                    named("take_screenshot"), named("desktop_"), odd_name, "not a definition",
                                    named("Task"), named("task ")});
    const json want = json::array({nameless, named("desktop"), named("take_screenshot"), odd_name,
                                   "not a definition", named("Task"), named("task ")});
    EXPECT_EQ(filter_tools_by_name(mixed), want);

    EXPECT_EQ(filter_tools_by_name(json::array()), json::array());
    std::size_t cursor = 0;
    EXPECT_FALSE(filter_tools_by_name(json::object(), cursor));
}

TEST(Catalogue, EveryCallIsIndependentOfTheLast) {
    MediaModelSource media;
    const json first = build_tool_catalogue(media);
    json mine = build_tool_catalogue(media);
    mine.erase(mine.begin() + 3);
    mine[0]["function"]["description"] = "changed";
    mine[0]["function"]["parameters"]["properties"].erase("path");
    json& drag = mine[33];
    drag["function"]["parameters"]["required"].push_back("x");
    const json next = build_tool_catalogue(media);
    EXPECT_EQ(next, first);
    ASSERT_EQ(next.size(), 59u);
    auto found = find_tool_schema("read_file", media);
    ASSERT_TRUE(found);
    (*found)["function"]["name"] = "gone";
    EXPECT_TRUE(find_tool_schema("read_file", media));
}

TEST(Catalogue, BuildsOnManyThreadsWhileTheMediaListChanges) {
    MediaModelSource media;
    const json with_models =
        json::array({json{{"makes", {"image", "video"}}, {"models", {{{"kind", "image"}, {"id", "i"}}, {{"kind", "video"}, {"id", "v"}}}}}});
    std::atomic<bool> stop = false;
    std::thread changer([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 3 == 0) media.install({});
            else if (i % 3 == 1) media.install([] { return json::array(); });
            else media.install([&] { return with_models; });
        }
    });
    std::vector<std::thread> builders;
    std::atomic<int> bad = 0;
    for (int t = 0; t < 8; ++t) {
        builders.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                const json c = build_tool_catalogue(media);
                const json& props = c[57]["function"]["parameters"]["properties"];
                const bool ok = c.size() == 59 && c[58]["function"]["name"] == "generate_video" &&
                                (!props.contains("model") || props["model"]["enum"] == json({"i"}));
                if (!ok) ++bad;
            }
        });
    }
    for (auto& b : builders) b.join();
    stop = true;
    changer.join();
    EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace brind::tools
