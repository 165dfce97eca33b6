#pragma once
// A streamed gateway answer that ends with the usage object, as the gateway sends it.

#include <nlohmann/json.hpp>

#include <vector>

#include "agent/step_fixture.hpp"

namespace brind::agent::test {

inline brind::testing::WireReply counted_reply(int prompt, int completion) {
    std::vector<json> evs = {chunk({{"role", "assistant"}, {"content", ""}}), chunk({{"content", "ok"}}),
                             chunk(json::object(), "stop")};
    evs.push_back({{"id", "chatcmpl-run1"},
                   {"object", "chat.completion.chunk"},
                   {"created", 1767225600},
                   {"model", "gpt-6-astra"},
                   {"choices", json::array()},
                   {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}});
    return brind::testing::WireReply::events(evs);
}

}  // namespace brind::agent::test
