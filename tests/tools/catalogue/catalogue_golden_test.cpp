// Every text and schema the model is given for the built-in tools, against a golden copy
// compared whole: the catalogue as built without media models, its two media tools as built
// with them, and the Chat side's own tools. A reworded description or argument text fails here
// even where no other test quotes it.
//
// After an intended change, rewrite the copy and review its diff like code:
//   BRIND_UPDATE_GOLDEN=1 build/asan/tests/tools/test_tools --gtest_filter='CatalogueGolden.*'

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/files.hpp"
#include "tools/catalogue/catalogue_test_support.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;
using testing::media_entry;
using testing::model;

const std::filesystem::path k_golden = std::filesystem::path(BRIND_SOURCE_DIR) / "tests/tools/golden/catalogue.json";

// How many differences the message spells out before it only counts the rest.
constexpr std::size_t k_differences_shown = 25;

json built_tools() {
    const MediaModelSource none;
    MediaModelSource with_models;
    with_models.install([] {
        return json::array({media_entry({"image", "video"}, {model("image", "studio/picture"),
                                                             model("video", "studio/clip")})});
    });
    json media_tools = json::array();
    for (const json& tool : build_tool_catalogue(with_models))
        if (tool["function"]["name"].get<std::string>().starts_with("generate_")) media_tools.push_back(tool);
    return json{{"catalogue", build_tool_catalogue(none)},
                {"media_tools_with_models", std::move(media_tools)},
                {"chat_tools", build_chat_tool_schemas()}};
}

// How much of one value the message shows.
constexpr std::size_t k_value_chars = 400;

std::string shown(const json& value) {
    std::string text = value.dump();
    if (text.size() > k_value_chars) text = text.substr(0, k_value_chars) + "...";
    return text;
}

// Each difference as its JSON pointer with the golden value and the built one.
std::string describe_differences(const json& golden, const json& built) {
    const json patch = json::diff(golden, built);
    std::ostringstream out;
    out << patch.size() << " difference(s) from " << k_golden.string() << ":\n";
    std::size_t count = 0;
    for (const json& op : patch) {
        if (count++ == k_differences_shown) {
            out << "... and " << patch.size() - k_differences_shown << " more\n";
            break;
        }
        const std::string path = op.at("path").get<std::string>();
        const std::string kind = op.at("op").get<std::string>();
        const std::string was = kind == "add" ? "(absent)" : shown(golden.at(json::json_pointer(path)));
        const std::string is = kind == "remove" ? "(absent)" : shown(op.at("value"));
        out << "  " << path << "\n    golden: " << was << "\n    built:  " << is << "\n";
    }
    out << "If the change is intended, run the test with BRIND_UPDATE_GOLDEN=1 to rewrite the golden copy.";
    return out.str();
}

TEST(CatalogueGolden, BuiltToolsMatchTheGoldenCopyWhole) {
    const json built = built_tools();
    const std::string text = built.dump(2) + "\n";
    if (const char* update = std::getenv("BRIND_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::filesystem::create_directories(k_golden.parent_path());
        const auto written = brind::files::write_file_plain(k_golden, text);
        ASSERT_TRUE(written) << written.error().message();
        GTEST_SKIP() << "rewrote " << k_golden.string();
    }
    const auto golden_text = brind::files::read_file(k_golden);
    ASSERT_TRUE(golden_text) << golden_text.error().message()
                             << " (BRIND_UPDATE_GOLDEN=1 writes the golden copy)";
    const json golden = json::parse(*golden_text, nullptr, false);
    ASSERT_FALSE(golden.is_discarded()) << k_golden.string() << " is not JSON";
    ASSERT_TRUE(golden == built) << describe_differences(golden, built);
    // Equal values in another layout: the copy was edited by hand.
    EXPECT_EQ(*golden_text, text) << k_golden.string()
                                  << " holds the same tools in another layout; rewrite it with BRIND_UPDATE_GOLDEN=1";
}

}  // namespace
}  // namespace brind::tools
