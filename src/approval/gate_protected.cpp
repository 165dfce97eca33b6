#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "approval/gate_steps.hpp"
#include "approval/path_tests.hpp"
#include "approval/safe_command.hpp"
#include "platform/text.hpp"
#include "state/path_key.hpp"
#include "state/paths.hpp"
#include "state/project_prefs.hpp"

namespace brind::approval::detail {

namespace {

struct ProtectedFolder {
    std::string stored;  // as the user stored it, for the title
    std::string key;     // normalize_path_key
};

std::vector<ProtectedFolder> protected_folders(const std::filesystem::path& root) {
    std::vector<ProtectedFolder> out;
    for (const auto& stored : state::project_prefs_for(root.string()).protected_paths)
        if (!text::trim(stored).empty()) out.push_back({stored, state::normalize_path_key(stored)});
    return out;
}

bool key_inside(std::string_view key, std::string_view folder_key) {
    if (folder_key.empty()) return false;
    if (key == folder_key) return true;
    return key.size() > folder_key.size() && key.starts_with(folder_key) && key[folder_key.size()] == '\\';
}

// The protected folder that `path`, resolved against the root, lies in; a path that cannot
// be resolved is left out.
const ProtectedFolder* hit_of_path(std::string_view path, const std::filesystem::path& root,
                                   const std::vector<ProtectedFolder>& folders) {
    if (text::trim(path).empty()) return nullptr;
    auto resolved = state::resolve_in_workspace(root, path, true);
    if (!resolved) return nullptr;
    const std::string key = state::normalize_path_key(resolved->string());
    for (const auto& folder : folders)
        if (key_inside(key, folder.key)) return &folder;
    return nullptr;
}

std::vector<std::string_view> path_arguments(std::string_view tool, const nlohmann::json& args) {
    if (tool == "write_file" || tool == "edit_file" || tool == "delete_path" || tool == "make_dir")
        return {json_str_arg(args, "path")};
    if (tool == "move_path") return {json_str_arg(args, "from"), json_str_arg(args, "to")};
    if (tool == "copy_path") return {json_str_arg(args, "to")};
    if (tool == "use_skill") return {json_str_arg(args, "save")};
    return {};
}

// The command text named a protected folder, by its key or by its key below the project.
const ProtectedFolder* hit_in_command_text(std::string_view command, const std::filesystem::path& root,
                                           const std::vector<ProtectedFolder>& folders) {
    std::string textual(command);
    for (char& c : textual)
        if (c == '/') c = '\\';
    textual = text::unicode_lower(textual);
    const std::string root_prefix = state::normalize_path_key(root.string()) + "\\";
    for (const auto& folder : folders) {
        if (textual.find(folder.key) != std::string::npos) return &folder;
        if (folder.key.starts_with(root_prefix)) {
            const std::string_view below = std::string_view(folder.key).substr(root_prefix.size());
            if (!below.empty() && textual.find(below) != std::string::npos) return &folder;
        }
    }
    return nullptr;
}

// The words of the command that name paths, each tested as a path argument. The candidates
// come in comparison form ("\" separators), which is turned back into a path on this system.
const ProtectedFolder* hit_in_command_words(std::string_view command, const std::filesystem::path& root,
                                            const std::vector<ProtectedFolder>& folders) {
    const std::vector<std::string> words = split_shell_words(command);
    for (std::string candidate : command_path_candidates(words)) {
        for (char& c : candidate)
            if (c == '\\') c = '/';
        if (const auto* hit = hit_of_path(candidate, root, folders)) return hit;
    }
    return nullptr;
}

}  // namespace

std::optional<ApprovalRequest> protected_folder_request(const GateCall& call) {
    const bool command = call.tool == "run_command";
    std::vector<std::string_view> paths = path_arguments(call.tool, call.args);
    if (!command && paths.empty()) return std::nullopt;
    const std::vector<ProtectedFolder> folders = protected_folders(call.root);
    if (folders.empty()) return std::nullopt;
    if (!command) {
        for (std::string_view path : paths)
            if (const auto* hit = hit_of_path(path, call.root, folders))
                return make_approval_request("protected", "Change a protected folder (" + hit->stored + ")", path);
        return std::nullopt;
    }
    const std::string_view text = json_str_arg(call.args, "command");
    if (text.empty()) return std::nullopt;
    const ProtectedFolder* hit = hit_in_command_text(text, call.root, folders);
    if (!hit) hit = hit_in_command_words(text, call.root, folders);
    if (!hit) return std::nullopt;
    return make_approval_request("protected",
                                 "Run a command that touches a protected folder (" + hit->stored + ")", text);
}

}  // namespace brind::approval::detail
