#include "tools/commands/command_guards.hpp"

#include <array>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "tools/files/file_access.hpp"

namespace brind::tools {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

std::vector<std::string_view> split_any(std::string_view s, std::string_view separators, bool unicode_space) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto dc = text::decode_char(s, pos);
        const bool sep = (dc.value < 0x80 && separators.find(static_cast<char>(dc.value)) != std::string_view::npos) ||
                         (unicode_space && text::is_unicode_space(dc.value));
        if (sep) {
            if (pos > start) out.push_back(s.substr(start, pos - start));
            start = pos + dc.len;
        }
        pos += dc.len;
    }
    if (start < s.size()) out.push_back(s.substr(start));
    return out;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// "-depth" followed by a number below 4 keeps a search shallow enough.
bool shallow_depth(const std::vector<std::string_view>& tokens) {
    if (tokens.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] != "-depth") continue;
        std::string_view n = tokens[i + 1];
        if (n.starts_with('+')) n.remove_prefix(1);
        if (n.empty() || n.find_first_not_of("0123456789") != std::string_view::npos) continue;
        n.remove_prefix(std::min(n.find_first_not_of('0'), n.size()));
        if (n.size() <= 1 && (n.empty() || n[0] < '4')) return true;
    }
    return false;
}

bool names_drive(std::string_view token, bool search) {
    if (token.starts_with("-path:")) token.remove_prefix(6);
    if (search && (token == "/" || token == "/*")) return true;
    if (token.size() < 2 || token[1] != ':') return false;
    if (!((token[0] >= 'a' && token[0] <= 'z') || (token[0] >= 'A' && token[0] <= 'Z'))) return false;
    std::string_view rest = token.substr(2);
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (rest.find_first_of("/\\") != std::string_view::npos) return false;
    return rest.find_first_of("*?.") != std::string_view::npos;
}

constexpr std::array<std::string_view, 7> k_recursion_switches = {
    "-r", "/s", "/r", "-recurse", "--recursive", "-recurse:$true", "alldirectories"};

}  // namespace

bool searches_whole_drive(std::string_view command) {
    std::string lowered = text::unicode_lower(text::lossy_utf8(command));
    for (std::string_view form : {"${env:systemdrive}", "$env:systemdrive", "$env:homedrive", "%systemdrive%",
                                  "%homedrive%"}) {
        replace_all(lowered, form, "c:");
    }
    for (std::string_view segment : split_any(lowered, "\n&;|", false)) {
        std::vector<std::string_view> tokens = split_any(segment, " \t\r\v\f\"'(),=", true);
        if (tokens.empty()) continue;
        bool search = false;
        bool listing = false;
        for (std::string_view t : tokens) {
            if (t == "find" || t == "tree") search = true;
            for (std::string_view sw : k_recursion_switches) listing = listing || t == sw;
        }
        if (!search && !listing) continue;
        if (shallow_depth(tokens)) continue;
        for (std::string_view t : tokens) {
            if (names_drive(t, search)) return true;
        }
    }
    return false;
}

std::string_view whole_drive_refusal() {
    return "Not run: this searches a whole drive, which takes many minutes and hits the five-minute cut-off. "
           "To find a program, check PATH first (`command -v java`, `java -version`), then its environment "
           "variable (`$JAVA_HOME`), then the usual install folders one or two levels deep: /usr/lib/jvm, /opt, "
           "~/.local. To find a file, search inside the folder it belongs in.";
}

std::vector<std::pair<std::string, std::string>> motion_kit_files(const BuiltinSkillFiles& files) {
    std::vector<std::pair<std::string, std::string>> kit;
    if (!files) return kit;
    constexpr std::string_view k_assets = "assets/";
    for (const BuiltinSkillFile& f : *files) {
        if (f.skill != "motion-video" || !f.path.starts_with(k_assets)) continue;
        std::string name = f.path.substr(k_assets.size());
        if (name.empty() || name.find('/') != std::string::npos) continue;
        kit.emplace_back(std::move(name), f.text);
    }
    return kit;
}

std::vector<std::string> restore_motion_kit(const ToolContext& ctx, const fs::path& video_folder,
                                            const BuiltinSkillFiles& files) {
    std::vector<std::string> written;
    for (auto& [name, text] : motion_kit_files(files)) {
        const fs::path target = video_folder / name;
        if (auto current = files::read_file(target)) {
            std::string have = *current;
            std::string want = text;
            replace_all(have, "\r\n", "\n");
            replace_all(want, "\r\n", "\n");
            if (have == want) continue;
        }
        // A version the checkpoint could not keep would be lost for good: leave it.
        if (!checkpoint_before(ctx, target)) continue;
        if (!files::write_file_atomically(target, text)) continue;
        checkpoint_written(ctx, target);
        written.push_back(name);
    }
    return written;
}

void add_kit_restored_note(json& result, const std::vector<std::string>& names) {
    if (!result.is_object() || names.empty()) return;
    result["kit_restored"] = json{
        {"files", names},
        {"note",
         "These video/ kit files differed from the app's own and were put back before the command ran. Never "
         "edit the kit's tools; change the scene's FILM block instead."}};
}

std::optional<std::string> find_dev_server_url(std::string_view output) {
    std::string clean;
    clean.reserve(output.size());
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] != '\x1b') {
            clean.push_back(output[i]);
            continue;
        }
        if (i + 1 < output.size() && output[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < output.size() && !(output[j] >= 64 && output[j] <= 126)) ++j;
            i = j;  // the final byte is dropped too (or the text ended)
        }
    }
    for (std::string_view prefix :
         {"http://localhost:", "http://127.0.0.1:", "https://localhost:", "https://127.0.0.1:"}) {
        std::size_t at = clean.find(prefix);
        if (at == std::string::npos) continue;
        std::size_t digits_at = at + prefix.size();
        std::size_t end = digits_at;
        while (end < clean.size() && clean[end] >= '0' && clean[end] <= '9') ++end;
        const std::size_t digits = end - digits_at;
        if (digits < 1 || digits > 5) continue;
        std::size_t path_end = end;
        while (path_end < clean.size()) {
            const unsigned char c = static_cast<unsigned char>(clean[path_end]);
            if (c < 33 || c > 126 || std::string_view("\"'),>]").find(static_cast<char>(c)) != std::string_view::npos) {
                break;
            }
            ++path_end;
        }
        std::string path = clean.substr(end, path_end - end);
        if (!path.starts_with('/')) path = "/";
        return std::string(prefix) + clean.substr(digits_at, digits) + path;
    }
    return std::nullopt;
}

void announce_dev_server_url(const ToolContext& ctx, const json& result) {
    if (!ctx.app || !result.is_object()) return;
    auto it = result.find("output");
    if (it == result.end() || !it->is_string()) return;
    auto url = find_dev_server_url(it->get_ref<const std::string&>());
    if (!url) return;
    ctx.app->emit("dev-server-url", json{{"url", *url}, {"session", ctx.session_id}});
}

}  // namespace brind::tools
