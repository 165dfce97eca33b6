#include "approval/chat_guard.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/settings.hpp"
#include "threads/thread_keys.hpp"
#include "ui/app_config.hpp"

namespace brind::approval {

namespace fs = std::filesystem;

namespace {

using Components = std::vector<std::string>;


const std::vector<Components>& secret_folders() {
    static const std::vector<Components> rows = {
        {".ssh"}, {".gnupg"}, {"appdata", "roaming", "gnupg"}, {".aws"}, {".azure"}, {".kube"}, {".docker"},
        {".config", "gh"},
    };
    return rows;
}

const std::vector<Components>& browser_folders() {
    static const std::vector<Components> rows = {
        {"user data"},
        {"opera software"},
        {"firefox", "profiles"},
        {".mozilla", "firefox"},
        {".config", "google-chrome"},
        {".config", "chromium"},
        {".config", "microsoft-edge"},
        {".config", "bravesoftware"},
        {".config", "vivaldi"},
        {".config", "opera"},
        {"library", "application support", "google", "chrome"},
        {"library", "application support", "microsoft edge"},
        {"library", "application support", "bravesoftware"},
        {"library", "application support", "vivaldi"},
        {"library", "application support", "com.operasoftware.opera"},
        {"library", "safari"},
    };
    return rows;
}

constexpr std::array<std::string_view, 6> k_secret_names = {".env",    ".netrc",  "_netrc",
                                                            ".npmrc",  ".pypirc", ".git-credentials"};
constexpr std::array<std::string_view, 5> k_secret_extensions = {"kdbx", "pem", "key", "p12", "pfx"};
constexpr std::array<std::string_view, 5> k_browser_names = {"cookies", "web data", "login data", "key4.db",
                                                             "logins.json"};
constexpr std::array<std::string_view, 4> k_system_roots = {"/etc", "/proc", "/sys", "/var"};

bool holds_run(std::span<const std::string> path, const Components& row) {
    if (path.size() < row.size()) return false;
    for (std::size_t i = 0; i + row.size() <= path.size(); ++i)
        if (std::equal(row.begin(), row.end(), path.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}

bool any_run(std::span<const std::string> path, const std::vector<Components>& rows) {
    return std::any_of(rows.begin(), rows.end(), [&](const Components& row) { return holds_run(path, row); });
}

bool starts_with(std::span<const std::string> path, std::span<const std::string> folder) {
    return path.size() >= folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

bool secret_name(std::string_view name) {
    if (text::is_one_of(name, k_secret_names) || name.starts_with(".env.") || name.starts_with("id_")) return true;
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && text::is_one_of(name.substr(dot + 1), k_secret_extensions);
}

bool own_data(std::span<const std::string> path, const ChatGuard& guard) {
    for (const auto& folder : guard.own_data) {
        const Components own = normalised_components(folder.string());
        if (own.empty() || !starts_with(path, own)) continue;
        const bool allowed = std::any_of(guard.allowed.begin(), guard.allowed.end(), [&](const fs::path& a) {
            const Components inside = normalised_components(a.string());
            return inside.size() > own.size() && starts_with(inside, own) && starts_with(path, inside);
        });
        if (!allowed) return true;
    }
    return false;
}

bool under_system_root(std::span<const std::string> path, const ChatGuard& guard) {
    const bool under = std::any_of(guard.system_roots.begin(), guard.system_roots.end(), [&](const fs::path& root) {
        const Components r = normalised_components(root.string());
        return !r.empty() && starts_with(path, r);
    });
    if (!under) return false;
    const Components home = normalised_components(guard.home.string());
    return home.empty() || !starts_with(path, home);
}

// The credential stores of another platform's profile, kept out wherever they turn up.
bool credential_store(std::span<const std::string> path) {
    auto first = std::find_if(path.begin(), path.end(),
                              [](const std::string& c) { return c == "appdata" || c == "programdata"; });
    if (first == path.end()) return false;
    for (auto it = first + 1; it != path.end() && it + 1 != path.end(); ++it)
        if (*it == "microsoft" && (it[1] == "crypto" || it[1] == "protect" || it[1] == "credentials")) return true;
    return false;
}

bool keychains(std::span<const std::string> path) {
    for (std::size_t i = 0; i + 1 < path.size(); ++i)
        if (path[i] == "library" && path[i + 1] == "keychains") return true;
    return false;
}

std::optional<fs::path> resolved_form(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Every entry first in canonical form (when it resolves), then as written.
std::vector<fs::path> both_forms(const std::vector<fs::path>& entries) {
    std::vector<fs::path> out;
    for (const auto& e : entries) {
        if (auto c = resolved_form(e)) out.push_back(std::move(*c));
        out.push_back(e);
    }
    return out;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path user_home() {
    if (auto home = env_text("HOME")) return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return found->pw_dir;
    return {};
}

// An XDG base folder: the variable when it is set and absolute, else `fallback` under home.
std::optional<fs::path> xdg_folder(const char* variable, const fs::path& home, std::string_view fallback) {
    if (auto v = env_text(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
    if (home.empty()) return std::nullopt;
    return home / fallback;
}

std::optional<std::string> executable_name() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.filename().empty()) return std::nullopt;
    return exe.filename().string();
}

}  // namespace

std::vector<std::string> normalised_components(std::string_view path) {
    std::string text = text::lossy_utf8(path);
    std::string_view rest = state::without_verbatim_prefix(text);
    Components out;
    const bool rooted = rest.starts_with('/');
    if (rooted) out.emplace_back("/");
    for (std::string_view part : text::split(rest, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty() && out.back() != "/" && out.back() != "..")
                out.pop_back();
            else if (!rooted)
                out.emplace_back("..");
            continue;
        }
        out.push_back(text::unicode_lower(part));
    }
    return out;
}

std::optional<std::string_view> classify_protected_path(std::span<const std::string> path,
                                                        const ChatGuard& guard) {
    const std::string_view last = path.empty() ? std::string_view() : std::string_view(path.back());
    if (any_run(path, secret_folders())) return k_keys_and_secrets;
    if (!last.empty() && secret_name(last)) return k_keys_and_secrets;
    if (any_run(path, browser_folders())) return k_browser_data;
    if (text::is_one_of(last, k_browser_names)) return k_browser_data;
    if (own_data(path, guard)) return k_own_data;
    if (under_system_root(path, guard)) return k_system_folders;
    if (credential_store(path) || keychains(path)) return k_system_folders;
    return std::nullopt;
}

std::optional<std::string_view> classify_chat_path(std::string_view path, const ChatGuard& guard) {
    fs::path written;
    if (path.starts_with("~/") || path.starts_with("~\\"))
        written = guard.home / fs::path(std::string(path.substr(2)));
    else
        written = fs::path(std::string(path));
    if (auto found = classify_protected_path(normalised_components(written.string()), guard)) return found;
    if (written.empty()) return std::nullopt;
    // The deepest existing part decides, so a name not yet made under a link into a
    // protected place is caught as well as the link itself.
    auto resolved = state::canonicalize_existing_prefix(written);
    if (!resolved) return std::nullopt;
    return classify_protected_path(normalised_components(resolved->string()), guard);
}

ChatGuardPlaces chat_guard_places(const state::Settings& settings, const std::optional<fs::path>& data_dir) {
    ChatGuardPlaces p;
    p.home = user_home();
    p.data_home = xdg_folder("XDG_DATA_HOME", p.home, ".local/share");
    p.config_home = xdg_folder("XDG_CONFIG_HOME", p.home, ".config");
    p.cache_home = xdg_folder("XDG_CACHE_HOME", p.home, ".cache");
    p.identifier = ui::app_identifier();
    p.executable_name = executable_name();
    p.workspace = state::workspace_dir(settings.workspace_dir);
    if (data_dir) {
        if (auto threads = threads::threads_dir(*data_dir)) {
            std::error_code ec;
            fs::create_directories(*threads / "chat-group-files", ec);
            if (!ec) p.chat_group_files = *threads / "chat-group-files";
        }
    }
    return p;
}

ChatGuard build_chat_guard(const ChatGuardPlaces& places) {
    std::vector<fs::path> own;
    if (places.data_home) {
        own.push_back(*places.data_home / places.identifier);
        own.push_back(*places.data_home / places.identifier);  // the local data folder is the same place here
    }
    if (places.config_home) own.push_back(*places.config_home / places.identifier);
    if (places.cache_home) own.push_back(*places.cache_home / places.identifier);
    if (places.executable_name) {
        if (places.data_home) own.push_back(*places.data_home / *places.executable_name);
        if (places.cache_home) own.push_back(*places.cache_home / *places.executable_name);
    }
    // A development build and a release build keep their data side by side; each guards both.
    const std::string_view id = places.identifier;
    const std::string sibling = id.ends_with(".dev") ? std::string(id.substr(0, id.size() - 4)) : std::string(id) + ".dev";
    const std::size_t candidates = own.size();
    for (std::size_t i = 0; i < candidates; ++i)
        if (own[i].filename() == places.identifier) own.push_back(own[i].parent_path() / sibling);

    std::vector<fs::path> allowed;
    if (places.data_home) allowed.push_back(*places.data_home / places.identifier / "attachments");
    allowed.push_back(places.workspace);
    if (places.chat_group_files) allowed.push_back(*places.chat_group_files);

    std::vector<fs::path> roots(k_system_roots.begin(), k_system_roots.end());

    ChatGuard guard;
    guard.home = places.home.empty() ? places.home : resolved_form(places.home).value_or(places.home);
    guard.own_data = both_forms(own);
    guard.allowed = both_forms(allowed);
    guard.system_roots = both_forms(roots);
    return guard;
}

ChatGuard build_chat_guard(const state::Settings& settings, const std::optional<fs::path>& data_dir) {
    return build_chat_guard(chat_guard_places(settings, data_dir));
}

}  // namespace brind::approval
