#include "commands/dispatcher.hpp"
#include "fixtures/temp_dir.hpp"
#include "mcp/connector_gallery.hpp"
#include "mcp/connector_servers.hpp"
#include "mcp/mcp_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

using namespace brind;

TEST(McpCommands, CancelSignInMovesTheGenerationByOneAndAnswersNull) {
    commands::Dispatcher d(nullptr);
    mcp::register_mcp_commands(d);
    const auto before = mcp::sign_in_generation().load();
    std::optional<shell::ReplyOutcome> outcome;
    shell::Invocation call{"connectors_cancel_sign_in", nlohmann::json::object(), "main",
                           shell::Reply([&](shell::ReplyOutcome o) { outcome = std::move(o); })};
    ASSERT_TRUE(d.dispatch_invoke(std::move(call)));
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->ok);
    EXPECT_TRUE(outcome->value.is_null());
    EXPECT_EQ(mcp::sign_in_generation().load(), before + 1);
}

namespace {

// Dispatches one command and waits (up to 30 s) for its answer, wherever it settles.
shell::ReplyOutcome answer_of(commands::Dispatcher& d, std::string name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto settled = promise->get_future();
    shell::Invocation call{std::move(name), std::move(args), "main",
                           shell::Reply([promise](shell::ReplyOutcome o) { promise->set_value(std::move(o)); })};
    EXPECT_TRUE(d.dispatch_invoke(std::move(call)));
    if (settled.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return settled.get();
}

}  // namespace

TEST(McpCommands, GalleryAndAddingAnswerThePage) {
    brind::testing::TempDir tmp;
    auto services = std::make_shared<commands::Services>();
    services->data_dir = tmp.path();
    commands::Dispatcher d([](std::function<void()> task) { std::thread(std::move(task)).detach(); }, services);
    mcp::register_mcp_commands(d);

    auto catalog = answer_of(d, "connectors_catalog", nlohmann::json::object());
    ASSERT_TRUE(catalog.ok) << catalog.value.dump();
    EXPECT_EQ(catalog.value, mcp::connector_catalogue_json());
    EXPECT_EQ(answer_of(d, "connectors_for_chat", nlohmann::json::object()).value, mcp::chat_connector_ids_json());

    auto unknown = answer_of(d, "connectors_add", {{"catalog", "foo"}, {"values", nlohmann::json::object()}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "unknown connector type foo");

    // A command that ends at once: the server's start fails locally, the record stays.
    auto added = answer_of(d, "connectors_add",
                           {{"catalog", " custom-command "}, {"values", {{"name", "Quick"}, {"command", "/bin/true"}}}});
    ASSERT_TRUE(added.ok) << added.value.dump();
    EXPECT_EQ(added.value.dump(),
              R"({"id":"quick","name":"Quick","catalog":"custom-command","kind":"stdio","command":"/bin/true","args":[],)"
              R"("dir":"","url":"","secretEnv":[],"secretHeader":null,"auth":"","enabled":true})");
    auto listed = answer_of(d, "connectors_list", nlohmann::json::object());
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["id"], "quick");
    mcp::stop_all_connector_servers();
}
