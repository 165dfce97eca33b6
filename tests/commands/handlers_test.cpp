#include "commands/dispatcher.hpp"
#include "commands/handlers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>

using namespace brind::commands;

namespace {

// Shows which commands of the real inventory still answer "not available in this build yet",
// so each piece of later work can see what is left. Only the names are checked.
TEST(BuiltinHandlers, AttachToTheInventoryAndReportWhatIsLeft) {
    Dispatcher d([](std::function<void()> task) { task(); });
    register_builtin_handlers(d);
    const auto missing = d.missing_handlers();
    std::cout << missing.size() << " of " << d.table().size() << " commands have no handler yet:";
    for (auto name : missing) {
        EXPECT_NE(find_command(name), nullptr) << name;
        std::cout << ' ' << name;
    }
    std::cout << '\n';
    EXPECT_EQ(find_command("connectors_cancel_sign_in")->kind, CommandKind::Sync);
    EXPECT_LT(missing.size(), d.table().size());
}

}  // namespace
