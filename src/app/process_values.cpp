#include "app/process_values.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace brind::app {
namespace {

std::string read_exe_link() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

struct TimeCell {
    std::once_flag once;
    std::optional<FileTime> value;
};
TimeCell& time_cell() {
    static auto* c = new TimeCell;
    return *c;
}

struct VersionCell {
    std::once_flag once;
    std::string value;
};
VersionCell& version_cell() {
    static auto* c = new VersionCell;
    return *c;
}

std::atomic<bool> g_handoff_tray{false};

}  // namespace

const std::string& program_file_path() {
    static const std::string* path = new std::string(read_exe_link());
    return *path;
}

std::optional<FileTime> program_file_time() {
    const std::string& path = program_file_path();
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1000000000L)
        return std::nullopt;
    return FileTime{static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

void set_program_time_at_start(std::optional<FileTime> t) {
    auto& c = time_cell();
    std::call_once(c.once, [&] { c.value = t; });
}

std::optional<FileTime> program_time_at_start() {
    auto& c = time_cell();
    std::call_once(c.once, [] {});
    return c.value;
}

void set_app_version_text(std::string version) {
    auto& c = version_cell();
    std::call_once(c.once, [&] { c.value = std::move(version); });
}

const std::string& app_version_text() {
    auto& c = version_cell();
    std::call_once(c.once, [] {});
    return c.value;
}

void set_handoff_tray(bool tray) { g_handoff_tray.store(tray); }
bool handoff_tray() { return g_handoff_tray.load(); }

}  // namespace brind::app
