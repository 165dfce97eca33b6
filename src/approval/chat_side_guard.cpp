#include "approval/chat_side_guard.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/chat_guard.hpp"
#include "approval/link_guard.hpp"
#include "approval/path_tests.hpp"
#include "platform/text.hpp"

namespace brind::approval {

namespace fs = std::filesystem;

namespace {

using tools::refusal;

void add_string(std::vector<std::string>& out, const nlohmann::json& args, std::string_view key) {
    const std::string_view value = json_str_arg(args, key);
    if (!value.empty()) out.emplace_back(value);
}

// The paths a Chat-side call names, each trimmed, in the order they are judged.
std::vector<std::string> named_paths(std::string_view tool, const nlohmann::json& args) {
    std::vector<std::string> out;
    if (tool == "read_document" || tool == "list_folder" || tool == "watch_video") {
        add_string(out, args, "path");
    } else if (tool == "find_files") {
        add_string(out, args, "folder");
    } else if (tool == "view_image") {
        add_string(out, args, "path");
        if (!args.is_object()) return out;
        if (auto paths = args.find("paths"); paths != args.end() && paths->is_array())
            for (const auto& item : *paths)
                if (item.is_string()) {
                    const std::string_view path = text::trim(item.get_ref<const std::string&>());
                    if (!path.empty()) out.emplace_back(path);
                }
    } else if (tool == "generate_image") {
        add_string(out, args, "image");
    }
    return out;
}

// Relative paths and "~/" start at the guard's home folder.
fs::path absolute_from_home(std::string_view path, const fs::path& home) {
    if (path.starts_with("~/") || path.starts_with("~\\")) return home / fs::path(std::string(path.substr(2)));
    return home / fs::path(std::string(path));
}

}  // namespace

std::optional<tools::ToolOutcome> refuse_memory_in_private_chat(bool private_chat, std::string_view tool) {
    if (!private_chat || (tool != "remember" && tool != "forget")) return std::nullopt;
    return refusal("Not saved", "Temporary private chats cannot read or change saved memory.");
}

std::optional<tools::ToolOutcome> chat_side_guard(std::string_view tool, const nlohmann::json& args,
                                                  const ChatSideState& state) {
    if (!state.read_record || !state.paths) return refusal("Not available", "This needs the desktop app.");
    const bool has_read = state.read_record->has_local_material();
    if (tool == "remember" && has_read)
        return refusal("Not saved",
                       "I can't save notes in a chat that has read your files. Start a new chat to save one.");
    if (tool.starts_with("mcp__") && has_read)
        return refusal("Not sent",
                       "I can't use connectors in a chat that has read your files. Start a new chat to use one.");
    for (const auto& path : named_paths(tool, args)) {
        const fs::path full = absolute_from_home(path, state.paths->home);
        if (auto found = classify_chat_path(full.native(), *state.paths))
            return refusal("Blocked for safety", std::string(*found) + " is blocked for safety; don't try another way.");
    }
    if (tool == "read_page" && has_read && !state.read_record->may_open(json_str_arg(args, "url")))
        return refusal("Not opened",
                       "I can't open new addresses in a chat that has read your files. Paste the link, or start a "
                       "new chat.");
    return std::nullopt;
}

}  // namespace brind::approval
