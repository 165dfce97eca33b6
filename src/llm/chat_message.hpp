#pragma once
// One message of a conversation as the model clients read it. The clients never change a
// history; the free-form members are passed through to the provider unchanged.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brind::llm {

struct ChatMessage {
    std::string role;  // "system", "user", "assistant", "tool" or any other text, compared exactly
    std::string content;
    std::optional<std::vector<std::string>> images;  // image addresses, normally data URLs
    std::optional<nlohmann::json> tool_calls;         // [{id, function: {name, arguments}}...]
    std::optional<std::string> tool_call_id;          // the call a "tool" message answers
    std::optional<std::string> tool_name;             // the tool whose result it carries
    std::optional<nlohmann::json> provider_state;     // what a client returned with its reply

    bool operator==(const ChatMessage&) const = default;
};

}  // namespace brind::llm
