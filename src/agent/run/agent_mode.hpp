#pragma once
// The mode a user picks for a turn, and the side of the app the turn runs on.

#include <cstdint>
#include <string_view>

namespace brind::agent {

// The position of each mode is its code (0 to 9); keep the order.
enum class AgentMode : std::uint8_t {
    auto_,
    focused_edit,
    plan,
    ask,
    build,
    ultra,
    fast,
    agentic,
    motion,
    chat,
};

// The name of a mode as agent events carry it: the profile word the interface sends
// ("focused_edit", "plan", ..., "chat"), and "default" for Auto, which has no profile word;
// "default" parses back to Auto like any other word outside the table.
std::string_view agent_mode_name(AgentMode mode);

// The mode of a profile text: trimmed of Unicode white space at both ends, ASCII letters
// lower-cased, then looked up among the profile words. Empty or unknown gives Auto.
AgentMode parse_agent_mode(std::string_view profile);

// Plan and Ask only read: they change no files and run nothing that does.
inline bool read_only_mode(AgentMode mode) { return mode == AgentMode::plan || mode == AgentMode::ask; }

// Chat turns run on the chat side; every other mode runs on the code side, which always has
// a working folder.
enum class TurnSide : std::uint8_t { code, chat };

TurnSide turn_side(AgentMode mode);

}  // namespace brind::agent
