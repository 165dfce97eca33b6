#include "approval/clickable_paths.hpp"

#include "docs/attachments.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "shell/file_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brind::approval {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_file_scheme = "file://";

std::string_view strip_quotes(std::string_view s) {
    s = text::trim(s);
    constexpr std::string_view quotes = "\"'`";
    while (!s.empty() && quotes.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && quotes.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return text::trim(s);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hexadecimal digits become that byte; anything else stays.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// The local path of a file address, or none (another host, no absolute path, a NUL byte).
std::optional<std::string> file_address_path(std::string_view text) {
    std::string_view rest = text.substr(k_file_scheme.size());
    if (text::starts_with_ci(rest, "localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) return std::nullopt;
    auto parsed = url::parse(std::string(k_file_scheme) + std::string(rest));
    if (!parsed) return std::nullopt;
    std::string_view host = parsed->hostname();
    if (!host.empty() && !text::equals_ci(host, "localhost")) return std::nullopt;
    if (!parsed->pathname().starts_with('/')) return std::nullopt;
    std::string path = percent_decoded(parsed->pathname());
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

using text::is_ascii_letter;

// "/C:" and "/C:/..." (a drive written as an address path) lose the leading "/"; a longer
// one has its escapes decoded when that leaves valid UTF-8.
std::string drive_path_form(std::string_view s) {
    if (s.size() < 3 || s[0] != '/' || !is_ascii_letter(s[1]) || s[2] != ':') return std::string(s);
    if (s.size() == 3) return std::string(s.substr(1));
    if (s[3] != '/' && s[3] != '\\') return std::string(s);
    std::string decoded = percent_decoded(s.substr(1));
    return text::is_valid_utf8(decoded) ? decoded : std::string(s.substr(1));
}

// The text, then the text without each trailing ":{digits}" in turn while what is left is
// at least 3 bytes long.
std::vector<std::string> candidates_of(std::string text) {
    std::vector<std::string> out{text};
    for (;;) {
        std::size_t end = text.size();
        std::size_t digits = end;
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
        if (digits == end || digits == 0 || text[digits - 1] != ':') break;
        std::size_t colon = digits - 1;
        if (colon < 3) break;
        text.resize(colon);
        out.push_back(text);
    }
    return out;
}

std::optional<fs::path> home_folder() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(name);
        if (value && *value) return fs::path(value);
    }
    return std::nullopt;
}

std::optional<fs::path> candidate_path(std::string_view c, const fs::path& base) {
    if (c.starts_with("~/") || c.starts_with("~\\")) {
        auto home = home_folder();
        if (!home) return std::nullopt;
        return *home / c.substr(2);
    }
    if (c.starts_with('/')) return fs::path(c);
    while (c.starts_with("./")) c.remove_prefix(2);
    while (c.starts_with(".\\")) c.remove_prefix(2);
    return base / c;
}

bool exists_following_links(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

bool ascii_contains(std::string_view haystack, std::string_view needle) {
    return text::ascii_lower(haystack).find(needle) != std::string::npos;
}

// Whether the leading bytes are those of a PNG, JPEG, GIF, BMP, WebP, icon, AVIF or SVG file.
bool has_picture_signature(std::string_view head) {
    auto at = [&](std::size_t pos, std::string_view sig) { return head.substr(pos, sig.size()) == sig; };
    if (at(0, "\x89PNG\r\n\x1a\n") || at(0, "\xFF\xD8\xFF") || at(0, "GIF87a") || at(0, "GIF89a")) return true;
    if (at(0, "BM") || at(0, std::string_view("\0\0\1\0", 4))) return true;
    if (at(0, "RIFF") && at(8, "WEBP")) return true;
    if (at(4, "ftyp") && (at(8, "avif") || at(8, "avis"))) return true;
    std::string_view svg = head;
    if (svg.starts_with("\xEF\xBB\xBF")) svg.remove_prefix(3);
    svg = text::trim_start(svg);
    return svg.starts_with('<') && ascii_contains(svg, "<svg");
}

// Reads the start of an open regular file for its signature.
std::string leading_bytes(int fd) {
    std::string head;
    head.reserve(4096);
    (void)files::read_to_end(fd, head, 4096);
    return head;
}

}  // namespace

std::optional<fs::path> resolve_link_target(std::string_view clicked, const fs::path& base) {
    std::string_view t = strip_quotes(clicked);
    if (t.empty()) return std::nullopt;
    std::string text;
    if (text::starts_with_ci(t, k_file_scheme)) {
        auto path = file_address_path(t);
        if (!path) return std::nullopt;
        text = std::move(*path);
    } else if (t.find("://") != std::string_view::npos) {
        return std::nullopt;
    } else {
        text = drive_path_form(t);
    }
    for (const std::string& c : candidates_of(std::move(text))) {
        auto path = candidate_path(c, base);
        if (path && exists_following_links(*path)) return path;
    }
    return std::nullopt;
}

std::vector<fs::path> link_base_folders(const std::optional<std::string>& project,
                                        const std::optional<fs::path>& open_project, const fs::path& workspace) {
    std::vector<fs::path> out;
    std::string_view given = project ? text::trim(*project) : std::string_view();
    if (!given.empty())
        out.emplace_back(given);
    else if (open_project)
        out.push_back(*open_project);
    out.push_back(workspace);
    return out;
}

std::optional<fs::path> resolve_against_any(std::string_view text, const std::vector<fs::path>& folders) {
    for (const fs::path& folder : folders) {
        if (auto hit = resolve_link_target(text, folder)) return hit;
    }
    return std::nullopt;
}

Result<void> open_containing_folder(const fs::path& path) {
    std::error_code ec;
    fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
    if (folder.empty()) folder = path;
    process::SpawnOptions options;
    options.argv = {"xdg-open", folder.string()};
    options.out = process::SpawnOptions::Stdio::inherit;
    options.err = process::SpawnOptions::Stdio::inherit;
    auto child = TRY(process::spawn(std::move(options)));
    // The file manager may stay up long after: xdg-open is not waited for, only reaped.
    child->detach();
    return {};
}

Result<fs::path> allow_shown_image(shell::FileScope& scope, std::string_view text, const fs::path& base) {
    auto target = resolve_link_target(text, base);
    if (!target) return fail(std::string(k_not_found_text));
    // The file is judged by what the path finally resolves to, never by a link's own name.
    std::error_code ec;
    fs::path real = fs::canonical(*target, ec);
    if (ec) return fail(std::string(k_not_found_text));
    if (docs::attachment_kind_for_extension(real) != "image") return fail(std::string(k_not_a_picture_text));
    struct stat st{};
    if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(k_not_a_picture_text));
    auto opened = files::open_regular_file(real, {.follow_links = false});
    if (!opened || !has_picture_signature(leading_bytes(opened->fd.get())))
        return fail(std::string(k_not_a_picture_text));
    if (static_cast<std::uint64_t>(opened->info.st_size) > k_max_shown_image_bytes)
        return fail(std::string(k_too_large_text));
    return scope.allow_file(real);
}

}  // namespace brind::approval
