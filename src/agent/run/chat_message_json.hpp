#pragma once
// The JSON record of a conversation message, as the page sends earlier messages of a chat
// (the `history` argument of a turn) and as stored chats keep them.
//
// A message is an object with the keys `role` (required text), `content` (text; missing is
// empty, null is refused), `images` (list of texts), `tool_call_id`, `tool_name` (texts),
// `tool_calls` and `provider_state` (any JSON value); null stands for absent in the optional
// fields and unknown keys are ignored. It may also come as an array of those values in the
// order role, content, images, tool_call_id, tool_name, tool_calls, provider_state, with
// trailing ones left out. Refusals read as the rest of the program's argument errors:
// "missing field `role`", "duplicate field `role`", "invalid type: null, expected a string",
// "invalid length 0, expected struct ChatMessage with 7 elements".

#include "llm/chat_message.hpp"
#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brind::agent {

// One message from a parsed JSON value (object or array form).
Result<llm::ChatMessage> read_chat_message(const nlohmann::json& value);
// A list of messages: the value must be an array; the first bad element fails the whole list.
Result<std::vector<llm::ChatMessage>> read_chat_history(const nlohmann::json& value);

// The same from JSON text. A key that occurs twice in one object, at any depth, is refused
// as "duplicate field `{key}`" (a parsed value has already lost the first of the two);
// malformed text gets the strict parser's message.
Result<llm::ChatMessage> parse_chat_message(std::string_view text);
Result<std::vector<llm::ChatMessage>> parse_chat_history(std::string_view text);

// The object form in the field order above; absent fields are left out, so that reading it
// back gives the same message (an absent list of images stays apart from an empty one).
std::string write_chat_message(const llm::ChatMessage& message);
// A compact JSON array of such objects.
std::string write_chat_history(const std::vector<llm::ChatMessage>& messages);

}  // namespace brind::agent
