#pragma once
// term_open: starts a terminal program of the pane, optionally handing it the current chat
// through a note in its working folder. The terminal table and the programs belong to the
// jobs module, which supplies a TerminalHost at set-up.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pty/pty.hpp"
#include "platform/result.hpp"

namespace brind::commands {

class Dispatcher;

inline constexpr std::size_t k_max_terminals = 6;
inline constexpr std::string_view k_too_many_terminals_text = "At most 6 CLI sessions can be open. Close one first.";
// The newest part of a handed-over chat that the note keeps, in bytes.
inline constexpr std::size_t k_handoff_note_bytes = 524'288;

// The last `keep` bytes of `text`, moved forward to a character boundary.
std::string_view last_bytes_at_boundary(std::string_view text, std::size_t keep);

// Columns 10..500 and rows 2..300.
pty::Size clamp_terminal_size(std::uint16_t cols, std::uint16_t rows);

// A place in the terminal table, held from the limit check to the insertion so that two
// opens at the same moment cannot both take the last one; dropped unused, it is given back.
class TerminalPlace {
public:
    virtual ~TerminalPlace() = default;
};

class TerminalHost {
public:
    virtual ~TerminalHost() = default;
    // A place, or k_too_many_terminals_text when all are taken.
    virtual Result<std::unique_ptr<TerminalPlace>> reserve() = 0;
    // The program of a terminal kind, never one inside `avoid`.
    virtual Result<pty::Command> command_for(std::string_view kind, const std::optional<std::filesystem::path>& avoid) = 0;
    // Opens a terminal of `size`, starts `command` on it and puts it in the place: the new id.
    virtual Result<std::uint32_t> start(std::unique_ptr<TerminalPlace> place, pty::Command command, pty::Size size) = 0;
};

struct TermOpenRequest {
    std::string kind;
    std::uint16_t cols = 80, rows = 24;
    std::optional<std::string> handoff;
    std::optional<std::filesystem::path> project;  // the open project, when one is open
};

// The whole of term_open over a host; the note's name is "chat-{ms}.md" with `now_ms`.
Result<std::uint32_t> open_terminal(TerminalHost& host, const TermOpenRequest& request, std::uint64_t now_ms);

void register_terminal_open_handler(Dispatcher& dispatcher);

}  // namespace brind::commands
