#pragma once
// The places chat tools must keep out of: keys and secrets, browser profiles, this program's
// own data and system folders. A path is judged by its text first and, when that finds
// nothing, once more through its real location, so a link into a protected place is caught
// while a path that does not exist yet is still judged. The guard refuses nothing itself:
// its callers turn the class text into their own refusal.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brind::state {
struct Settings;
}

namespace brind::approval {

inline constexpr std::string_view k_keys_and_secrets = "keys and secrets";
inline constexpr std::string_view k_browser_data = "browser data";
inline constexpr std::string_view k_own_data = "the app's own data";
inline constexpr std::string_view k_system_folders = "system folders";

// Built once per command or turn, then only read (shared by a turn's parallel tool calls).
struct ChatGuard {
    std::filesystem::path home;  // canonical when it resolves; empty when unknown
    // Each place first in canonical form (when it resolves), then as written.
    std::vector<std::filesystem::path> own_data;
    std::vector<std::filesystem::path> allowed;  // places inside the own data that chats may use
    std::vector<std::filesystem::path> system_roots;
};

// The folders a guard is made from; a place that cannot be worked out is absent.
struct ChatGuardPlaces {
    std::filesystem::path home;                      // empty when unknown
    std::optional<std::filesystem::path> data_home;  // XDG_DATA_HOME when absolute, or home/.local/share
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> cache_home;
    std::string identifier;  // the application identifier
    std::optional<std::string> executable_name;
    std::filesystem::path workspace;
    std::optional<std::filesystem::path> chat_group_files;  // the threads folder's "chat-group-files"
};

// The places of this user and process: HOME (else the account database) and the XDG
// folders, the application identifier, the running executable's file name, the settings'
// workspace folder, and the chat-group files folder of the data folder `data_dir`, which is
// created when missing (none without a data folder).
ChatGuardPlaces chat_guard_places(const state::Settings& settings, const std::optional<std::filesystem::path>& data_dir);
// The guard over those places (each canonicalised once, here).
ChatGuard build_chat_guard(const ChatGuardPlaces& places);
// Both, for this process. Never fails.
ChatGuard build_chat_guard(const state::Settings& settings, const std::optional<std::filesystem::path>& data_dir);

// A path text as components: a leading "\\?\" removed, "/" the only separator, a rooted path
// starting with the component "/", "." dropped, ".." folded (kept at the front of a
// relative path), every other component in Unicode lower case.
std::vector<std::string> normalised_components(std::string_view path);

// The class of an already normalised path, or nothing.
std::optional<std::string_view> classify_protected_path(std::span<const std::string> components,
                                                        const ChatGuard& guard);

// The class of a path as a user or a model wrote it: "~/" is the guard's home; the text is
// judged as written and, when that finds nothing, once more through its deepest existing
// part resolved.
std::optional<std::string_view> classify_chat_path(std::string_view path, const ChatGuard& guard);

}  // namespace brind::approval
