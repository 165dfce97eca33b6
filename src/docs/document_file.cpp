#include "docs/document_file.hpp"

#include "docs/pdf_protocol.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brind::docs {
namespace {

std::string could_not_read(int e) { return "I couldn't read that file (" + os_error_text(e) + ")."; }

}  // namespace

Result<std::string> load_document_file(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(could_not_read(errno));
    if (!S_ISREG(st.st_mode)) return fail("That isn't a file.");
    if (std::uint64_t(st.st_size) > k_max_document_bytes) return fail(std::string(k_pdf_too_big));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(could_not_read(errno));
    std::string out;
    out.reserve(std::size_t(st.st_size));
    char buffer[1 << 16];
    while (out.size() <= k_max_document_bytes) {
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, k_max_document_bytes + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(could_not_read(e));
        }
        if (n == 0) break;
        out.append(buffer, std::size_t(n));
    }
    ::close(fd);
    if (out.size() > k_max_document_bytes) return fail(std::string(k_pdf_too_big));
    return out;
}

}  // namespace brind::docs
