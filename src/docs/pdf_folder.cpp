#include "docs/pdf_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brind::docs {

namespace {

Result<void> check_owned_directory(const std::filesystem::path& path, bool allow_root) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail(os_error("stat " + path.string(), errno));
    if (S_ISLNK(st.st_mode)) return fail("the page folder " + path.string() + " is a link");
    if (!S_ISDIR(st.st_mode)) return fail("the page folder " + path.string() + " is not a folder");
    if (st.st_uid != ::geteuid() && !(allow_root && st.st_uid == 0))
        return fail("the page folder " + path.string() + " is not ours");
    return {};
}

}  // namespace

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    const std::filesystem::path target = folder.lexically_normal();
    std::filesystem::path built;
    for (const auto& part : target) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("create " + built.string(), errno));
    }
    std::filesystem::path parent = target.has_relative_path() && target.has_filename() ? target.parent_path() : target;
    if (parent.empty()) parent = ".";
    TRY(check_owned_directory(target, false));
    if (parent != target) TRY(check_owned_directory(parent, true));
    if (::chmod(target.c_str(), 0700) != 0) return fail(os_error("chmod " + target.string(), errno));
    return {};
}

Result<void> write_file_exclusively(const std::filesystem::path& temp, std::string_view bytes,
                                    const std::filesystem::path& target) {
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("create " + temp.string(), errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            return fail(os_error("write " + temp.string(), e));
        }
        done += std::size_t(n);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(os_error("write " + temp.string(), e));
    }
    if (!target.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(os_error("rename " + temp.string(), e));
    }
    return {};
}

pid_t working_file_pid(std::string_view name) {
    if (!name.starts_with("tmp-") && !name.starts_with("ppm-")) return 0;
    std::size_t key_end = name.find('-', 4);
    if (key_end == std::string_view::npos) return 0;
    std::string_view rest = name.substr(key_end + 1);
    std::size_t end = rest.find_first_not_of("0123456789");
    std::string_view digits = rest.substr(0, end);
    if (digits.empty() || digits.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(std::string(digits)));
}

bool is_page_image_name(std::string_view name) {
    if (!name.starts_with("pdf-") || !name.ends_with(".jpg") || name.size() < 4 + 16 + 2 + 1 + 4) return false;
    std::string_view key = name.substr(4, 16);
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    std::string_view rest = name.substr(20);
    if (!rest.starts_with("-p")) return false;
    std::string_view digits = rest.substr(2, rest.size() - 2 - 4);
    if (digits.empty() || digits.size() > 10 || digits[0] == '0') return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return std::stoull(std::string(digits)) <= 0xFFFFFFFFull;
}

}  // namespace brind::docs
