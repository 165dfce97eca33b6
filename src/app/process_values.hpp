#pragma once
// Values the process takes once at start and compares against later: the program file's
// modification time, the application version, whether this copy starts in the tray and the
// watchdogs' timings.
// They are read once, kept in StartValues and handed down through the services.

#include "app/updater.hpp"
#include "app/watchdog_timings.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace brind::commands {
struct Services;
}

namespace brind::app {

struct FileTime {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// The path of the program file as it was when this process started. Recorded once: after
// an update renames a new file over it, /proc/self/exe names the deleted old inode, so
// reading the link later would never show the replacement. Inside an AppImage the file
// that gets replaced is the image itself, named by APPIMAGE.
const std::string& program_file_path();

// The last-modification time of the program file; absent when it cannot be read.
std::optional<FileTime> program_file_time();

// When this process started, from the kernel's record (the boot time, whole seconds, plus
// the process's start in clock ticks), so never later than the real start; absent when
// /proc cannot say.
std::optional<std::chrono::system_clock::time_point> process_start_time();

// What the program took at start, before set-up: kept in the services (commands::Services
// ::start) and copied by the threads that compare against it.
struct StartValues {
    std::optional<FileTime> program_time;  // the program file's time when this copy started
    std::string version;                   // the application version, trimmed; empty when unknown
    bool handoff_tray = false;             // under --control-handoff: the note asked for the tray
    UpdaterSettings updater;               // from the application configuration
    WatchdogTimings watchdog;              // the watchdogs' periods and limits
};

// The start values of `services`, or empty ones when it has none (tests without a program).
const StartValues& start_values(const commands::Services& services);

}  // namespace brind::app
