#include "tools/files/chat_files.hpp"

#include "docs/document_file.hpp"
#include "docs/pdf_page_view.hpp"
#include "docs/text_pages.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "tools/search/search_walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fcntl.h>

// The helpers stand in their own namespace: the module is built in unity batches.
namespace brind::tools::chat_files_parts {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view k_stopped = "Stopped.";

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

// A text argument, trimmed; absent when missing, not a string or blank.
std::optional<std::string> text_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// "~" alone or followed by "/" or "\" is the home folder (with the slashes after it dropped);
// another relative path is joined to the home folder; an absolute path stays.
fs::path resolve_chat_path(std::string_view given, const fs::path& home) {
    const std::string_view t = text::trim(given);
    if (t == "~") return home;
    if (t.size() >= 2 && t[0] == '~' && (t[1] == '/' || t[1] == '\\')) {
        std::size_t i = 1;
        while (i < t.size() && (t[i] == '/' || t[i] == '\\')) ++i;
        return home / fs::path(std::string(t.substr(i)));
    }
    return home / fs::path(std::string(t));
}

Result<void> check_not_blocked(const ChatFileGuard& guard, const fs::path& path) {
    if (!guard.block_reason) return {};
    if (auto label = guard.block_reason(path.native())) return fail(*label + " is blocked for safety; don't try another way.");
    return {};
}

bool blocked(const ChatFileGuard& guard, std::string_view path) {
    return guard.block_reason && guard.block_reason(path).has_value();
}

json utc_time(const struct timespec& time) {
    if (auto text = docs::format_utc_timestamp(std::int64_t(time.tv_sec))) return *text;
    return nullptr;
}

// --- list_folder ---

struct ListedEntry {
    std::string raw;   // the name as the folder holds it
    std::string name;  // as text
    std::string lowered;
    std::string_view kind;
};

std::string_view kind_of(unsigned char d_type, int dir_fd, const char* name) {
    if (d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return "file";
        if (S_ISDIR(st.st_mode)) return "folder";
        if (S_ISLNK(st.st_mode)) return "link";
        return "file";
    }
    if (d_type == DT_DIR) return "folder";
    if (d_type == DT_LNK) return "link";
    return "file";
}

ToolResult list_folder(const ChatFileGuard& guard, const json& args) {
    const auto given = text_arg(args, "path");
    if (!given) return fail("Name the folder to list.");
    const fs::path folder = resolve_chat_path(*given, guard.home);
    TRY(check_not_blocked(guard, folder));
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(path_text(folder) + " doesn't exist.");
    if (!S_ISDIR(st.st_mode)) return fail(path_text(folder) + " is not a folder.");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fail(path_text(folder) + " can't be read.");
    std::vector<ListedEntry> listed;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view raw = e->d_name;
        if (raw == "." || raw == "..") continue;
        ListedEntry entry{std::string(raw), text::lossy_utf8(raw), {}, kind_of(e->d_type, ::dirfd(dir), e->d_name)};
        entry.lowered = text::unicode_lower(entry.name);
        listed.push_back(std::move(entry));
    }
    ::closedir(dir);
    // Folders first, then links and files together, each by name ignoring case, names that
    // differ only in case upper case first.
    std::stable_sort(listed.begin(), listed.end(), [](const ListedEntry& a, const ListedEntry& b) {
        const bool a_later = a.kind != "folder", b_later = b.kind != "folder";
        if (a_later != b_later) return b_later;
        if (a.lowered != b.lowered) return a.lowered < b.lowered;
        return a.name < b.name;
    });
    json entries = json::array();
    std::uint64_t more = 0;
    for (const auto& entry : listed) {
        const fs::path path = folder / entry.raw;
        if (blocked(guard, path.native())) continue;
        if (entries.size() == k_listed_entries) {
            ++more;
            continue;
        }
        json row = {{"kind", entry.kind}, {"name", entry.name}, {"modified", nullptr}, {"size", nullptr}};
        struct stat est {};
        if (::lstat(path.c_str(), &est) == 0) {
            row["modified"] = utc_time(est.st_mtim);
            if (entry.kind == "file") row["size"] = std::uint64_t(est.st_size);
        }
        entries.push_back(std::move(row));
    }
    return json{{"entries", std::move(entries)}, {"folder", path_text(folder)}, {"more", more}};
}

// --- find_files ---

struct FileMatch {
    std::string path;
    std::optional<struct timespec> modified;
    std::uint64_t size = 0;
};

