#include "fixtures/command_call.hpp"
#include "usage/usage_commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "shell/invocation.hpp"
#include "usage/usage_fixture.hpp"

namespace brind::usage {
namespace {

using nlohmann::json;

struct CommandHome : test::UsageHome {
    std::shared_ptr<commands::Services> services = std::make_shared<commands::Services>();
    commands::Dispatcher dispatcher{[](std::function<void()> task) { task(); }, services};

    explicit CommandHome(bool with_book = true) {
        services->data_dir = dir;
        if (with_book) services->usage = std::shared_ptr<UsageBook>(book.get(), [](UsageBook*) {});
        register_usage_commands(dispatcher);
    }

    shell::ReplyOutcome call(const std::string& name, json args = json::object()) {
        return brind::testing::call_command(dispatcher, name, std::move(args));
    }
};

TEST(UsageCommands, TheFourCommandsAnswerWhatTheBookSays) {
    CommandHome home;
    EXPECT_EQ(home.dispatcher.attached_by("usage_summary"), "usage");
    EXPECT_EQ(home.dispatcher.attached_by("usage_mark_reported"), "usage");

    auto set = home.call("usage_set_account", {{"account", "  fay "}});
    ASSERT_TRUE(set.ok) << set.value;
    EXPECT_TRUE(set.value.is_null());
    EXPECT_EQ(home.ledger->account(), std::optional<std::string>("fay"));
    // A missing argument is no account.
    ASSERT_TRUE(home.call("usage_set_account").ok);
    EXPECT_EQ(home.ledger->account(), std::nullopt);

    ASSERT_TRUE(home.record("m", 1000));
    auto summary = home.call("usage_summary");
    ASSERT_TRUE(summary.ok);
    EXPECT_EQ(summary.value["currency"], "PHP");
    EXPECT_EQ(summary.value["models"][0]["model"], "m");

    auto due = home.call("usage_report_due");
    ASSERT_TRUE(due.ok);
    std::vector<std::string> keys;
    for (auto it = due.value.begin(); it != due.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"used", "due", "at", "key", "models", "more"}));

    auto marked = home.call("usage_mark_reported", {{"used", due.value["used"]}, {"at", due.value["at"]}});
    ASSERT_TRUE(marked.ok) << marked.value;
    EXPECT_TRUE(marked.value.is_null());
    EXPECT_EQ(load_usage_meta(home.dir, std::nullopt).reported_at, due.value["at"].get<std::uint64_t>());
}

TEST(UsageCommands, BadArgumentsGetTheCommandLayersTextAndChangeNothing) {
    CommandHome home;
    ASSERT_TRUE(home.record("m", 1000));
    const std::string meta_before = home.text("usage_meta.json");
    struct Case {
        const char* name;
        json args;
        const char* starts;
    };
    const std::vector<Case> cases = {
        {"usage_mark_reported", {{"used", -1}, {"at", 2}}, "invalid args `used` for command `usage_mark_reported`: "},
        {"usage_mark_reported", {{"used", 1}, {"at", 2.5}}, "invalid args `at` for command `usage_mark_reported`: "},
        {"usage_mark_reported", {{"used", 1}}, "invalid args `at` for command `usage_mark_reported`: "},
        {"usage_set_account", {{"account", 7}}, "invalid args `account` for command `usage_set_account`: "},
    };
    for (const auto& c : cases) {
        auto r = home.call(c.name, c.args);
        ASSERT_FALSE(r.ok) << c.name << c.args;
        EXPECT_TRUE(r.value.get<std::string>().starts_with(c.starts)) << r.value;
    }
    EXPECT_EQ(home.text("usage_meta.json"), meta_before);
    EXPECT_EQ(home.ledger->account(), std::nullopt);
    EXPECT_EQ(home.ledger->entries().size(), 1u);

    // The meta write's own error comes back as the command's text.
    std::filesystem::remove(home.file("usage_meta.json"));
    std::filesystem::create_directories(home.file("usage_meta.json"));
    auto failed = home.call("usage_mark_reported", {{"used", 1}, {"at", 2}});
    ASSERT_FALSE(failed.ok);
    EXPECT_NE(failed.value.get<std::string>().find("usage_meta.json"), std::string::npos) << failed.value;
}

TEST(UsageCommands, WithoutTheBookTheyAreNotSetUp) {
    CommandHome home(false);
    for (const char* name : {"usage_summary", "usage_report_due"}) {
        auto r = home.call(name);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value, commands::k_not_set_up_text);
    }
}

}  // namespace
}  // namespace brind::usage
