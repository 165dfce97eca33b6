#include "agent/step/tool_result_history.hpp"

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
#include "platform/files.hpp"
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

// The results folder, made with its missing parents; only ours may read it, since tool output
// can hold secrets a command printed. A results folder that is a link is not used: pruning
// would delete text files wherever it leads.
bool make_results_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return false;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

// A new file, readable by its owner only, holding the whole text.
bool save_private_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    // The atomic writer keeps the 0600 of the file it replaces.
    if (!files::write_file_atomically(path, text)) {
        std::error_code ec;
        fs::remove(path, ec);
        return false;
    }
    return true;
}

// Keeps the k_kept_results text files with the greatest names; other files stay.
void prune_results(const fs::path& folder) {
    std::vector<fs::path> saved;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".txt") saved.push_back(it->path());
    if (saved.size() <= k_kept_results) return;
    std::sort(saved.begin(), saved.end());
    for (std::size_t i = 0; i + k_kept_results < saved.size(); ++i) fs::remove(saved[i], ec);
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
    const fs::path folder = project / ".brindlemarsh" / "results";
    if (!make_results_folder(folder)) return std::nullopt;
    const fs::path ignore = folder / ".gitignore";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(ignore, ec))) (void)files::write_file_atomically(ignore, "*\n");
    const fs::path saved = folder / spill_file_name(tool_name);
    if (!save_private_file(saved, text)) return std::nullopt;
    prune_results(folder);
    return saved;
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
