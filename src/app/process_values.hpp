#pragma once
// Values the process takes once at start and compares against later: the program file's
// modification time, the application version and whether this copy starts in the tray.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// Set-once cells. A second set has no effect.
void set_program_time_at_start(std::optional<FileTime> t);
std::optional<FileTime> program_time_at_start();

void set_app_version_text(std::string version);
// Empty while unset.
const std::string& app_version_text();

// When this process started, from the kernel's record (the boot time, whole seconds, plus
// the process's start in clock ticks), so never later than the real start; absent when
// /proc cannot say.
std::optional<std::chrono::system_clock::time_point> process_start_time();

void set_handoff_tray(bool tray);
bool handoff_tray();

}  // namespace brind::app
