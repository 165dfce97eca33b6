// Putting a run's files back from its checkpoint, and throwing a checkpoint away.

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "threads/checkpoint_record.hpp"
#include "platform/text.hpp"
#include "threads/checkpoint_storage.hpp"
#include "threads/run_checkpoint.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <system_error>

namespace brind::threads {

namespace {

namespace fs = std::filesystem;
using detail::path_key;

// One entry put back: nothing happened (skipped), done, or the reason it failed.
struct Outcome {
    bool counted = false;
    std::optional<std::string> problem;
    bool folder = false;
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

// `path` is `folder` or lies inside it.
bool is_within(std::string_view path, std::string_view folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}
bool related(std::string_view a, std::string_view b) { return is_within(a, b) || is_within(b, a); }

// What the restore expects at a path before it changes it: what the run left there (its
// written entries), or what the restore itself put there. A path of neither kind is unknown.
class Expectations {
public:
    explicit Expectations(const std::vector<WrittenFile>& written) {
        for (const auto& w : written) {
            by_path_[w.absolute_path] = w;
            if (!w.present) removed_.push_back(w.absolute_path);
        }
    }

    // The run's state at `path`; none when the restore made it or nothing says.
    enum class Known { run_left, restore_made, unknown };
    Known at(const std::string& path, WrittenFile& state) const {
        if (auto it = by_path_.find(path); it != by_path_.end()) {
            if (!it->second) return Known::restore_made;
            state = *it->second;
            return Known::run_left;
        }
        // Inside a folder the run deleted, the run left nothing.
        for (const auto& folder : removed_)
            if (is_within(path, folder)) {
                state = WrittenFile{path, false, 0, 0};
                return Known::run_left;
            }
        return Known::unknown;
    }
    void made_by_restore(const std::string& path) { by_path_[path] = std::nullopt; }
    // The restore moved what was at `from` (a file or a folder) to `to`.
    void moved(const std::string& from, const std::string& to) {
        std::vector<std::pair<std::string, std::optional<WrittenFile>>> carried;
        for (auto it = by_path_.lower_bound(from); it != by_path_.end() && is_within(it->first, from);) {
            carried.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
            it = by_path_.erase(it);
        }
        for (auto& [path, state] : carried) by_path_[path] = std::move(state);
        made_by_restore(from);
    }

private:
    std::map<std::string, std::optional<WrittenFile>> by_path_;
    std::vector<std::string> removed_;
};

// Whether what is at `path` now would be lost by replacing or removing it: it no longer
// matches what the run's record says the run left there (nothing, or a length and hash), and
// is not the very bytes about to be written. A path the record says nothing of (the tool
// that changed it never got to record the result) is taken as the run's. Links are not
// followed: a link is never taken for the file it leads to.
bool holds_later_work(const fs::path& path, const Expectations& expect, const std::string* restoring) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    WrittenFile left;
    if (expect.at(path_key(path), left) != Expectations::Known::run_left) return false;
    if (!S_ISREG(st.st_mode)) return true;
    const auto digest = detail::digest_regular_file(path, false);
    if (!digest) return true;
    if (restoring && digest->len == restoring->size() && digest->hash == fnv1a_64(*restoring)) return false;
    return !(left.present && digest->len == left.len && digest->hash == left.hash);
}

// This restore's folder of kept-aside copies, made when the first one is needed. A copy keeps
// the whole path under it, so two files of the same name never meet.
class KeptAsideFolder {
public:
    KeptAsideFolder(fs::path root, RestoreOutcome& outcome) : root_(std::move(root)), outcome_(outcome) {}

