#include "state/project_display_name.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

using brind::state::resolve_project_name;

TEST(ProjectDisplayName, NameRule) {
    const std::map<std::string, std::string> names = {{"/a/b", "Bee"}, {"/work/site", "My site"}};
    struct Case {
        std::string folder, name;
    };
    const Case cases[] = {
        {"/a/b", "Bee"},
        {"  /a/b ", "Bee"},
        {"\\\\?\\/a/b", "Bee"},
        {"/work/site", "My site"},
        {"/other/site", "site"},
        {"/a/c/", "c"},
        {"/a/c/.", "c"},
        {"/a/..", "/a/.."},
        {"/", "/"},
        {"relative", "relative"},
        {"/a/\xFF", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_project_name(names, c.folder), c.name) << c.folder;
}
