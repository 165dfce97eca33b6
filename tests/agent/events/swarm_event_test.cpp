#include "agent/events/swarm_event.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brind::agent {
namespace {

using nlohmann::json;

llm::ToolCall task(std::string id, json arguments) { return {std::move(id), "task", std::move(arguments)}; }

TEST(SwarmEvent, BelowMinimumGivesNothing) {
    const std::vector<llm::ToolCall> two = {task("c1", {{"description", "a"}}), task("c2", {{"description", "b"}})};
    EXPECT_FALSE(subagent_descriptions("s1", two, 4, {}, 3));
    EXPECT_FALSE(subagent_descriptions("s1", {}, 4, {}, 0));  // no first member to name the group after
    EXPECT_TRUE(subagent_descriptions("s1", two, 4, {}, 2));
}

TEST(SwarmEvent, MembersAndBriefs) {
    const std::vector<llm::ToolCall> calls = {
        task("c1", {{"description", "Write the parser"}}),
        task("c2", {{"prompt", "no brief"}}),
        task("c3", {{"description", 7}}),
        task("c4", {{"description", ""}}),
        task("c5", json("not an object")),
    };
    const auto event = subagent_descriptions("s1", calls, 3, {}, 3);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->session_id, "s1");
    const auto& swarm = std::get<AgentEvent::Swarm>(event->body);
    EXPECT_EQ(swarm.id, "swarm-c1");
    EXPECT_EQ(swarm.total, 5u);
    EXPECT_EQ(swarm.limit, 3u);
    EXPECT_EQ(swarm.members, (std::vector<std::string>{"c1", "c2", "c3", "c4", "c5"}));
    EXPECT_EQ(swarm.briefs, (std::vector<std::string>{"Write the parser", "Subagent", "Subagent", "", "Subagent"}));
    // No file lists: the page sees no files key at all.
    EXPECT_FALSE(json::parse(to_json_text(*event)).contains("files"));
}

TEST(SwarmEvent, FileListsKeptInMemberOrder) {
    const std::vector<llm::ToolCall> calls = {task("a", {}), task("b", {})};
    const std::vector<std::vector<std::string>> files = {{"src/x.cpp"}, {}};
    const auto event = subagent_descriptions("s1", calls, 2, files, 1);
    ASSERT_TRUE(event);
    EXPECT_EQ(std::get<AgentEvent::Swarm>(event->body).files, files);
    EXPECT_EQ(json::parse(to_json_text(*event))["files"], json::parse(R"([["src/x.cpp"],[]])"));
}

}  // namespace
}  // namespace brind::agent