// The pieces of a lowered name between its "*"s must occur in the lowered file name in order.
class NameTest {
public:
    explicit NameTest(std::string_view name) {
        std::string lowered;
        lower_into(lowered, name);
        for (auto piece : text::split(lowered, "*"))
            if (!piece.empty()) pieces_.emplace_back(piece);
    }
    bool matches(std::string_view file_name) {
        lower_into(lowered_, file_name);
        std::size_t from = 0;
        for (const auto& piece : pieces_) {
            const auto at = lowered_.find(piece, from);
            if (at == std::string::npos) return false;
            from = at + piece.size();
        }
        return true;
    }

private:
    // Lowered into `out`, whose buffer serves name after name; ASCII names, nearly all of
    // them, skip the Unicode tables and allocate nothing.
    static void lower_into(std::string& out, std::string_view s) {
        out.assign(s);
        bool ascii = true;
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        }
        if (!ascii) out = text::unicode_lower(s);
    }
    std::vector<std::string> pieces_;
    std::string lowered_;
};

bool same_ascii_ci(std::string_view a, std::string_view b) { return text::equals_ci(a, b); }

std::vector<fs::path> starting_folders(const ChatFileServices& services, const ChatFileGuard& guard,
                                       const json& args) {
    if (auto folder = text_arg(args, "folder")) return {resolve_chat_path(*folder, guard.home)};
    if (guard.home.empty()) return {};
    const auto candidates =
        services.everyday_folders ? services.everyday_folders(guard.home) : everyday_user_folders(guard.home);
    std::vector<fs::path> kept, seen;
    for (const auto& folder : candidates) {
        std::error_code ec;
        const fs::path canonical = fs::canonical(folder, ec);
        if (ec || !fs::is_directory(canonical, ec)) continue;
        if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
        seen.push_back(canonical);
        kept.push_back(folder);
    }
    std::erase_if(kept, [&](const fs::path& folder) { return blocked(guard, folder.native()); });
    return kept;
}

json match_json(const FileMatch& match) {
    return {{"modified", match.modified ? utc_time(*match.modified) : json(nullptr)},
            {"path", text::lossy_utf8(match.path)},
            {"size", match.size}};
}

// Each starting folder must be a folder the chat may search.
Result<void> check_search_folders(const ChatFileGuard& guard, const std::vector<fs::path>& starts) {
    for (const auto& folder : starts) {
        TRY(check_not_blocked(guard, folder));
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(path_text(folder) + " is not a folder.");
    }
    return {};
}

// How the walk over the starting folders ended early, if it did.
struct SearchEnd {
    bool cut_short = false;  // the time budget ran out
    bool stopped = false;    // the run was stopped
};

// The files under `starts`, down to the search depth, whose names pass `test`, in walk order,
// until every folder is walked, the run is stopped or `deadline` passes.
SearchEnd collect_matches(const std::vector<fs::path>& starts, NameTest& test, const ToolContext& ctx,
                          const ChatFileGuard& guard, std::chrono::steady_clock::time_point deadline,
                          std::vector<FileMatch>& matches) {
    SearchEnd end;
    // Both are read for every item the walk yields, errors included.
    auto must_end = [&] {
        if (ctx.stopped()) return end.stopped = true;
        if (runtime::clock().mono() >= deadline) return end.cut_short = true;
        return false;
    };
    // Folders never searched; asked on the walk's helper threads too (the guard only reads).
    auto kept_out = [&](const WalkEntry& entry) {
        return entry.depth >= 1 && entry.type == EntryType::dir &&
               (same_ascii_ci(entry.name(), ".git") || same_ascii_ci(entry.name(), "node_modules") ||
                blocked(guard, entry.path));
    };
    for (const auto& folder : starts) {
        walk_tree(
            folder.native(),
            [&](const WalkEntry& entry) {
                if (kept_out(entry)) return WalkStep::skip_dir;
                if (must_end()) return WalkStep::stop;
                if (entry.type == EntryType::dir) return entry.depth >= k_chat_search_depth ? WalkStep::skip_dir : WalkStep::next;
                if (entry.type != EntryType::file || !test.matches(entry.name()) || blocked(guard, entry.path))
                    return WalkStep::next;
                const std::string path(entry.path);
                struct stat st {};
                if (::stat(path.c_str(), &st) == 0)
                    matches.push_back({path, st.st_mtim, std::uint64_t(st.st_size)});
                return WalkStep::next;
            },
            [&] { return must_end() ? WalkStep::stop : WalkStep::next; },
            [&](const WalkEntry& entry) { return entry.depth < k_chat_search_depth && !kept_out(entry); });
        if (end.stopped || end.cut_short) break;
    }
    return end;
}

// Newest first, then those without a time; equal times by path; each path once.
void order_newest_first(std::vector<FileMatch>& matches) {
    std::sort(matches.begin(), matches.end(), [](const FileMatch& a, const FileMatch& b) {
        if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
        if (a.modified) {
            if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
            if (a.modified->tv_nsec != b.modified->tv_nsec) return a.modified->tv_nsec > b.modified->tv_nsec;
        }
        return a.path < b.path;
    });
    matches.erase(std::unique(matches.begin(), matches.end(),
                              [](const FileMatch& a, const FileMatch& b) { return a.path == b.path; }),
                  matches.end());
}

