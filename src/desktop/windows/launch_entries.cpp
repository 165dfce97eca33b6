#include "desktop/windows/launch_entries.hpp"

#include "platform/files.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace brind::desktop {
namespace {

// The escapes every string value of a desktop entry may hold.
std::string unescape_entry_string(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            const char* mapped = next == 's' ? " " : next == 'n' ? "\n" : next == 't' ? "\t" : next == 'r' ? "\r"
                                 : next == '\\'                                          ? "\\"
                                                                                         : nullptr;
            if (mapped) {
                out += mapped;
                ++i;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

bool exec_field_code(char c) { return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos; }

std::optional<std::string> launch_env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::optional<MenuEntry> read_menu_entry(const std::filesystem::path& file) {
    const auto body = files::read_file(file);
    if (!body || !text::is_valid_utf8(*body)) return std::nullopt;
    MenuEntry entry;
    entry.file = file;
    entry.stem = text::ascii_lower(file.stem().string());
    bool in_entry_group = false;
    for (std::string_view raw : text::split(*body, "\n")) {
        const std::string_view line = text::trim(raw);
        if (line.starts_with("[")) {
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group) continue;
        if (line == "Hidden=true" || line == "NoDisplay=true") return std::nullopt;
        if (line.starts_with("Type=") && line != "Type=Application") return std::nullopt;
        if (line.starts_with("Name=")) entry.name = text::ascii_lower(line.substr(5));
        else if (line.starts_with("Exec=")) entry.exec = std::string(line.substr(5));
    }
    return entry;
}

int menu_entry_score(const MenuEntry& entry, std::string_view target) {
    if (target.empty()) return 0;
    if (entry.stem == target || entry.name == target) return 3;
    if (entry.stem.ends_with("-" + std::string(target))) return 2;
    std::string_view rest = entry.name;
    while (!rest.empty()) {
        const std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
        if (rest.substr(0, end) == target) return 2;
        rest.remove_prefix(end);
    }
    if (entry.stem.find(target) != std::string::npos || entry.name.find(target) != std::string::npos) return 1;
    return 0;
}

std::vector<std::filesystem::path> menu_data_folders() {
    std::vector<std::filesystem::path> folders;
    if (auto home_data = launch_env_text("XDG_DATA_HOME")) folders.emplace_back(*home_data);
    else if (auto home = launch_env_text("HOME")) folders.emplace_back(std::filesystem::path(*home) / ".local/share");
    const std::string dirs = launch_env_text("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
    for (std::string_view piece : text::split(dirs, ":"))
        if (!piece.empty()) folders.emplace_back(std::string(piece));
    folders.emplace_back("/var/lib/flatpak/exports/share");
    return folders;
}

std::optional<MenuEntry> find_menu_entry(std::string_view target) {
    const std::string wanted = text::ascii_lower(target);
    std::optional<MenuEntry> best;
    int best_score = 0;
    for (const auto& folder : menu_data_folders()) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (std::filesystem::directory_iterator it(folder / "applications", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->path().extension() == ".desktop") files.push_back(it->path());
        // Directory order is the file system's; a name order keeps the first-found rule stable.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            auto entry = read_menu_entry(file);
            if (!entry) continue;
            const int score = menu_entry_score(*entry, wanted);
            if (score > best_score) {
                best_score = score;
                best = std::move(entry);
            }
        }
    }
    return best;
}

Result<std::vector<std::string>> parse_exec_line(std::string_view exec) {
    const std::string line = unescape_entry_string(exec);
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false, quoted = false, in_quotes = false, has_text = false;
    const auto end_arg = [&] {
        // An argument that held nothing but field codes goes away with them.
        if (in_arg && (has_text || quoted)) args.push_back(current);
        current.clear();
        in_arg = quoted = has_text = false;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!in_quotes && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            end_arg();
            continue;
        }
        in_arg = true;
        if (c == '"') {
            in_quotes = !in_quotes;
            quoted = true;
        } else if (c == '\\' && i + 1 < line.size() &&
                   (!in_quotes || std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos)) {
            current += line[++i];
            has_text = true;
        } else if (c == '%' && i + 1 < line.size()) {
            const char code = line[++i];
            if (code == '%') {
                current += '%';
                has_text = true;
            } else if (!exec_field_code(code)) {
                // Not a code the rules know: kept as written.
                current += '%';
                current += code;
                has_text = true;
            }
        } else {
            current += c;
            has_text = true;
        }
    }
    if (in_quotes) return fail(std::string("the menu entry's command line has an unclosed quote"));
    end_arg();
    if (args.empty() || args.front().empty()) return fail(std::string("the menu entry's command line names no program"));
    return args;
}

bool is_launch_address(std::string_view target) {
    return target.find("://") != std::string_view::npos || text::ascii_lower(target.substr(0, 7)) == "mailto:";
}

Result<void> check_launch_address(std::string_view target) {
    if (target.find("://") == std::string_view::npos && text::ascii_lower(target.substr(0, 7)) == "mailto:") return {};
    const std::size_t at = target.find("://");
    const std::string scheme = text::ascii_lower(target.substr(0, at == std::string_view::npos ? 0 : at));
    if (text::is_one_of(scheme, {"http", "https", "mailto", "file"})) return {};
    return fail(std::string(k_launch_schemes_text));
}

std::string launch_target_stem(std::string_view target) {
    const std::filesystem::path path{std::string(target)};
    const std::filesystem::path last = path.filename();
    const std::string name = last.string();
    if (name.empty() || name == "." || name == "..") return std::string(target);
    return last.stem().string();
}

bool window_is_launch_target(const UserWindow& window, std::string_view stem) {
    const std::string wanted = text::ascii_lower(stem);
    if (wanted.empty()) return false;
    const std::string app = text::ascii_lower(window.app_name);
    return app.starts_with(wanted) || text::ascii_lower(window.title) == wanted;
}

}  // namespace brind::desktop
