#include "tools/files/tree_copy.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/temp_files.hpp"

#include "state/paths.hpp"

#include <fcntl.h>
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
        TRY(files::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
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
    const std::string what = "write " + path_display_text(to);
    files::TempEntry temp = TRY_CTX(files::TempEntry::file_beside(parent / to.filename()), what);
    TRY_CTX(stream(in.get(), temp.fd()), what);
    if (::fchmod(temp.fd(), st.st_mode & 07777) != 0 || ::fsync(temp.fd()) != 0) return fail(os_error(what, errno));
    TRY_CTX(temp.close(), what);
    TRY_CTX(temp.rename_over(to), what);
    return {};
}

// The link itself, made beside `to` and renamed over a file there.
Result<void> copy_link(const fs::path& from, const fs::path& to) {
    const std::string what = "write " + path_display_text(to);
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return fail(os_error(what, ec.value()));
    if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
    if (ec) return fail(os_error("create " + path_display_text(to.parent_path()), ec.value()));
    files::TempEntry temp = TRY_CTX(files::TempEntry::link_beside(to, target), what);
    TRY_CTX(temp.rename_over(to), what);
    return {};
}

// `path` is `folder` or lies inside it (both real paths).
bool is_within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// One walk for both the copy and its plan, so the plan names exactly what the copy writes.
class Walk {
public:
    Walk(const LinkRule& rule, std::vector<fs::path>* plan) : links_(rule.links), plan_(plan) {
        std::error_code ec;
        if (!rule.confined_to.empty()) root_ = fs::weakly_canonical(rule.confined_to, ec);
        if (ec) root_ = rule.confined_to;
    }

    Result<void> entry(const fs::path& from, const fs::path& to) {
        struct stat st {};
        const int looked = follows(from) ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st);
        if (looked == 0 && S_ISDIR(st.st_mode)) return folder(from, to, st);
        if (looked == 0 && S_ISLNK(st.st_mode)) {
            if (!plan_) return copy_link(from, to);
            // A link written over a file replaces it: that file's earlier state is kept.
            if (struct stat there {}; ::lstat(to.c_str(), &there) == 0) plan_->push_back(to);
            return {};
        }
        if (plan_) {
            plan_->push_back(to);
            return {};
        }
        return copy_file_whole(from, to);
    }

private:
    // Whether a link at `from` is copied as what it leads to.
    bool follows(const fs::path& from) const {
        if (links_ != LinkCopy::follow) return false;
        if (root_.empty()) return true;
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        std::error_code ec;
        const fs::path real = fs::canonical(from, ec);
        // A dangling link is followed as before and fails at its copy: it brings nothing in.
        return ec || is_within(real, root_);
    }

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
    fs::path root_;  // real path; empty when links are not confined
    std::vector<fs::path>* plan_;
    std::vector<std::pair<dev_t, ino_t>> open_;  // the folders being copied, outermost first
};

}  // namespace

Result<void> copy_tree(const fs::path& from, const fs::path& to, LinkRule rule) {
    return Walk(rule, nullptr).entry(from, to);
}

Result<void> copy_targets(const fs::path& from, const fs::path& to, const LinkRule& rule,
                          std::vector<fs::path>& targets) {
    return Walk(rule, &targets).entry(from, to);
}

}  // namespace brind::tools
