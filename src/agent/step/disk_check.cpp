#include "agent/step/disk_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/step/model_step.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "threads/run_checkpoint.hpp"

namespace brind::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_max_name_bytes = 200;
constexpr std::size_t k_max_extension_chars = 6;
// Times the run is sent back before the finish goes ahead with a note.
constexpr std::uint32_t k_disk_nudge_budget = 2;
constexpr std::size_t k_read_chunk = 65536;

// A regular file opened for reading; never blocks on a FIFO or a device.
struct OpenFile {
    process::UniqueFd fd;
    std::uint64_t size = 0;
};

std::optional<OpenFile> open_regular(const fs::path& path) {
    auto file = files::open_regular_file(path);
    if (!file) return std::nullopt;
    return OpenFile{std::move(file->fd), static_cast<std::uint64_t>(file->info.st_size)};
}

// Reads up to `want` bytes into `buffer`; none on a read error.
std::optional<std::size_t> read_some(int fd, char* buffer, std::size_t want) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, want);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::nullopt;
    }
}

// The file's content hash, read in chunks so a large file is never held whole.
std::optional<std::uint64_t> stream_hash(int fd) {
    std::uint64_t hash = threads::k_fnv_offset_basis;
    std::vector<char> buffer(k_read_chunk);
    for (;;) {
        const auto n = read_some(fd, buffer.data(), buffer.size());
        if (!n) return std::nullopt;
        if (*n == 0) return hash;
        hash = threads::fnv1a_64(std::string_view(buffer.data(), *n), hash);
    }
}

