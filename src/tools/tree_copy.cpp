#include "tools/tree_copy.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

#include "state/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace brind::tools {

namespace {

namespace fs = std::filesystem;
using state::path_display_text;

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error(os_error_text(errno)));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<void> stream(int in, int out) {
    static constexpr std::size_t k_chunk = 1 << 20;
    std::string buffer(k_chunk, '\0');
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error(os_error_text(errno)));
        }
        if (n == 0) return {};
        TRY(write_all(out, buffer.data(), static_cast<std::size_t>(n)));
    }
}

// A whole copy of one regular file: written to a temporary file beside `to`, given the
// source's permission bits, synced and renamed over `to`.
Result<void> copy_file_whole(const fs::path& from, const fs::path& to) {
    auto source = files::open_regular_file(from);
    if (!source && source.error().not_regular) return fail(path_display_text(from) + " is not a regular file");
    if (!source) return fail(os_error("open " + path_display_text(from), source.error().error));
    process::UniqueFd in = std::move(source->fd);
    const struct stat& st = source->info;
    const fs::path parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(os_error("create " + path_display_text(parent), ec.value()));
    std::string temp = (parent / ("." + to.filename().string() + ".XXXXXX")).string();
    process::UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) return fail(os_error("write " + path_display_text(to), errno));
    auto written = [&]() -> Result<void> {
        TRY(stream(in.get(), out.get()));
        if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0)
            return fail(Error(os_error_text(errno)));
        if (::close(out.release()) != 0) return fail(Error(os_error_text(errno)));
        if (::rename(temp.c_str(), to.c_str()) != 0) return fail(Error(os_error_text(errno)));
        return {};
    }();
    if (!written) {
        ::unlink(temp.c_str());
        return fail(std::move(written).error().context("write " + path_display_text(to)));
    }
    return {};
}

Result<void> copy_link(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (!ec) fs::create_symlink(target, to, ec);
    if (ec) return fail(os_error("write " + path_display_text(to), ec.value()));
    return {};
}

// One walk for both the copy and its plan, so the plan names exactly what the copy writes.
class Walk {
public:
    Walk(LinkCopy links, std::vector<fs::path>* plan) : links_(links), plan_(plan) {}

    Result<void> entry(const fs::path& from, const fs::path& to) {
        struct stat st {};
        const int looked = links_ == LinkCopy::follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st);
        if (looked == 0 && S_ISDIR(st.st_mode)) return folder(from, to, st);
        if (looked == 0 && S_ISLNK(st.st_mode)) return plan_ ? Result<void>() : copy_link(from, to);
        if (plan_) {
            plan_->push_back(to);
            return {};
        }
        return copy_file_whole(from, to);
    }

private:
    Result<void> folder(const fs::path& from, const fs::path& to, const struct stat& st) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(open_.begin(), open_.end(), id) != open_.end())
            return fail("the folder link " + path_display_text(from) +
                        " leads back into a folder this copy is already copying");
        std::error_code ec;
        if (!plan_) {
            fs::create_directories(to, ec);
            if (ec) return fail(os_error("create " + path_display_text(to), ec.value()));
        }
        open_.push_back(id);
        fs::directory_iterator it(from, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            TRY(entry(it->path(), to / it->path().filename()));
        open_.pop_back();
        if (ec) return fail(os_error("list " + path_display_text(from), ec.value()));
        // A moved folder keeps its own bits, given last so a read-only folder could be filled.
        if (!plan_ && links_ == LinkCopy::keep) fs::permissions(to, fs::perms(st.st_mode & 07777), ec);
        return {};
    }

    LinkCopy links_;
    std::vector<fs::path>* plan_;
    std::vector<std::pair<dev_t, ino_t>> open_;  // the folders being copied, outermost first
};

}  // namespace

Result<void> copy_tree(const fs::path& from, const fs::path& to, LinkCopy links) {
    return Walk(links, nullptr).entry(from, to);
}

Result<void> copy_targets(const fs::path& from, const fs::path& to, std::vector<fs::path>& targets) {
    return Walk(LinkCopy::follow, &targets).entry(from, to);
}

}  // namespace brind::tools
