#include "state/open_project.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace brind::state;
using brind::testing::TempDir;

TEST(OpenProjectSetup, InitialFromLastProject) {
    TempDir dir;
    fs::create_directories(dir.path() / "proj");
    std::ofstream(dir.path() / "file.txt") << "x";
    fs::create_directory_symlink(dir.path() / "proj", dir.path() / "link");
    struct Case {
        std::optional<std::string> last_project;
        bool opens;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {"", false},
        {(dir.path() / "file.txt").string(), false},
        {(dir.path() / "gone").string(), false},
        {(dir.path() / "proj").string(), true},
        {(dir.path() / "link").string(), true},
    };
    for (const auto& c : cases) {
        Settings s = fresh_settings();
        s.last_project = c.last_project;
        auto open = OpenProject::initial(s);
        EXPECT_EQ(open.has_value(), c.opens) << c.last_project.value_or("(none)");
        if (c.opens) {
            EXPECT_EQ(open->string(), *c.last_project);
        }
    }
}
