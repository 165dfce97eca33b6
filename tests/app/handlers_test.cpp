// Which commands of the inventory have a handler in this build.
#include "app/run.hpp"
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <set>

using namespace brind;

TEST(Handlers, EveryCommandOfTheCoreAndCommandLayerIsAttached) {
    commands::Dispatcher dispatcher(nullptr);
    app::register_all_handlers(dispatcher);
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
