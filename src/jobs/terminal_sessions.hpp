#pragma once
// The terminal pane's sessions: the process-wide table of open terminals with its limit, the
// reader thread that turns a terminal's output into "term-data" events and its end into one
// "term-exit", and the terminal commands.
//
// Sessions are shared: a write or resize takes a session out of the table's lock and works
// on it alone, so a program that stops reading holds up neither the other terminals nor a
// close, a reset or the exit steps. Whoever takes a session out of the table ends it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/terminal_open.hpp"
#include "jobs/process_group.hpp"
#include "jobs/subreaper.hpp"
#include "platform/process.hpp"
#include "platform/pty/pty.hpp"
#include "platform/result.hpp"

namespace brind::jobs {

inline constexpr std::size_t k_terminal_read_bytes = 8'192;
inline constexpr std::size_t k_paste_limit_bytes = 65'536;
// How long a write waits for a program that takes none of its input.
inline constexpr std::chrono::seconds k_terminal_write_patience{2};
// How long a closed terminal's shell and its jobs have, once hung up, to end by themselves
// before every process of the shell's session is killed.
inline constexpr std::chrono::milliseconds k_terminal_hangup_grace{300};
// How many times the session is looked through for processes still alive when it is killed.
inline constexpr int k_session_kill_rounds = 5;
inline constexpr std::string_view k_paste_too_large_text = "That paste is too large for the CLI.";
inline constexpr std::string_view k_terminal_closed_text = "terminal closed";
inline constexpr std::string_view k_not_reading_text = "the CLI is not reading its input";

// Sends one event to the page: its name and its payload as JSON text.
using TerminalEvents = std::function<void(const std::string& event, const std::string& payload_json)>;

struct TerminalSession {
    std::shared_ptr<pty::Writer> writer;
    std::shared_ptr<const pty::Master> master;
    std::unique_ptr<process::Child> child;
    // Where the system gives one, the terminal's own cgroup: all it starts, whatever it does.
    std::optional<ChildCgroup> cgroup;
    // Elsewhere, in place of `child`: the program under a reaping helper of its own, which
    // holds whatever leaves the program's session.
    std::unique_ptr<ReapedChild> reaped;
};

// Ends a session taken out of the table: SIGKILL to its group, the program and every other
// process of the program's session, then its handles go.
void kill_terminal_process_group(std::shared_ptr<TerminalSession> session);

// The host term_open uses; `events` carries "term-data" and "term-exit".
std::shared_ptr<commands::TerminalHost> make_terminal_host(TerminalEvents events);

Result<void> term_write(std::uint32_t id, std::string_view data);
Result<void> term_resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
// Hangs the terminal up at once and kills what is left of its session after the grace,
// without waiting for it.
void term_close(std::uint32_t id);
// Empties the table and ends every session, closing ones included: all are hung up, then
// after one grace every process of their sessions is killed. Waits the grace, never a program.
void close_all_terminals();
// Whether a program of the kind can be found; nothing is started.
bool term_available(std::string_view kind, const std::optional<std::filesystem::path>& project);

// How many sessions are open or being opened.
std::size_t open_terminal_count();
// A fresh table whose ids start at 1 again (tests).
void reset_terminals_for_tests();

}  // namespace brind::jobs
