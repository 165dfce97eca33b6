#include "agent/step/tool_result_history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_plain_limit = 16'000;
constexpr std::size_t k_research_plan_limit = 32'000;
constexpr std::size_t k_kept_results = 20;

// Counts every saved result of the process; the file name shows it modulo 1000.
std::atomic<std::uint64_t> g_spill_counter{0};

std::string_view marker_for(std::string_view tool_name) {
    if (tool_name == "read_file") return k_read_file_marker;
    if (tool_name == "use_skill") return k_use_skill_marker;
    return k_other_marker;
}

// ASCII letters, digits and "_" kept; every other character (not byte) becomes "-".
std::string safe_file_part(std::string_view name) {
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        const text::DecodedChar c = text::decode_char(name, pos);
        const char b = name[pos];
        const bool keep = c.len == 1 && ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                                         b == '_');
        out.push_back(keep ? b : '-');
        pos += c.len;
    }
    return out;
}

std::string spill_file_name(std::string_view tool_name) {
    const std::uint64_t sequence = g_spill_counter.fetch_add(1) % 1000;
    char number[8];
    std::snprintf(number, sizeof number, "%03u", static_cast<unsigned>(sequence));
    return std::to_string(runtime::clock().wall_ms()) + "-" + number + "-" + safe_file_part(tool_name) + ".txt";
}

// A folder below `parent` that is a real folder, never a link: a .brindlemarsh or results
// folder that leads out of the project would have pruning delete the user's files there and
// the mode change reach a folder that is not ours. Made when missing.
process::UniqueFd open_own_folder(int parent, const char* name, mode_t mode) {
    if (::mkdirat(parent, name, mode) != 0 && errno != EEXIST) return process::UniqueFd();
    return process::UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The results folder, below the project's own .brindlemarsh folder; only ours may read it,
// since tool output can hold secrets a command printed. Every later step works through the
// descriptor, so a link put in place afterwards changes nothing.
process::UniqueFd open_results_folder(const fs::path& project) {
    std::error_code ec;
    fs::create_directories(project, ec);
    if (ec) return process::UniqueFd();
    const process::UniqueFd top(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return process::UniqueFd();
    const process::UniqueFd own = open_own_folder(top.get(), ".brindlemarsh", 0777);
    if (!own) return process::UniqueFd();
    process::UniqueFd results = open_own_folder(own.get(), "results", 0700);
    if (!results) return process::UniqueFd();
    struct stat st {};
    if (::fstat(results.get(), &st) != 0) return process::UniqueFd();
    if ((st.st_mode & 07777) != 0700 && ::fchmod(results.get(), 0700) != 0) return process::UniqueFd();
    return results;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A new file in the folder, readable by its owner only, holding the whole text; nothing is
// left behind when the write fails.
bool save_private_file(int folder, const std::string& name, std::string_view text) {
    const process::UniqueFd fd(
        ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    if (write_all(fd.get(), text)) return true;
    ::unlinkat(folder, name.c_str(), 0);
    return false;
}

// Keeps the k_kept_results text files with the greatest names; other files stay.
void prune_results(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0) return;
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        ::close(listed);
        return;
    }
    std::vector<std::string> saved;
    while (const dirent* entry = ::readdir(dir))
        if (fs::path(entry->d_name).extension() == ".txt") saved.emplace_back(entry->d_name);
    ::closedir(dir);
    if (saved.size() <= k_kept_results) return;
    std::sort(saved.begin(), saved.end());
    for (std::size_t i = 0; i + k_kept_results < saved.size(); ++i) ::unlinkat(folder, saved[i].c_str(), 0);
}

std::string shown_path(const fs::path& saved, const fs::path& project) {
    // A folder given with a trailing "/" would otherwise not prefix the saved path.
    const fs::path base = project.has_filename() ? project : project.parent_path();
    std::string shown = saved.lexically_relative(base).string();
    if (shown.empty()) shown = saved.string();
    std::replace(shown.begin(), shown.end(), '\\', '/');
    return shown;
}

// The saved path of the whole text, or nothing when any step of saving failed.
std::optional<fs::path> spill_result(const fs::path& project, std::string_view tool_name, std::string_view text) {
    const process::UniqueFd folder = open_results_folder(project);
    if (!folder) return std::nullopt;
    struct stat st {};
    if (::fstatat(folder.get(), ".gitignore", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        // A failed write is no reason not to save the result.
        const process::UniqueFd ignore(
            ::openat(folder.get(), ".gitignore", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (ignore) (void)write_all(ignore.get(), "*\n");
    }
    const std::string name = spill_file_name(tool_name);
    if (!save_private_file(folder.get(), name, text)) return std::nullopt;
    prune_results(folder.get());
    return project / ".brindlemarsh" / "results" / name;
}

llm::ChatMessage tool_message(std::string_view call_id, std::string_view tool_name, std::string content) {
    llm::ChatMessage m;
    m.role = "tool";
    m.content = std::move(content);
    m.tool_call_id = std::string(call_id);
    m.tool_name = std::string(tool_name);
    return m;
}

}  // namespace

std::string fit_text_keep_ends(std::string_view text, std::size_t limit, std::string_view marker) {
    const std::size_t length = text::char_count(text);
    if (length <= limit) return std::string(text);
    const std::size_t marker_length = text::char_count(marker);
    if (marker_length >= limit) return std::string(text::take_chars(text, limit));
    const std::size_t room = limit - marker_length;
    const std::size_t head = 2 * room / 3;
    const std::size_t tail_from = text::take_chars(text, length - (room - head)).size();
    std::string out(text::take_chars(text, head));
    out.append(marker);
    out.append(text.substr(tail_from));
    return out;
}

llm::ChatMessage tool_result_message(std::string_view call_id, std::string_view tool_name, std::string_view text) {
    const std::size_t limit = tool_name == "research_plan" ? k_research_plan_limit : k_plain_limit;
    return tool_message(call_id, tool_name, fit_text_keep_ends(text, limit, marker_for(tool_name)));
}

llm::ChatMessage tool_result_message_with_spill(const std::optional<std::filesystem::path>& project_folder,
                                                std::string_view call_id, std::string_view tool_name,
                                                std::string_view text) {
    // Results the model can read again are never saved.
    if (!project_folder || tool_name == "read_file" || tool_name == "use_skill" ||
        text::char_count(text) <= k_plain_limit)
        return tool_result_message(call_id, tool_name, text);
    const std::optional<fs::path> saved = spill_result(*project_folder, tool_name, text);
    if (!saved) return tool_result_message(call_id, tool_name, text);
    const std::string marker = "\n... (trimmed for the conversation; the full result is saved at " +
                               shown_path(*saved, *project_folder) + " - read the rest with read_file offset/limit) ...\n";
    return tool_message(call_id, tool_name, fit_text_keep_ends(text, k_plain_limit, marker));
}

void reset_spill_counter_for_tests() { g_spill_counter.store(0); }

}  // namespace brind::agent
