#include "agent/prompt/roblox_context.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "agent/prompt/context_texts.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 6> k_project_file_names = {
    "default.project.json", "rokit.toml", "wally.toml", "foreman.toml", "aftman.toml", "sourcemap.json"};
constexpr std::array<std::string_view, 5> k_project_file_endings = {".project.json", ".rbxl", ".rbxlx", ".rbxm",
                                                                    ".rbxmx"};

constexpr std::array<std::string_view, 18> k_roblox_words = {
    "roblox",          "luau",          "rojo",           "robux",           "rbxl",
    "rbxlx",           "rbxm",          "rbxmx",          "obby",            "obbies",
    "serverscriptservice", "replicatedstorage", "startergui", "starterplayer", "starterpack",
    "datastoreservice", "remoteevent",  "remotefunction"};

constexpr std::array<std::string_view, 6> k_roblox_tools = {"rojo", "wally", "stylua", "selene", "luau-lsp", "lune"};

bool is_roblox_project_file_name(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    if (std::ranges::find(k_project_file_names, lower) != k_project_file_names.end()) return true;
    return std::ranges::any_of(k_project_file_endings, [&](std::string_view end) { return lower.ends_with(end); });
}

bool is_roblox_word(std::string_view word) {
    return std::ranges::any_of(k_roblox_words, [&](std::string_view w) { return text::equals_ci(word, w); });
}

using files::is_executable_file;

RobloxTools search_path() {
    RobloxTools out;
    std::vector<fs::path> dirs;
    if (const char* path = std::getenv("PATH"))
        for (std::string_view dir : text::split(path, ":"))
            // An empty entry would mean the current folder, which is no place to find tools.
            if (!dir.empty()) dirs.emplace_back(dir);
    for (std::string_view tool : k_roblox_tools) {
        const bool found = std::ranges::any_of(dirs, [&](const fs::path& dir) { return is_executable_file(dir / tool); });
        (found ? out.present : out.missing).push_back(tool);
    }
    return out;
}

struct KeptSearch {
    std::mutex mutex;
    std::optional<std::pair<std::chrono::steady_clock::time_point, RobloxTools>> answer;
};

KeptSearch& kept_search() {
    static auto* kept = new KeptSearch;  // immortal: turns may still run at exit
    return *kept;
}

std::string joined(const std::vector<std::string_view>& items) {
    std::string out;
    for (auto item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

bool has_roblox_project_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (const fs::directory_entry& entry : it) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec)) continue;
        if (is_roblox_project_file_name(entry.path().filename().string())) return true;
    }
    return false;
}

bool mentions_roblox(std::string_view s) {
    std::size_t pos = 0;
    std::size_t word_start = 0;
    bool in_word = false;
    while (pos <= s.size()) {
        bool word_char = false;
        std::size_t len = 1;
        if (pos < s.size()) {
            const text::DecodedChar c = text::decode_char(s, pos);
            len = c.len;
            word_char = c.valid && g_unichar_isalnum(static_cast<gunichar>(c.value));
        }
        if (word_char && !in_word) {
            word_start = pos;
            in_word = true;
        } else if (!word_char && in_word) {
            if (is_roblox_word(s.substr(word_start, pos - word_start))) return true;
            in_word = false;
        }
        pos += len;
    }
    return false;
}

RobloxTools roblox_tools_on_path() {
    KeptSearch& kept = kept_search();
    const auto now = runtime::clock().mono();
    std::lock_guard lock(kept.mutex);
    // A reading before the kept one means another clock: search again.
    if (kept.answer && now >= kept.answer->first && now - kept.answer->first < k_roblox_tool_search_life)
        return kept.answer->second;
    kept.answer.emplace(now, search_path());
    return kept.answer->second;
}

void reset_roblox_tool_search_for_tests() {
    KeptSearch& kept = kept_search();
    std::lock_guard lock(kept.mutex);
    kept.answer.reset();
}

std::string roblox_tool_line(const RobloxTools& tools) {
    if (tools.missing.empty()) return roblox_tools_all(joined(tools.present));
    if (tools.present.empty()) return roblox_tools_none(joined(tools.missing));
    return roblox_tools_some(joined(tools.present), joined(tools.missing));
}

}  // namespace brind::agent
