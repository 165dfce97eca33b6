#include "threads/group_files.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "threads/chat_groups.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

namespace brind::threads {
namespace fs = std::filesystem;

namespace {

// Copies in progress carry this prefix and the ".tmp" ending; the listing leaves them out.
constexpr std::string_view k_copy_prefix = ".brind-copy-";
constexpr std::string_view k_copy_suffix = ".tmp";
constexpr int k_rename_attempts = 8;

bool is_copy_in_progress(std::string_view name) {
    return name.starts_with(k_copy_prefix) && name.ends_with(k_copy_suffix);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

Result<void> make_private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(os_error("create " + state::path_display_text(folder.parent_path()), ec.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(os_error("create " + state::path_display_text(folder), errno));
    return {};
}

Result<void> copy_bytes(int from, int to, const fs::path& source, const fs::path& tmp) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error("read " + state::path_display_text(source), errno));
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(os_error("write " + state::path_display_text(tmp), errno));
            }
            done += w;
        }
    }
}

// Writes the copy under a hidden name, then renames it to a free name without replacing
// anything that appeared there meanwhile.
Result<void> copy_into_folder(const fs::path& folder, const fs::path& source, std::string_view name,
                              const GroupFileRules& rules) {
    static std::atomic<std::uint64_t> counter{0};
    auto in = files::open_regular_file(source);
    if (!in && in.error().not_regular) return fail("open " + state::path_display_text(source) + ": not a regular file");
    if (!in) return fail(os_error("open " + state::path_display_text(source), in.error().error));
    const struct stat& st = in->info;
    const fs::path tmp = folder / (std::string(k_copy_prefix) + std::to_string(::getpid()) + "-" +
                                   std::to_string(counter.fetch_add(1)) + std::string(k_copy_suffix));
    Fd out;
    out.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out.fd < 0) return fail(os_error("create " + state::path_display_text(tmp), errno));
    auto written = copy_bytes(in->fd.get(), out.fd, source, tmp);
    if (written && ::fchmod(out.fd, st.st_mode & 07777) != 0)
        written = fail(os_error("chmod " + state::path_display_text(tmp), errno));
    if (written && ::fsync(out.fd) != 0) written = fail(os_error("write " + state::path_display_text(tmp), errno));
    if (written) {
        written = fail("every free name for " + std::string(name) + " was taken meanwhile");
        for (int attempt = 0; attempt < k_rename_attempts; ++attempt) {
            const fs::path target = rules.free_path(folder, name);
            if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
            if (errno != EEXIST) {
                written = fail(os_error("rename " + state::path_display_text(tmp), errno));
                break;
            }
        }
    }
    ::unlink(tmp.c_str());
    return written;
}

// The one refusal of a path, or nothing when it was copied or is there already.
std::optional<std::string> add_one(const fs::path& folder, const std::string& path, const std::string& name,
                                   const GroupFileRules& rules) {
    const std::vector<ChatGroupFile> current = list_chat_group_files(folder);
    std::error_code ec;
    const auto status = fs::status(fs::path(path), ec);
    if (auto protected_class = rules.classify(path)) return "blocked for safety (" + *protected_class + ")";
    if (ec || !fs::is_regular_file(status)) return "not a file";
    const std::uint64_t size = fs::file_size(fs::path(path), ec);
    if (ec) return "not a file";
    if (size > k_group_file_max_bytes) return "over 50 MB";
    for (const auto& f : current)
        if (f.name == name && f.size == size) return std::nullopt;
    if (current.size() >= k_group_file_limit)
        return "the group already has " + std::to_string(k_group_file_limit) + " files";
    if (auto copied = copy_into_folder(folder, fs::path(path), name, rules); !copied)
        return "could not be copied (" + copied.error().long_form() + ")";
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json chat_group_files_value(std::span<const ChatGroupFile> files) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& f : files) {
        nlohmann::ordered_json one = nlohmann::ordered_json::object();
        one["name"] = f.name;
        one["size"] = f.size;
        out.push_back(std::move(one));
    }
    return out;
}

Result<fs::path> chat_group_files_dir(const fs::path& threads_folder, std::string_view group) {
    if (!is_valid_group_id(group)) return fail("that group is gone");
    const auto groups = load_chat_groups(threads_folder);
    if (std::none_of(groups.begin(), groups.end(), [&](const ChatGroup& g) { return g.id == group; }))
        return fail("that group is gone");
    return threads_folder / k_chat_group_files_folder / std::string(group);
}

std::vector<ChatGroupFile> list_chat_group_files(const fs::path& folder) {
    struct Row {
        std::string lower;
        ChatGroupFile file;
    };
    std::vector<Row> rows;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        std::string name = text::lossy_utf8(it->path().filename().native());
        if (is_copy_in_progress(name)) continue;
        std::string lower = text::unicode_lower(name);
        rows.push_back({std::move(lower), {std::move(name), static_cast<std::uint64_t>(st.st_size)}});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lower < b.lower; });
    std::vector<ChatGroupFile> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.file));
    return out;
}

Result<AddedGroupFiles> add_chat_group_files(const fs::path& threads_folder, std::string_view group,
                                             std::span<const std::string> paths, const GroupFileRules& rules) {
    const fs::path folder = TRY(chat_group_files_dir(threads_folder, group));
    TRY(make_private_folder(folder));
    AddedGroupFiles out;
    for (const auto& path : paths) {
        const std::string name = rules.display_name(path);
        if (auto reason = add_one(folder, path, name, rules)) out.refused.push_back(name + ": " + *reason);
    }
    out.files = list_chat_group_files(folder);
    return out;
}

Result<std::vector<ChatGroupFile>> remove_chat_group_file(const fs::path& threads_folder, std::string_view group,
                                                          std::string_view name) {
    const fs::path folder = TRY(chat_group_files_dir(threads_folder, group));
    const auto plain = state::last_plain_name(name);
    if (!plain || *plain != name || name == "." || name.find('/') != std::string_view::npos)
        return fail("invalid file name");
    const fs::path file = folder / std::string(name);
    std::error_code ec;
    if (fs::exists(fs::status(file, ec))) {
        if (::unlink(file.c_str()) != 0) return fail(os_error("delete " + state::path_display_text(file), errno));
    }
    return list_chat_group_files(folder);
}

}  // namespace brind::threads
