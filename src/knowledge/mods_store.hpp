#pragma once
// The user's own slash commands and chat modes, kept together in "mods.json" in the data
// folder. Commands are sorted by name; modes keep the order they were made in. The reader is
// strict (a key given twice, a missing field or trailing text makes the file unreadable, and
// it then reads as two empty lists); a change to an unreadable file keeps it aside first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/memory_notes.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

struct CustomCommand {
    std::string name;
    std::string description;
    std::string prompt;

    static Result<CustomCommand> from_json(const nlohmann::json& value);
};

struct CustomMode {
    std::string id;
    std::string name;
    std::string description;
    std::string instructions;
    std::string base;  // build, none, ask or plan

    static Result<CustomMode> from_json(const nlohmann::json& value);
};

struct Mods {
    std::vector<CustomCommand> commands;
    std::vector<CustomMode> modes;
};

inline constexpr std::string_view k_no_mods_folder = "the app's data folder is not ready yet";

// Reads the file; never fails.
Mods load_mods(const DataFolder& data);
// Writes the whole file with two-space indentation.
Result<void> save_mods(const DataFolder& data, const Mods& mods);
// The file's text for `mods`.
std::string format_mods(const Mods& mods);
// Reads a file's text; nothing when it is not a valid mods file.
std::optional<Mods> parse_mods(std::string_view text);

nlohmann::ordered_json mods_json(const Mods& mods);
nlohmann::ordered_json command_json(const CustomCommand& command);
nlohmann::ordered_json mode_json(const CustomMode& mode);

Result<CustomMode> mods_save_mode(const DataFolder& data, const CustomMode& mode);
Result<void> mods_delete_mode(const DataFolder& data, std::string_view id);
Result<CustomCommand> mods_save_command(const DataFolder& data, const std::optional<std::string>& previous,
                                        const CustomCommand& command);
Result<void> mods_delete_command(const DataFolder& data, std::string_view name);

}  // namespace brind::knowledge
