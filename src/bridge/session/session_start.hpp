#pragma once
// Starting a bridged chat's child: its command line (with the helper server attached for
// the programs that take it), the agent program's home folder, the child with all three
// streams piped, and the session's two reader threads. Nothing is sent to the child here.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/session/session_records.hpp"
#include "platform/result.hpp"

namespace brind::bridge {

struct DriverSpec;
struct HelperAttachment;

struct SessionStart {
    BridgeLaunch launch;
    TurnSettings settings;
    std::optional<std::string> resume_id;
    std::string chat_id;
    BridgeEventSink sink;
    std::unique_ptr<ProtocolDriver> driver;
    std::vector<std::string> secrets;
    std::shared_ptr<const BridgeServices> services;
};

// The live session of a started child, or the spawn's error (nothing of the start is kept
// then, but for a helper token made for the chat).
Result<BridgeSession> start_bridge_session(SessionStart start);

// The arguments after the program's leading ones: Claude Code takes its own arguments first
// and the helper last; every other program the helper first and its own arguments last.
std::vector<std::string> session_arguments(const BridgeLaunch& launch, const std::vector<std::string>& driver_args,
                                           const HelperAttachment* helper);

// The agent program's home folder as a comparable key (the row's home variable in the
// launch's pairs or our environment, its home flag in the launch arguments, its default),
// or nothing.
std::optional<std::string> agent_home_of(const DriverSpec* row, const BridgeLaunch& launch);

}  // namespace brind::bridge
