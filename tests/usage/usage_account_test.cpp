#include "usage/usage_book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using brind::testing::put_file;
using test::UsageHome;

std::vector<std::string> models_of(const std::vector<state::UsageEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.model);
    return out;
}

std::vector<std::string> models_in(const UsageHome& home, const std::string& name) {
    auto stored = home.stored(name);
    return stored ? models_of(*stored) : std::vector<std::string>{"(not parsed)"};
}

TEST(UsageAccount, SigningInForTheFirstTimeTakesOverTheNoAccountFiles) {
    UsageHome home;
    ASSERT_TRUE(home.record("before", 5));
    ASSERT_TRUE(std::filesystem::exists(home.file("usage_meta.json")));

    ASSERT_TRUE(home.book->set_account(std::string("  ann+1 ")));
    EXPECT_EQ(home.ledger->account(), std::optional<std::string>("ann+1"));
    EXPECT_EQ(models_of(home.ledger->entries()), std::vector<std::string>{"before"});
    EXPECT_FALSE(std::filesystem::exists(home.file("usage.json")));
    EXPECT_FALSE(std::filesystem::exists(home.file("usage_meta.json")));
    EXPECT_EQ(models_in(home, "usage-ann_1.json"), std::vector<std::string>{"before"});
    EXPECT_TRUE(std::filesystem::exists(home.file("usage_meta-ann_1.json")));

    ASSERT_TRUE(home.record("signed in", 5));
    EXPECT_EQ(models_in(home, "usage-ann_1.json"), (std::vector<std::string>{"before", "signed in"}));

    // Signing out starts the no-account files afresh.
    ASSERT_TRUE(home.book->set_account(std::nullopt));
    EXPECT_TRUE(home.ledger->entries().empty());
    EXPECT_EQ(home.ledger->account(), std::nullopt);
    ASSERT_TRUE(home.record("signed out", 5));
    EXPECT_EQ(models_in(home, "usage.json"), std::vector<std::string>{"signed out"});

    // Switching back restores the account's entries.
    ASSERT_TRUE(home.book->set_account(std::string("ann+1")));
    EXPECT_EQ(models_of(home.ledger->entries()), (std::vector<std::string>{"before", "signed in"}));
}

TEST(UsageAccount, AnAccountWithFilesOfItsOwnLeavesTheNoAccountFilesInPlace) {
    UsageHome home;
    ASSERT_TRUE(home.record("nobody's", 5));
    put_file(home.file("usage-bo.json"), R"([{"ts":1,"model":"bo's","input":1,"output":0,"cache":0,"weight":1}])");
    ASSERT_TRUE(home.book->set_account(std::string("bo")));
    EXPECT_EQ(models_of(home.ledger->entries()), std::vector<std::string>{"bo's"});
    EXPECT_EQ(models_in(home, "usage.json"), std::vector<std::string>{"nobody's"});
    // The meta file had no counterpart, so it went over on its own.
    EXPECT_FALSE(std::filesystem::exists(home.file("usage_meta.json")));
    EXPECT_TRUE(std::filesystem::exists(home.file("usage_meta-bo.json")));
}

TEST(UsageAccount, BlankIsNoAccountAndTheSameAccountReloadsNothing) {
    UsageHome home;
    ASSERT_TRUE(home.record("kept", 5));
    // The file changes behind the book's back: a switch to the same account does not see it.
    put_file(home.file("usage.json"), "[]");
    ASSERT_TRUE(home.book->set_account(std::string(" \t ")));
    ASSERT_TRUE(home.book->set_account(std::nullopt));
    EXPECT_EQ(models_of(home.ledger->entries()), std::vector<std::string>{"kept"});

    put_file(home.file("usage-cy.json"), "[]");
    ASSERT_TRUE(home.book->set_account(std::string("cy")));
    ASSERT_TRUE(home.record("cy's", 5));
    put_file(home.file("usage-cy.json"), "[]");
    ASSERT_TRUE(home.book->set_account(std::string(" cy ")));
    EXPECT_EQ(models_of(home.ledger->entries()), std::vector<std::string>{"cy's"});
}

TEST(UsageAccount, AFailedHandOverLeavesNoEntryInTheWrongFile) {
    // The rename of the no-account entry file fails, as it would with a folder in the way.
    UsageHome home([](const std::filesystem::path&, const std::filesystem::path&) {
        return std::make_error_code(std::errc::is_a_directory);
    });
    ASSERT_TRUE(home.record("nobody's", 5));
    const auto switched = home.book->set_account(std::string("dee"));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(), std::make_error_code(std::errc::is_a_directory).message());
    // The account has switched, and the list with it.
    EXPECT_EQ(home.ledger->account(), std::optional<std::string>("dee"));
    EXPECT_TRUE(home.ledger->entries().empty());

    ASSERT_TRUE(home.record("dee's", 5));
    EXPECT_EQ(models_in(home, "usage-dee.json"), std::vector<std::string>{"dee's"});
    EXPECT_EQ(models_in(home, "usage.json"), std::vector<std::string>{"nobody's"});
}

TEST(UsageAccount, WithoutADataFolderTheSwitchFailsAndTheListIsEmpty) {
    auto ledger = std::make_shared<state::UsageLedger>(std::vector<state::UsageEntry>{test::entry("m", 1, 1, 0, 0, 1)});
    UsageBook book(ledger, std::nullopt);
    const auto switched = book.set_account(std::string("eve"));
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().message(), "no app data dir");
    EXPECT_TRUE(ledger->entries().empty());
}

}  // namespace
}  // namespace brind::usage
