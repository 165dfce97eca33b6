#pragma once

#include "app/watchdog_timings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brind::commands {
class Dispatcher;
}

namespace brind::app {

// Attaches every command handler the program has to the dispatcher.
void register_all_handlers(commands::Dispatcher& dispatcher);

// The program's start function: picks the mode from the command line and runs it.
int run(int argc, char** argv);

// Which mode a command line asks for.
enum class Mode { pdf_text, pdf_pages, register_chrome_host, chrome_native_host, window };
Mode select_mode(const std::vector<std::string>& args);  // args without the program name

// The page range and folder of the PDF page-image child, from the arguments after the flag.
struct PdfPagesArgs {
    std::uint32_t first = 1;
    std::uint32_t count = 3;  // pages wanted
    std::optional<std::string> out_dir;
};
PdfPagesArgs parse_pdf_pages_args(const std::vector<std::string>& args);  // args[0] is the flag

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32_arg(const std::string& text);

// The started-in-tray value of a window-mode start, reading (and deleting) handoff.json
// from `data_dir` when the arguments hold --control-handoff.
bool decide_handoff_tray(const std::vector<std::string>& args, const std::string& data_dir);

// The watchdogs' timings of a window-mode start: the named constants, except that a process
// started for automation takes its beat limit from --watchdog-stale-ms=N (N > 0), so a test
// driving the real page need not freeze it for the full limit.
WatchdogTimings decide_watchdog_timings(const std::vector<std::string>& args);

}  // namespace brind::app
