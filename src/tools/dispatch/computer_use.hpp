#pragma once
// Which chat's computer use the process-wide flag stands for. The flag says only that the agent
// drives the desktop; a call that does not say where it aims falls back to it only when it comes
// from the chat that drives the desktop, so another chat's plain screenshot neither waits for the
// desktop nor photographs it.

#include <string_view>

#include <nlohmann/json.hpp>

namespace brind::tools {

// Notes that `session`'s chat drives the desktop. The tool run notes the chat of every call it
// runs on the desktop's slot, before the call starts: only such a call turns computer use on,
// and while it runs no other chat holds that slot. An empty session forgets the note (tests).
void note_computer_use_session(std::string_view session);

// Whether computer use is on for `session`: the flag is set and that chat turned it on. While no
// chat is noted, the flag alone answers, which errs towards the desktop.
bool computer_use_active_for(std::string_view session);

// targets_desktop for a call of `session`: where the arguments do not say, the call aims at the
// desktop only when computer use is on for that chat.
bool targets_desktop_for(const nlohmann::json& args, std::string_view session);

}  // namespace brind::tools