    Result<void> keep(const fs::path& path) {
        if (folder_.empty()) TRY(make_folder());
        fs::path copy = folder_ / path.relative_path();
        TRY(make_parent(copy));
        std::error_code ec;
        for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n)
            copy = folder_ / path.relative_path().concat("." + std::to_string(n));
        if (fs::is_symlink(fs::symlink_status(path, ec)))
            fs::copy_symlink(path, copy, ec);
        else
            fs::copy_file(path, copy, fs::copy_options::none, ec);
        if (ec) return fail(os_error("keep a copy of " + path_key(path) + " in " + path_key(copy), ec.value()));
        outcome_.kept_aside.push_back(KeptAside{path_key(path), path_key(copy)});
        return {};
    }

private:
    Result<void> make_folder() {
        TRY(detail::make_private_folder(root_));
        const std::time_t now = static_cast<std::time_t>(runtime::clock().wall_ms() / 1000);
        std::tm utc {};
        ::gmtime_r(&now, &utc);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
        for (int n = 1;; ++n) {
            fs::path candidate = root_ / (n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n));
            if (::mkdir(candidate.c_str(), 0700) == 0) {
                folder_ = std::move(candidate);
                outcome_.kept_in = path_key(folder_);
                return {};
            }
            if (errno != EEXIST) return fail(os_error("create " + path_key(candidate), errno));
        }
    }

    fs::path root_;
    fs::path folder_;
    RestoreOutcome& outcome_;
};

struct StepEnv {
    const fs::path& blobs;
    const Expectations& expect;
    KeptAsideFolder& kept;
};

Result<std::string> earlier_bytes(const FileSnapshot& s, const fs::path& blobs) {
    if (s.blob) return files::read_file(TRY(detail::blob_in(blobs, *s.blob)));
    return *s.content;
}

Outcome put_back_bytes(const FileSnapshot& s, const StepEnv& env) {
    if (!s.blob && !s.content) return skipped();  // no copy was made; the recording said so
    const fs::path target = s.absolute_path;
    auto bytes = earlier_bytes(s, env.blobs);
    if (!bytes) return problem(bytes.error());
    if (holds_later_work(target, env.expect, &*bytes))
        if (auto kept = env.kept.keep(target); !kept) return problem(kept.error());
    if (auto made = make_parent(target); !made) return problem(made.error());
    if (auto written = files::write_file_atomically(target, *bytes); !written) return problem(written.error());
    if (s.mode && ::chmod(target.c_str(), static_cast<mode_t>(*s.mode)) != 0)
        return problem(os_error_text(errno));
    return done();
}

Outcome remove_created(const FileSnapshot& s, const StepEnv& env) {
    const fs::path target = s.absolute_path;
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (ec || !fs::is_regular_file(st)) return skipped();  // folders the run made stay
    if (holds_later_work(target, env.expect, nullptr))
        if (auto kept = env.kept.keep(target); !kept) return problem(kept.error());
    if (!fs::remove(target, ec) && ec) return problem(ec);
    return done();
}

// A folder a recursive delete removed: made again, empty; its files come back by their own
// entries.
Outcome put_back_folder(const FileSnapshot& s) {
    const fs::path target = s.absolute_path;
    std::error_code ec;
    const auto st = fs::symlink_status(target, ec);
    if (fs::is_directory(st)) return skipped();
    if (fs::exists(st)) return problem("something else is where the folder was");
    fs::create_directories(target, ec);
    if (ec) return problem(ec);
    Outcome out = done();
    out.folder = true;
    return out;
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

Outcome restore_entry(const FileSnapshot& s, const StepEnv& env) {
    if (s.moved_from) return move_back(s);
    if (s.folder) return put_back_folder(s);
    if (s.existed) return put_back_bytes(s, env);
    return remove_created(s, env);
}

// What a finished entry did to the paths, for the entries after it.
void note_finished(const FileSnapshot& s, Expectations& expect) {
    if (s.moved_from)
        expect.moved(s.absolute_path, *s.moved_from);
    else
        expect.made_by_restore(s.absolute_path);
}

std::vector<std::string> paths_of(const FileSnapshot& s) {
    if (s.moved_from) return {s.absolute_path, *s.moved_from};
    return {s.absolute_path};
}

}  // namespace

std::string kept_aside_sentence(const RestoreOutcome& outcome) {
    if (outcome.kept_aside.empty()) return {};
    std::vector<std::string> paths;
    for (const auto& k : outcome.kept_aside) paths.push_back(k.path);
    return "Changes made after the turn to " + text::join(paths, ", ") + " were kept aside in " + outcome.kept_in + ".";
}

