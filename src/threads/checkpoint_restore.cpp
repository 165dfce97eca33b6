// Putting a run's files back from its checkpoint, and throwing a checkpoint away.

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "threads/checkpoint_storage.hpp"
#include "threads/run_checkpoint.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace brind::threads {

namespace {

namespace fs = std::filesystem;
using detail::path_key;

// One entry put back: nothing happened (skipped), done, or the reason it failed.
struct Outcome {
    bool counted = false;
    std::optional<std::string> problem;
};
Outcome done() { return {true, std::nullopt}; }
Outcome skipped() { return {}; }
Outcome problem(std::string reason) { return {false, std::move(reason)}; }
Outcome problem(const Error& e) { return problem(e.long_form()); }
Outcome problem(const std::error_code& ec) { return problem(os_error_text(ec.value())); }

Result<void> make_parent(const fs::path& path) {
    if (!path.has_parent_path()) return {};
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(os_error("create " + path_key(path.parent_path()), ec.value()));
    return {};
}

Outcome put_back_bytes(const FileSnapshot& s, const fs::path& blobs) {
    const fs::path target = s.absolute_path;
    std::string bytes;
    if (s.blob) {
        auto blob = detail::blob_in(blobs, *s.blob);
        if (!blob) return problem(blob.error());
        auto read = files::read_file(*blob);
        if (!read) return problem(read.error());
        bytes = std::move(*read);
    } else if (s.content) {
        bytes = *s.content;
    } else {
        return skipped();  // no copy was made; the recording said so
    }
    if (auto made = make_parent(target); !made) return problem(made.error());
    if (auto written = files::write_file_atomically(target, bytes); !written) return problem(written.error());
    if (s.mode && ::chmod(target.c_str(), static_cast<mode_t>(*s.mode)) != 0)
        return problem(os_error_text(errno));
    return done();
}

Outcome remove_created(const FileSnapshot& s) {
    const fs::path target = s.absolute_path;
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (ec || !fs::is_regular_file(st)) return skipped();  // folders the run made stay
    if (!fs::remove(target, ec) && ec) return problem(ec);
    return done();
}

// A copy of a moved file or folder back to where it came from (links kept as links), for
// when a rename cannot cross between file systems.
Result<void> copy_back(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy(from, to,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail(os_error("copy " + path_key(from) + " to " + path_key(to), ec.value()));
    return {};
}

Outcome move_back(const FileSnapshot& s) {
    const fs::path at = s.absolute_path;
    const fs::path home = *s.moved_from;
    std::error_code ec;
    const auto own = fs::symlink_status(at, ec);
    if (ec || !fs::exists(own)) return skipped();  // nothing left to move back
    const std::string in_the_way = path_key(home) + " is in the way";
    if (fs::exists(fs::symlink_status(home, ec))) return problem(in_the_way);
    if (auto made = make_parent(home); !made) return problem(made.error());
    // Never over something that appeared since the look above.
    if (::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, home.c_str(), RENAME_NOREPLACE) == 0) return done();
    const int err = errno;
    if (err == EEXIST) return problem(in_the_way);
    const bool regular = fs::is_regular_file(fs::status(at, ec));
    // A folder the run moved to another file system comes back the way it went: copied.
    if (regular || (err == EXDEV && fs::is_directory(own))) {
        if (auto copied = copy_back(at, home); !copied) return problem(copied.error());
        fs::remove_all(at, ec);
        if (ec) return problem(ec);
        return done();
    }
    return problem("it could not be moved back to " + path_key(home));
}

Outcome restore_entry(const FileSnapshot& s, const fs::path& blobs) {
    if (s.moved_from) return move_back(s);
    if (s.existed) return put_back_bytes(s, blobs);
    return remove_created(s);
}

}  // namespace

Result<std::uint64_t> restore_run_checkpoint(const fs::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    TRY(detail::make_private_folder(dir));
    const RunCheckpoint c = TRY(load_run_checkpoint(dir, session_id));
    const fs::path blobs = detail::blobs_folder_of(TRY(checkpoint_file_path(dir, session_id)));
    std::uint64_t count = 0;
    std::vector<std::string> problems;
    for (auto it = c.snapshots.rbegin(); it != c.snapshots.rend(); ++it) {
        Outcome outcome = restore_entry(*it, blobs);
        if (outcome.counted) ++count;
        if (outcome.problem) problems.push_back(it->absolute_path + " (" + *outcome.problem + ")");
    }
    if (!problems.empty())
        return fail(std::to_string(problems.size()) + " file(s) could not be put back: " + text::join(problems, "; "));
    return count;
}

Result<void> discard_run_checkpoint(const fs::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    const fs::path file = TRY(checkpoint_file_path(dir, session_id));
    std::error_code ec;
    if (detail::path_exists(file) && !fs::remove(file, ec) && ec)
        return fail(os_error("delete " + path_key(file), ec.value()));
    const fs::path blobs = detail::blobs_folder_of(file);
    if (detail::path_exists(blobs)) {
        fs::remove_all(blobs, ec);
        if (ec) return fail(os_error("delete " + path_key(blobs), ec.value()));
    }
    return {};
}

}  // namespace brind::threads
