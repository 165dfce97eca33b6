#pragma once
// Whether the paths a tool call names stay inside the project. Paths are resolved through
// their deepest existing part, so a link never leads a new file out, and compared as bytes,
// component by component.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace brind::approval {

// The command lines `check_project` would run in a folder; absent: unknown.
using ProjectCheckLister = std::function<std::optional<std::vector<std::string>>(const std::filesystem::path& folder)>;
// Whether a connector tool ("mcp__{id}__{tool}") only reads; absent: false.
using ReadOnlyToolTest = std::function<bool(std::string_view tool)>;

// The string member trimmed of white space; empty when missing or not a string.
std::string_view json_str_arg(const nlohmann::json& args, std::string_view key);
std::string json_str_arg_owned(const nlohmann::json& args, std::string_view key);

bool path_escapes_root(const std::filesystem::path& root, std::string_view path);

enum class PathKind { read, write };
struct OutsidePath {
    std::string path;
    PathKind kind = PathKind::read;
    bool operator==(const OutsidePath&) const = default;
};
std::optional<OutsidePath> outside_path_of_tool(std::string_view tool, const nlohmann::json& args,
                                                const std::filesystem::path& root);

// The first picture path outside both the project and the attachments folder of `data_dir`
// (the program's own pictures, wherever the project is); without a data folder only the
// project counts as inside.
std::optional<std::string> outside_media_path(const nlohmann::json& args, const std::filesystem::path& root,
                                              const std::optional<std::filesystem::path>& data_dir);
std::optional<std::string> outside_source_picture(const nlohmann::json& args, const std::filesystem::path& root,
                                                  const std::optional<std::filesystem::path>& data_dir);
bool is_project_root(const std::filesystem::path& root, std::string_view path);

// Whether a path outside the project (resolved against `root`, links followed) lies in a
// place of keys and secrets as the chat path guard classes them (~/.ssh, ~/.gnupg, ~/.aws,
// .env files, *.pem and *.key, ...).
bool names_keys_and_secrets(const std::filesystem::path& root, std::string_view path);
// The first picture or video path of the call ("paths" items, then "path") that does.
std::optional<std::string> secret_media_path(const nlohmann::json& args, const std::filesystem::path& root);

struct CheckCommands {
    std::vector<std::string> commands;  // empty when the lister is absent or finds none
    bool outside = false;
    std::filesystem::path folder;
    bool unknown = false;  // no lister: the gate must ask
};
CheckCommands check_project_commands(const nlohmann::json& args, const std::filesystem::path& root,
                                     const ProjectCheckLister& lister);

bool connector_tool_is_read_only(std::string_view tool, const ReadOnlyToolTest& test);

// The words of a command that may name paths, normalised for comparison with protected folders.
std::vector<std::string> command_path_candidates(std::span<const std::string> words);

}  // namespace brind::approval
