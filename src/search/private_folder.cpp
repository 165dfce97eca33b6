#include "search/private_folder.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brind::search {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<void> make_private_folder(const fs::path& folder) {
    const std::string name = files::path_text(folder);
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail("create " + name + ": " + os_text(errno));
    process::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail("open " + name + ": " + os_text(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail("open " + name + ": " + os_text(errno));
    if (info.st_uid != ::geteuid()) return fail(name + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return fail("make " + name + " private: " + os_text(errno));
    return {};
}

fs::path user_cache_folder(std::string_view app_identifier) {
    fs::path base;
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && text::is_valid_utf8(xdg) && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : ".") / ".cache";
    }
    return base / fs::path(std::string(app_identifier));
}

}  // namespace brind::search
