#pragma once
// The records a run shares with every tool call it makes, its own and its helpers': each is
// held by shared_ptr, so a call abandoned after a stop still owns what it touches.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/step/tool_groups.hpp"
#include "agent/step/tool_paths.hpp"

namespace brind::search {
class ResearchSession;
}

namespace brind::agent {

struct ResearchStreamHooks;

// What a research run shares with its tool calls and its model calls; the research module's
// session behind it (research_seams.hpp) fills it.
struct ResearchSession {
    // Records the text of a page read by `read_page` as a source of the research and gives
    // the text that replaces the tool's result. Empty: pages are not recorded.
    std::function<std::string(std::string_view page_text)> capture_source;
    // The turn's research record: its sources and the citation filter of its answer.
    std::shared_ptr<search::ResearchSession> session;
    // What the main agent's model calls lend the citation filter.
    std::shared_ptr<const ResearchStreamHooks> stream_hooks;
};

// The questions a run has put to the user, in the order they were asked: the compared
// question text and the answer, or nothing when it was not answered.
struct QuestionLog {
    struct Entry {
        std::string key;
        std::optional<std::string> answer;
    };
    std::mutex mutex;  // guards entries
    std::vector<Entry> entries;
};

// The number of ask_user calls a run may put to the user.
inline constexpr std::uint32_t k_run_question_budget = 3;

}  // namespace brind::agent
