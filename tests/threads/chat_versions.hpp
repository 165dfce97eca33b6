#pragma once
// The versions of a chat that the chat writer of the kill test saves (tests/programs/
// chat_rewriter.cpp); the test checks a file it finds against the version it names.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brind::testing {

// Version n of chat k9: it grows by 16 KB a version up to 640 KB, then starts small again.
inline nlohmann::json chat_version(std::uint64_t n, const std::string& title) {
    nlohmann::json messages = nlohmann::json::array();
    const std::uint64_t blocks = n % 41;
    for (std::uint64_t i = 0; i < blocks; ++i)
        messages.push_back({{"text", std::string(16 * 1024, static_cast<char>('a' + (n + i) % 26))}, {"i", i}});
    return {{"id", "k9"}, {"n", n}, {"title", title}, {"messages", messages}};
}

}  // namespace brind::testing
