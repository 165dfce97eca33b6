#include "state/paths.hpp"

#include "platform/clock.hpp"
#include "platform/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The components of a path, without the empty element of a trailing separator and without
// "." except at the start of a relative path.
std::vector<fs::path> components_of(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty()) continue;
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}

bool is_ordinary_name(const fs::path& c) {
    return !c.empty() && c != "." && c != ".." && !c.has_root_directory() && !c.has_root_name();
}

// "." dropped; ".." takes back the last name, stays at the root of an absolute path, and
// is kept in front of a relative one.
fs::path normalize_lexically(const fs::path& p) {
    std::vector<fs::path> parts;
    bool absolute = false;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        if (c.has_root_directory()) {
            absolute = true;
            continue;
        }
        if (c == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(c);
            continue;
        }
        parts.push_back(c);
    }
    fs::path out = absolute ? fs::path("/") : fs::path();
    for (const auto& c : parts) out /= c;
    return out;
}

// The home folder the data folder lies under: HOME, else the user database's entry (so a
// start without HOME still finds the folder every other start uses), else ".".
std::string data_home_base() {
    if (auto home = env_text("HOME"); home && !home->empty()) return *home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] != '\0' && text::is_valid_utf8(found->pw_dir))
        return found->pw_dir;
    return ".";
}

std::mutex g_data_dir_mutex;
std::optional<fs::path> g_fixed_data_dir;  // guarded by g_data_dir_mutex

