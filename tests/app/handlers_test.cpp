// Which commands of the inventory have a handler in this build, and that an attached handler
// does the work rather than answer that it is not built.
#include "app/run.hpp"
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

using namespace brind;

TEST(Handlers, EveryCommandOfTheCoreAndCommandLayerIsAttached) {
    commands::Dispatcher dispatcher(nullptr);
    app::register_all_handlers(dispatcher);  // a name outside the table would abort here
    auto missing = dispatcher.missing_handlers();

    // Opening a terminal comes with the terminal pane.
    const std::set<std::string_view> later = {"term_open"};
    for (std::string_view name : missing) {
        const auto* spec = commands::find_command(name);
        ASSERT_NE(spec, nullptr);
        if (spec->owner == "app" || spec->owner == "commands") {
            EXPECT_TRUE(later.count(name)) << name << " has no handler";
        }
    }
    std::cout << missing.size() << " of " << commands::command_inventory().size()
              << " commands have no handler yet:";
    for (auto name : missing) std::cout << ' ' << name;
    std::cout << '\n';
}

// A command's handler is found in its owner module: the row's owner is the module whose
// registrar attached it, for every row the program attaches.
TEST(Handlers, EveryAttachedCommandIsRegisteredByItsOwnerModule) {
    commands::Dispatcher dispatcher(nullptr);
    app::register_all_handlers(dispatcher);
    std::size_t attached = 0;
    for (const auto& row : dispatcher.table()) {
        const std::string_view by = dispatcher.attached_by(row.name);
        if (by.empty()) continue;
        ++attached;
        EXPECT_EQ(by, row.owner) << row.name << " is owned by " << row.owner << " but attached by " << by;
    }
    EXPECT_GT(attached, 0u);
    // The page's window, process, notification and start-at-login commands are the shell's;
    // the updater's are the program's own.
    EXPECT_EQ(dispatcher.attached_by("plugin:window|show"), "shell");
    EXPECT_EQ(dispatcher.attached_by("plugin:updater|check"), "app");
}

// A handler that is attached but answers "... not available in this build yet" would count
// as built above. Such debt stays unattached (the dispatcher then gives that answer itself),
// so no handler of the core or the command layer may carry the text.
TEST(Handlers, NoAttachedHandlerOfTheCoreOrCommandLayerAnswersNotBuilt) {
    namespace fs = std::filesystem;
    for (const char* module : {"app", "commands"}) {
        for (const auto& entry : fs::directory_iterator(fs::path(BRIND_SOURCE_DIR) / "src" / module)) {
            const fs::path& path = entry.path();
            if (path.extension() != ".cpp" || path.stem() == "dispatcher") continue;
            std::ifstream in(path);
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
                EXPECT_EQ(line.find("in this build yet"), std::string::npos) << path << ":" << number << ": " << line;
        }
    }
}