// Fills `buffer` with exactly `want` bytes unless the file ends first; the count read.
std::optional<std::size_t> read_full(int fd, char* buffer, std::size_t want) {
    std::size_t got = 0;
    while (got < want) {
        const auto n = read_some(fd, buffer + got, want - got);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Whether two open files hold the same bytes; the sizes are compared first.
bool same_content(OpenFile& a, OpenFile& b) {
    if (a.size != b.size) return false;
    std::vector<char> left(k_read_chunk), right(k_read_chunk);
    for (;;) {
        const auto n = read_full(a.fd.get(), left.data(), left.size());
        const auto m = read_full(b.fd.get(), right.data(), right.size());
        if (!n || !m || *n != *m) return false;
        if (*n == 0) return true;
        if (std::memcmp(left.data(), right.data(), *n) != 0) return false;
    }
}

bool same_content(OpenFile& file, std::string_view bytes) {
    if (file.size != bytes.size()) return false;
    std::vector<char> buffer(k_read_chunk);
    std::size_t at = 0;
    for (;;) {
        const auto n = read_full(file.fd.get(), buffer.data(), buffer.size());
        if (!n) return false;
        if (*n == 0) return at == bytes.size();
        if (at + *n > bytes.size() || bytes.compare(at, *n, std::string_view(buffer.data(), *n)) != 0) return false;
        at += *n;
    }
}

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the checkpoint says about one path: the state from before the run, and whether the
// run moved something there.
struct EarlierState {
    const threads::FileSnapshot* snapshot = nullptr;  // the entry of the path that is not a move
    bool moved = false;
};

EarlierState earlier_state_of(const threads::RunCheckpoint& checkpoint, const std::string& path) {
    EarlierState out;
    for (const auto& s : checkpoint.snapshots) {
        if (s.absolute_path != path) continue;
        if (s.moved_from) out.moved = true;
        else if (!out.snapshot) out.snapshot = &s;
    }
    return out;
}

struct CheckpointPlace {
    fs::path dir;
    std::string session_id;
    fs::path project;
};

// Where the run's file tools record: the tool context's folder and session when the run has
// one, else the checkpoints folder of the run's data folder and the run's session.
std::optional<CheckpointPlace> checkpoint_place(const StepContext& context) {
    CheckpointPlace place;
    if (context.data_dir) place.dir = threads::checkpoints_dir(*context.data_dir);
    place.session_id = context.session_id;
    if (context.tool_env) {
        if (!context.tool_env->checkpoint_dir.empty()) place.dir = context.tool_env->checkpoint_dir;
        if (!context.tool_env->session_id.empty()) place.session_id = context.tool_env->session_id;
    }
    if (context.project_folder) place.project = *context.project_folder;
    else if (context.tool_env && !context.tool_env->workspace_root.empty())
        place.project = context.tool_env->workspace_root;
    if (place.dir.empty() || place.session_id.empty() || place.project.empty()) return std::nullopt;
    return place;
}

std::optional<threads::RunCheckpoint> read_checkpoint(const CheckpointPlace& place) {
    std::lock_guard lock(threads::checkpoint_lock());
    const auto file = threads::checkpoint_file_path(place.dir, place.session_id);
    if (!file || !exists_following_links(*file)) return std::nullopt;
    auto checkpoint = threads::load_run_checkpoint(place.dir, place.session_id);
    if (!checkpoint) return std::nullopt;
    return std::move(*checkpoint);
}

// Whether the file at `path` holds exactly the content from before the run. A copy kept as a
// blob is read under the checkpoint lock, so a restore running meanwhile cannot remove it
// halfway through.
bool back_to_earlier(const CheckpointPlace& place, const threads::FileSnapshot& earlier, const fs::path& path) {
    auto current = open_regular(path);
    if (!current) return false;
    if (earlier.content) return same_content(*current, *earlier.content);
    if (!earlier.blob) return false;
    std::lock_guard lock(threads::checkpoint_lock());
    const auto blob = threads::checkpoint_blob_path(place.dir, place.session_id, *earlier.blob);
    if (!blob) return false;
    auto copy = open_regular(*blob);
    return copy && same_content(*current, *copy);
}

std::string display_path(const fs::path& project, const std::string& absolute) {
    const fs::path relative = fs::path(absolute).lexically_normal().lexically_relative(project.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return absolute;
    return relative.string();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A file name ends in an extension of 1 to 6 ASCII letters or digits, and is not "..".
bool looks_like_file_name(std::string_view last) {
    if (last == "..") return false;
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = last.substr(dot + 1);
    return !ext.empty() && ext.size() <= k_max_extension_chars && std::all_of(ext.begin(), ext.end(), is_ascii_alnum);
}

bool has_white_space(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const auto unit = text::decode_char(s, at);
        if (unit.valid && text::is_unicode_space(unit.value)) return true;
        at += unit.len;
    }
    return false;
}

std::optional<std::string> summary_candidate(std::string_view raw) {
    std::string_view name = text::trim(raw);
    while (name.starts_with("./") || name.starts_with(".\\")) name.remove_prefix(2);
    if (name.empty() || has_white_space(name) || name.find("://") != std::string_view::npos ||
        name.find('*') != std::string_view::npos || name.size() > k_max_name_bytes || name.starts_with('-'))
        return std::nullopt;
    const std::size_t sep = name.find_last_of("/\\");
    if (sep == std::string_view::npos || !looks_like_file_name(name.substr(sep + 1))) return std::nullopt;
    return std::string(name);
}

}  // namespace

std::vector<std::string> summary_file_names(std::string_view summary, const fs::path& project) {
    const auto pieces = text::split(summary, "`");
    std::vector<std::string> out;
    for (std::size_t i = 1; i + 1 < pieces.size(); i += 2) {
        auto name = summary_candidate(pieces[i]);
        if (!name) continue;
        std::string absolute = name->starts_with('/') ? *name : (project / *name).string();
        if (std::find(out.begin(), out.end(), absolute) == out.end()) out.push_back(std::move(absolute));
    }
    return out;
}

namespace {

struct DiskFindings {
    std::vector<std::string> problems;
    std::uint64_t checked = 0;
};

bool inside_removed_folder(const threads::RunCheckpoint& checkpoint, const std::string& path) {
    return std::any_of(checkpoint.written.begin(), checkpoint.written.end(), [&](const threads::WrittenFile& w) {
        return !w.present && path.size() > w.absolute_path.size() && path.starts_with(w.absolute_path) &&
               path[w.absolute_path.size()] == '/';
    });
}

// One file the run left in place: is it still there, as written, or back to its old self?
void check_written_file(const CheckpointPlace& place, const threads::RunCheckpoint& checkpoint,
                        const threads::WrittenFile& written, DiskFindings& findings) {
    const std::string shown = display_path(place.project, written.absolute_path);
    ++findings.checked;
    auto file = open_regular(written.absolute_path);
    if (!file) {
        if (!exists_following_links(written.absolute_path))
            findings.problems.push_back(shown + " - written in this run, but it is no longer on disk");
        return;
    }
    // The size decides most differences without reading the file.
    if (file->size == written.len) {
        const auto hash = stream_hash(file->fd.get());
        if (hash && *hash == written.hash) return;
    }
    const EarlierState earlier = earlier_state_of(checkpoint, written.absolute_path);
    if (earlier.moved || !earlier.snapshot || !earlier.snapshot->existed) return;
    if (back_to_earlier(place, *earlier.snapshot, written.absolute_path))
        findings.problems.push_back(shown +
                                    " - back to how it was before this run: the change was lost or reverted by a "
                                    "later step");
}

DiskFindings check_checkpoint_files(const CheckpointPlace& place, const threads::RunCheckpoint& checkpoint,
                                    const std::vector<std::string>& named) {
    DiskFindings findings;
    for (const auto& written : checkpoint.written) {
        if (!written.present) {
            if (is_regular_following_links(written.absolute_path))
                findings.problems.push_back(display_path(place.project, written.absolute_path) +
                                            " - removed in this run, but it is back on disk");
            continue;
        }
        if (!exists_following_links(written.absolute_path)) {
            // A scratch file the run made and later removed by other means is no loss.
            if (inside_removed_folder(checkpoint, written.absolute_path)) continue;
            const EarlierState earlier = earlier_state_of(checkpoint, written.absolute_path);
            const bool existed = earlier.snapshot && earlier.snapshot->existed;
            const bool is_named = std::find(named.begin(), named.end(), written.absolute_path) != named.end();
            if (!existed && !is_named) continue;
        }
        check_written_file(place, checkpoint, written, findings);
    }
    for (const auto& name : named)
        if (!exists_following_links(name))
            findings.problems.push_back(display_path(place.project, name) +
                                        " - named in the summary, but no such file exists");
    return findings;
}

std::string problem_lines(const std::vector<std::string>& problems) {
    std::string out;
    for (const auto& p : problems) {
        if (!out.empty()) out += '\n';
        out += "- " + p;
    }
    return out;
}

}  // namespace

CheckOutcome final_disk_check(const StepContext& context, RunWorkRecord& record, std::string_view summary) {
    const auto place = checkpoint_place(context);
    if (!place) return CheckOutcome::none();
    const auto named = summary_file_names(summary, place->project);
    const auto checkpoint = read_checkpoint(*place);
    if (!checkpoint) return CheckOutcome::none();
    // The files are read after the lock is let go: a slow disk never holds up other runs.
    const DiskFindings findings = check_checkpoint_files(*place, *checkpoint, named);
    record.changed_files = findings.checked;

    auto notice = [&](std::string text) {
        if (context.depth == 0) context.notice(std::move(text));
    };
    const std::size_t n = findings.problems.size();
    if (n == 0) {
        if (findings.checked == 1) notice("Verified: the changed file is saved on disk as written.");
        else if (findings.checked > 1)
            notice("Verified: the " + std::to_string(findings.checked) + " changed files are saved on disk as written.");
        return CheckOutcome::none();
    }
    const std::string lines = problem_lines(findings.problems);
    if (record.disk_check_nudges < k_disk_nudge_budget) {
        ++record.disk_check_nudges;
        notice("Checked the files this run changed: " + std::to_string(n) +
               " not saved as written - sent back to fix before finishing.");
        return CheckOutcome::nudge(
            "Not finished yet: the final check found files that are not on disk the way this run left them, so the "
            "run continues.\n" +
            lines +
            "\nRe-open each one, write or restore what is missing (or correct the summary if a name is wrong), then "
            "call done again.");
    }
    notice("Some changed files could not be confirmed on disk (" + std::to_string(n) + ").");
    return CheckOutcome::note("\n\n**Not confirmed on disk:**\n" + lines);
}

}  // namespace brind::agent