bool is_within(const fs::path& inner, const fs::path& root) {
    auto a = components_of(inner);
    auto b = components_of(root);
    if (b.size() > a.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

const std::string& app_identifier() {
    static const std::string id = "com.tessevarn.brindlemarsh";
    return id;
}

fs::path resolve_app_data_dir() {
    fs::path base;
    if (auto xdg = env_text("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute())
        base = *xdg;
    else
        base = fs::path(data_home_base()) / ".local/share";
    return base / app_identifier();
}

fs::path fix_app_data_dir() {
    std::lock_guard lock(g_data_dir_mutex);
    if (!g_fixed_data_dir) g_fixed_data_dir = resolve_app_data_dir();
    return *g_fixed_data_dir;
}

fs::path app_data_dir() {
    {
        std::lock_guard lock(g_data_dir_mutex);
        if (g_fixed_data_dir) return *g_fixed_data_dir;
    }
    return resolve_app_data_dir();
}

void reset_app_data_dir_for_tests() {
    std::lock_guard lock(g_data_dir_mutex);
    g_fixed_data_dir.reset();
}

Result<fs::path> keep_damaged_file_aside(const fs::path& file, std::uint64_t names) {
    const std::uint64_t ms = runtime::clock().wall_ms();
    for (std::uint64_t n = 0; n < names; ++n) {
        fs::path aside = file;
        aside += ".damaged-" + std::to_string(ms + n);
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return fail(os_error("rename " + file.string() + " -> " + aside.string(), errno));
    }
    return fail("every name for the kept copy of " + file.string() + " is taken");
}

fs::path home_folder() {
    if (auto v = env_text("USERPROFILE")) return *v;
    if (auto v = env_text("HOME")) return *v;
    return ".";
}

fs::path workspace_dir(const std::optional<std::string>& workspace_dir_setting) {
    if (workspace_dir_setting) return *workspace_dir_setting;
    return home_folder() / "Documents" / "BRINDLEMARSH";
}

std::string expand_home_prefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\'))
        return text::lossy_utf8((home_folder() / fs::path(text.substr(2))).native());
    return std::string(text);
}

std::optional<fs::path> canonicalize_existing_prefix(const fs::path& path) {
    // A link whose target is missing still decides where a write through it lands, so it is
    // followed rather than taken for a missing name; the hop limit ends a loop of links.
    constexpr int k_link_hops = 40;
    auto parts = components_of(path);
    std::vector<fs::path> missing;  // innermost first
    int hops = 0;
    while (!parts.empty()) {
        fs::path prefix;
        for (const auto& c : parts) prefix /= c;
        std::error_code ec;
        fs::path resolved = fs::canonical(prefix, ec);
        if (!ec) {
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
            return resolved;
        }
        if (!is_ordinary_name(parts.back())) return std::nullopt;
        std::error_code link_ec;
        if (fs::is_symlink(fs::symlink_status(prefix, link_ec))) {
            fs::path target = fs::read_symlink(prefix, link_ec);
            if (link_ec || ++hops > k_link_hops) return std::nullopt;
            fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) next /= *it;
            parts = components_of(next);
            missing.clear();
            continue;
        }
        missing.push_back(parts.back());
        parts.pop_back();
    }
    return std::nullopt;
}

Result<fs::path> resolve_in_workspace(const fs::path& root, std::string_view input, bool unconfined) {
    std::string_view trimmed = text::trim(input);
    if (trimmed.empty()) return fail("path is empty");
    std::string expanded = expand_home_prefix(trimmed);
    fs::path candidate = expanded.starts_with('/') ? fs::path(expanded) : root / expanded;

    fs::path result;
    if (auto resolved = canonicalize_existing_prefix(candidate)) {
        result = std::move(*resolved);
    } else {
        fs::path normal = normalize_lexically(candidate);
        result = canonicalize_existing_prefix(normal).value_or(normal);
    }
    if (unconfined) return result;

    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail("workspace root not readable: " + os_error_text(ec.value()));
    if (!is_within(result, canonical_root)) return fail("path escapes the workspace root");
    return result;
}

std::optional<std::string_view> last_plain_name(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return last;
}

std::string_view without_verbatim_prefix(std::string_view path) {
    constexpr std::string_view k_verbatim_prefix = "\\\\?\\";
    if (path.starts_with(k_verbatim_prefix)) path.remove_prefix(k_verbatim_prefix.size());
    return path;
}

std::string path_display_text(const fs::path& path) {
    return std::string(without_verbatim_prefix(text::lossy_utf8(path.native())));
}

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

// The paths on disk that show as `pieces` below `at`: each piece that holds U+FFFD matched
// against the names of its folder, the others taken as they stand. `whole` gets those that are
// there to the end, `shown` those whose every matched piece is there; each stops at two, as two
// already say the text is ambiguous.
struct ShownMatches {
    std::vector<fs::path> whole, shown;
    bool enough() const { return whole.size() >= 2; }
};

void match_shown(const fs::path& at, std::span<const fs::path> pieces, ShownMatches& out) {
    if (out.enough()) return;
    if (pieces.empty()) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(at, ec))) out.whole.push_back(at);
        if (out.shown.size() < 2) out.shown.push_back(at);
        return;
    }
    const std::string& name = pieces.front().native();
    if (name.find(k_replacement) == std::string::npos) return match_shown(at / pieces.front(), pieces.subspan(1), out);
    std::error_code ec;
    for (fs::directory_iterator it(at.empty() ? fs::path(".") : at, ec), end; !ec && it != end && !out.enough();
         it.increment(ec))
        if (text::lossy_utf8(it->path().filename().native()) == name)
            match_shown(at / it->path().filename(), pieces.subspan(1), out);
}

}  // namespace

ShownPath resolve_shown_path(std::string_view text) {
    const fs::path given{std::string(text)};
    if (text.find(k_replacement) == std::string_view::npos) return {ShownPath::Kind::found, given};
    const fs::path relative = given.relative_path();
    const std::vector<fs::path> pieces(relative.begin(), relative.end());
    ShownMatches matches;
    match_shown(given.root_path(), pieces, matches);
    // A path that is there whole beats one whose last pieces are not (yet) there.
    const std::vector<fs::path>& found = matches.whole.empty() ? matches.shown : matches.whole;
    if (found.empty()) return {ShownPath::Kind::missing, {}};
    if (found.size() > 1) return {ShownPath::Kind::ambiguous, {}};
    return {ShownPath::Kind::found, found.front()};
}

bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last piece of a folder that ends with "/"
        if (p == path.end() || *p != *f) return false;
    }
    return p != path.end();
}

}  // namespace brind::state
