#include "agent/step/tool_paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::agent {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// `rest` joined onto `base` with one "/" between them; an absolute `rest` replaces base.
fs::path join_onto(const fs::path& base, std::string_view rest) {
    if (rest.starts_with('/')) return fs::path(rest);
    std::string joined = base.native();
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += rest;
    return fs::path(std::move(joined));
}

}  // namespace

fs::path expand_tilde_path(std::string_view path, const fs::path& base) {
    std::string_view text = text::trim(path);
    if (text.size() >= 2 && text[0] == '~' && is_separator(text[1])) {
        text.remove_prefix(1);
        while (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
        return join_onto(state::home_folder(), text);
    }
    return join_onto(base, text);
}

void resolve_path_argument(const fs::path& base, nlohmann::json& value) {
    if (!value.is_string()) return;
    const std::string& text = value.get_ref<const std::string&>();
    if (text::trim(text).empty()) return;
    value = text::lossy_utf8(expand_tilde_path(text, base).native());
}

std::string tool_path_key(std::string_view path, const std::optional<fs::path>& project) {
    std::string text(text::trim(path));
    for (char& c : text)
        if (c == '\\') c = '/';
    fs::path full = project ? expand_tilde_path(text, *project)
                            : (text.starts_with("~/") ? expand_tilde_path(text, {}) : fs::path(text));
    std::string key = full.lexically_normal().native();
    while (key.size() > 1 && key.ends_with('/')) key.pop_back();
    if (key == ".") key.clear();
    return key;
}

std::string claim_display_path(std::string_view key, const std::optional<fs::path>& project) {
    if (!project || !key.starts_with('/')) return std::string(key);
    const fs::path relative = fs::path(key).lexically_relative(project->lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return std::string(key);
    return text::lossy_utf8(relative.native());
}

std::optional<std::string> claim_file_for_owner(FileClaims& claims, std::string_view path, const std::string& owner) {
    std::string key = tool_path_key(path, claims.project);
    std::lock_guard lock(claims.mutex);
    auto [it, inserted] = claims.owners.try_emplace(std::move(key), owner);
    if (inserted || it->second == owner) return std::nullopt;
    return it->second;
}

void clear_file_claims(FileClaims& claims) {
    std::lock_guard lock(claims.mutex);
    claims.owners.clear();
}

Result<void> create_private_folders(const fs::path& path) {
    fs::path so_far;
    for (const auto& part : path) {
        so_far /= part;
        std::error_code ec;
        if (fs::is_directory(so_far, ec)) continue;
        if (::mkdir(so_far.c_str(), 0700) == 0) continue;
        // Something else of that name (a file, say) is no folder to work in; a folder made
        // meanwhile by someone else is.
        const int error = errno != EEXIST ? errno : fs::is_directory(so_far, ec) ? 0 : ENOTDIR;
        if (error != 0)
            return fail(os_error("could not create the working folder " + state::path_display_text(path), error));
    }
    return {};
}

}  // namespace brind::agent