Result<RestoreOutcome> restore_run_checkpoint(const fs::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    TRY(detail::make_private_folder(dir));
    const RunCheckpoint c = TRY(load_run_checkpoint(dir, session_id));
    const fs::path file = TRY(checkpoint_file_path(dir, session_id));
    const fs::path blobs = detail::blobs_folder_of(file);
    RestoreOutcome outcome;
    KeptAsideFolder kept(fs::path(file).replace_extension("kept"), outcome);
    Expectations expect(c.written);
    const StepEnv env{blobs, expect, kept};
    std::vector<std::string> problems;
    // Paths that an entry which failed has yet to put back: older entries on them wait.
    std::vector<std::string> waiting;
    for (std::size_t i = c.snapshots.size(); i-- > 0;) {
        const FileSnapshot& s = c.snapshots[i];
        if (std::find(c.restored.begin(), c.restored.end(), i) != c.restored.end()) {
            note_finished(s, expect);
            continue;
        }
        const auto paths = paths_of(s);
        auto blocked = std::find_if(waiting.begin(), waiting.end(), [&](const std::string& w) {
            return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return related(p, w); });
        });
        if (blocked != waiting.end()) {
            problems.push_back(s.absolute_path + " (waits until " + *blocked + " is put back)");
            waiting.insert(waiting.end(), paths.begin(), paths.end());
            continue;
        }
        const Outcome result = restore_entry(s, env);
        if (result.problem) {
            problems.push_back(s.absolute_path + " (" + *result.problem + ")");
            waiting.insert(waiting.end(), paths.begin(), paths.end());
            continue;
        }
        if (result.counted) ++(result.folder ? outcome.folders : outcome.files);
        note_finished(s, expect);
        // Noted as soon as it is done, so a retry after a failure goes on from here; a note that
        // cannot be written only makes a retry do the entry again.
        (void)detail::append_to_log(file, detail::restored_line(i), false);
    }
    if (!problems.empty()) {
        std::string text = std::to_string(problems.size()) + " file(s) could not be put back: " + text::join(problems, "; ");
        if (const std::string kept_text = kept_aside_sentence(outcome); !kept_text.empty()) text += ". " + kept_text;
        return fail(std::move(text));
    }
    return outcome;
}

Result<std::uint64_t> checkpoint_change_count(const fs::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    const RunCheckpoint c = TRY(load_run_checkpoint(dir, session_id));
    std::uint64_t left = 0;
    for (std::size_t i = 0; i < c.snapshots.size(); ++i)
        if (std::find(c.restored.begin(), c.restored.end(), i) == c.restored.end()) ++left;
    return left;
}

Result<void> discard_run_checkpoint(const fs::path& dir, std::string_view session_id) {
    std::lock_guard lock(checkpoint_lock());
    const fs::path file = TRY(checkpoint_file_path(dir, session_id));
    detail::forget_live_index(file);
    std::error_code ec;
    for (const fs::path& one : {file, detail::log_file_of(file)})
        if (detail::path_exists(one) && !fs::remove(one, ec) && ec)
            return fail(os_error("delete " + path_key(one), ec.value()));
    const fs::path blobs = detail::blobs_folder_of(file);
    if (detail::path_exists(blobs)) {
        fs::remove_all(blobs, ec);
        if (ec) return fail(os_error("delete " + path_key(blobs), ec.value()));
    }
    return {};
}

std::vector<std::string> discard_checkpoints_except(const fs::path& dir,
                                                    const std::function<bool(std::string_view)>& keep) {
    std::vector<std::string> sessions;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The base, the log or the copies name a checkpoint; kept-aside copies are not one.
        for (std::string_view ending : {".json", ".log", ".blobs"}) {
            if (!name.ends_with(ending)) continue;
            const std::string session = name.substr(0, name.size() - ending.size());
            if (is_valid_session_id(session) && !keep(session) &&
                std::find(sessions.begin(), sessions.end(), session) == sessions.end())
                sessions.push_back(session);
        }
    }
    std::vector<std::string> discarded;
    for (const auto& session : sessions)
        if (discard_run_checkpoint(dir, session)) discarded.push_back(session);
    return discarded;
}

}  // namespace brind::threads
