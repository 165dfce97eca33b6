#pragma once
// The two guards of a chat-side turn, which its tool calls consult before they reach out.
//
// The link guard keeps a chat that has read the user's own files from opening addresses the
// user never gave: it holds the web links the user wrote in the conversation and a flag
// that the chat carries local material (attachments, or files it was allowed to read). The
// chat path guard names the places chat tools must keep out of: keys and secrets, browser
// profiles, this program's own data and system folders. Neither refuses anything itself;
// the callers turn its answer into their own refusal.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_message.hpp"

namespace brind::state {
struct Settings;
}

namespace brind::agent {

// --- link guard ---

// The one form in which web addresses are compared: http and https addresses only, nothing
// for any other text.
using UrlCanonicalizer = std::function<std::optional<std::string>(std::string_view)>;

// The web links in a text the user wrote, in the order they start, as written: each "http"
// (in any case) directly followed by "://" or "s://" starts one, which runs to the first
// white space, < > " ' or backquote, or the end. Trailing . , ; : ! ? are dropped, and so is
// a closing ) ] } that the link holds more often than its opening partner. A bare scheme
// ("https://") is no link.
std::vector<std::string> links_in_user_text(std::string_view text);

class LinkGuard {
public:
    // `canonicalize` empty: addresses are compared as written, trimmed, http and https only.
    LinkGuard(std::set<std::string> links, bool local_material, UrlCanonicalizer canonicalize);

    bool has_local_material() const;
    void mark_local_material();
    // Whether a page may be opened at `url`: any page until the chat holds local material,
    // then only the addresses the user gave.
    bool may_open(std::string_view url) const;
    // The addresses the user gave, in their compared form.
    std::set<std::string> links() const;
    // Adds addresses the chat was given by a search, in their compared form; texts that do
    // not canonicalise are skipped.
    void add_links(std::span<const std::string> urls);

private:
    mutable std::mutex mutex_;  // guards links_ and local_material_ together
    std::set<std::string> links_;
    bool local_material_ = false;
    UrlCanonicalizer canonicalize_;
};

// The guard of a chat-side turn: the links of the user's messages in `history` (those that
// are not a compaction summary, "[Auto-compacted]...") and of `prompt`, in their compared
// form; texts that do not canonicalise are left out.
std::shared_ptr<LinkGuard> build_link_guard(std::span<const llm::ChatMessage> history, std::string_view prompt,
                                            bool local_material, const UrlCanonicalizer& canonicalize);

// --- chat path guard ---

inline constexpr std::string_view k_keys_and_secrets = "keys and secrets";
inline constexpr std::string_view k_browser_data = "browser data";
inline constexpr std::string_view k_own_data = "the app's own data";
inline constexpr std::string_view k_system_folders = "system folders";

// Built once per turn, then only read (shared by the turn's parallel tool calls).
struct ChatPathGuard {
    std::filesystem::path home;  // canonical when it resolves; empty when unknown
    // Each place first in canonical form (when it resolves), then as written.
    std::vector<std::filesystem::path> own_data;
    std::vector<std::filesystem::path> allowed;  // places inside the own data that chats may use
    std::vector<std::filesystem::path> system_roots;
};

// The folders a guard is made from; a place that cannot be worked out is absent.
struct ChatPathPlaces {
    std::filesystem::path home;                       // empty when unknown
    std::optional<std::filesystem::path> data_home;   // XDG_DATA_HOME, or home/.local/share
    std::optional<std::filesystem::path> config_home;
    std::optional<std::filesystem::path> cache_home;
    std::string identifier;                           // the application identifier
    std::optional<std::string> executable_name;
    std::filesystem::path workspace;
    std::optional<std::filesystem::path> chat_group_files;  // the threads folder's "chat-group-files"
};

// The places of this user and process: the environment's folders, the settings' workspace
// folder, and the chat-group files folder, which is created when missing.
ChatPathPlaces chat_path_places(const state::Settings& settings);
// The guard over those places (each canonicalised once, here).
ChatPathGuard build_chat_path_guard(const ChatPathPlaces& places);
// Both, for a chat-side turn.
std::shared_ptr<const ChatPathGuard> check_chat_paths(const state::Settings& settings);

// A path text as components: a leading "\\?\" removed, "/" the only separator, a rooted path
// starting with the component "/", "." dropped, ".." folded (kept at the front of a
// relative path), every other component in Unicode lower case.
std::vector<std::string> normalised_components(std::string_view path);

// The class of an already normalised path, or nothing.
std::optional<std::string_view> classify_protected_path(std::span<const std::string> components,
                                                        const ChatPathGuard& guard);

// The class of a path as a user or a model wrote it: "~/" is the guard's home; the text is
// judged as written and, when that finds nothing, once more in its canonical form, so a link
// into a protected place is caught while a path that does not exist yet is judged by its text.
std::optional<std::string_view> classify_chat_path(std::string_view path, const ChatPathGuard& guard);

}  // namespace brind::agent