ToolResult find_files(const ChatFileServices& services, const ToolContext& ctx, const ChatFileGuard& guard,
                      const json& args) {
    const auto starts = starting_folders(services, guard, args);
    const auto deadline = runtime::clock().mono() + k_search_budget;
    const auto name = text_arg(args, "name");
    if (!name) return fail("Give a file name, or part of one, to look for.");
    if (starts.empty()) return fail("There is no folder to search in.");
    TRY(check_search_folders(guard, starts));
    NameTest test(*name);
    std::vector<FileMatch> matches;
    const SearchEnd end = collect_matches(starts, test, ctx, guard, deadline, matches);
    if (end.stopped) return fail(std::string(k_stopped));
    order_newest_first(matches);
    const std::size_t more = matches.size() > k_found_matches ? matches.size() - k_found_matches : 0;
    json found = json::array();
    for (std::size_t i = 0; i < matches.size() && i < k_found_matches; ++i) found.push_back(match_json(matches[i]));
    return json{{"cut_short", end.cut_short}, {"matches", std::move(found)}, {"more", more}};
}

// --- read_document ---

ToolResult page_view(const ChatFileServices& services, const fs::path& path, std::uint32_t first_page, bool scanned,
                     const std::optional<std::string>& text) {
    const fs::path folder = services.page_folder.empty() ? docs::pdf_pages_temp_dir() : services.page_folder;
    auto pages = TRY(docs::read_pdf_page_view(path, first_page, services.pdf, folder));
    return docs::page_view_result(path, pages, scanned, text);
}

ToolResult read_document(const ChatFileServices& services, const ChatFileGuard& guard, const json& args) {
    const auto given = text_arg(args, "path");
    if (!given) return fail("Name the file to read.");
    const fs::path path = resolve_chat_path(*given, guard.home);
    TRY(check_not_blocked(guard, path));
    const std::uint64_t offset = json_arg_u64(args, "offset").value_or(0);
    const auto page = json_arg_u64(args, "page");
    if (page && *page >= 1 && *page <= std::numeric_limits<std::uint32_t>::max())
        return page_view(services, path, std::uint32_t(*page), false, std::nullopt);
    const std::string bytes = TRY(docs::load_document_file(path));
    auto read = docs::detect_document_type(bytes, file_extension_lower(path.native()), services.pdf);
    if (!read) {
        if (read.error().message() == docs::k_pdf_no_text) return page_view(services, path, 1, true, std::nullopt);
        return fail(read.error());
    }
    auto text_page = docs::paginate_text(read->text, std::size_t(offset));
    if (read->kind == "pdf" && offset == 0 && docs::looks_scanned_pdf(text_page.text))
        if (auto view = page_view(services, path, 1, true, text_page.text)) return view;
    return json{{"kind", read->kind},
                {"more", text_page.more},
                {"offset", offset},
                {"path", path_text(path)},
                {"text", std::move(text_page.text)}};
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return p != path.end();
}

}  // namespace
}  // namespace brind::tools::chat_files_parts

namespace brind::tools {

namespace fs = std::filesystem;

std::vector<fs::path> everyday_user_folders(const fs::path& home) {
    struct Kind {
        GUserDirectory directory;
        const char* fallback;
    };
    constexpr std::array<Kind, 4> kinds = {{{G_USER_DIRECTORY_DESKTOP, "Desktop"},
                                            {G_USER_DIRECTORY_DOCUMENTS, "Documents"},
                                            {G_USER_DIRECTORY_DOWNLOAD, "Downloads"},
                                            {G_USER_DIRECTORY_PICTURES, "Pictures"}}};
    std::vector<fs::path> folders;
    for (const auto& kind : kinds) {
        // The user's own folder of that kind when it lies inside this home (a kind that is
        // switched off points at the home folder itself, which is not searched whole).
        const char* special = g_get_user_special_dir(kind.directory);
        if (special && chat_files_parts::inside(fs::path(special).lexically_normal(), home.lexically_normal()))
            folders.emplace_back(special);
        else
            folders.push_back(home / kind.fallback);
    }
    return folders;
}

ToolResult tool_chat_files(const ChatFileServices& services, const ToolContext& ctx, std::string_view name,
                           const nlohmann::json& args) {
    if (!ctx.app) return fail("This needs the desktop app.");
    const ChatFileGuard guard = services.guard ? services.guard() : ChatFileGuard{};
    if (name == "list_folder") return chat_files_parts::list_folder(guard, args);
    if (name == "read_document") return chat_files_parts::read_document(services, guard, args);
    return chat_files_parts::find_files(services, ctx, guard, args);
}

}  // namespace brind::tools
