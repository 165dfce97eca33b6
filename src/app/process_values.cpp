#include "app/process_values.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "commands/services.hpp"
#include "platform/files.hpp"

#include <charconv>
#include <cstdlib>
#include <sstream>

namespace brind::app {
namespace {

std::string read_exe_link() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::uint64_t> read_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Field 22 of /proc/self/stat: the start in clock ticks after boot. The command name in
// field 2 may hold spaces and parentheses, so counting starts after its last ")".
std::optional<std::uint64_t> start_ticks_after_boot() {
    auto stat = files::read_file("/proc/self/stat");
    if (!stat) return std::nullopt;
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    for (int index = 3; fields >> field; ++index)
        if (index == 22) return read_u64(field);
    return std::nullopt;
}

std::optional<std::uint64_t> boot_time_seconds() {
    auto stat = files::read_file("/proc/stat");
    if (!stat) return std::nullopt;
    std::istringstream lines(*stat);
    std::string line;
    while (std::getline(lines, line))
        if (line.starts_with("btime ")) return read_u64(line.substr(6));
    return std::nullopt;
}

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

const StartValues& start_values(const commands::Services& services) {
    static const StartValues none;
    return services.start ? *services.start : none;
}

std::optional<std::chrono::system_clock::time_point> process_start_time() {
    auto ticks = start_ticks_after_boot();
    auto boot = boot_time_seconds();
    long per_second = ::sysconf(_SC_CLK_TCK);
    if (!ticks || !boot || per_second <= 0) return std::nullopt;
    auto after_boot = std::chrono::microseconds(*ticks * 1'000'000 / static_cast<std::uint64_t>(per_second));
    return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(after_boot);
}

}  // namespace brind::app
