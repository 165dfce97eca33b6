#include <gtest/gtest.h>

#include <string>

#include "tools/plan/full_power_tool.hpp"

namespace brind::tools {
namespace {

using nlohmann::json;

TEST(FullPowerTool, AnswersWithTheReasonOrTheDefault) {
    const std::string fallback = "work outside the software";
    const std::pair<json, std::string> cases[] = {
        {json(), fallback},
        {json::object(), fallback},
        {json{{"reason", 7}}, fallback},
        {json{{"reason", " \n\t \n"}}, fallback},
        {json{{"reason", ""}}, fallback},
        {json::array({json{{"reason", "x"}}}), fallback},
        {json("open my mail"), fallback},
        {json{{"reason", "\u00a0 open  my\nmail \u3000"}}, "open  my\nmail"},
        {json{{"reason", "book a flight"}, {"other", true}}, "book a flight"},
    };
    const std::string next =
        "The popup asking the user to activate the software's full power is on their screen now. End "
        "your turn here: in one or two short sentences, say this needs full power because it happens "
        "outside the software, and that once they activate it you will carry on with it automatically. "
        "Do not try the task another way and do not call this again for the same request.";
    for (const auto& [args, reason] : cases) {
        auto got = tool_request_full_power(args);
        ASSERT_TRUE(got) << args.dump();
        EXPECT_EQ(*got, (json{{"shown", true}, {"reason", reason}, {"next", next}})) << args.dump();
    }
}

}  // namespace
}  // namespace brind::tools
