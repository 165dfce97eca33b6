#pragma once
// Small inputs of the step tests: a plan as update_plan stores it, and a model's tool call.

#include "llm/chat_client.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace brind::agent::test {

// A plan of (text, status) steps.
inline nlohmann::json plan(std::vector<std::pair<std::string, std::string>> steps) {
    nlohmann::json items = nlohmann::json::array();
    for (auto& [text, status] : steps) items.push_back({{"text", text}, {"status", status}});
    return nlohmann::json{{"items", items}};
}

inline llm::ToolCall call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string id = "c1") {
    return llm::ToolCall{std::move(id), std::move(name), std::move(args)};
}

}  // namespace brind::agent::test
