#pragma once
// Memory in the system prompt, and the editor's reads and writes of a memory file. The
// editor's save keeps notes that the agent added to the file after the editor loaded it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "knowledge/memory_notes.hpp"
#include "platform/result.hpp"

namespace brind::knowledge {

inline constexpr std::size_t k_instructions_chars = 8000;

// Trimmed; past `limit` characters cut there with "\n[...cut at {limit} characters]".
std::string cap_prompt_text(std::string_view text, std::size_t limit);

// The project's instruction file for coding agents: its name and capped text.
std::optional<std::pair<std::string, std::string>> find_project_instructions(const std::filesystem::path& project);

// The personal notes, and with a project its notes and instruction file; "" when none.
std::string build_memory_prompt(const DataFolder& data, const ProjectFolder& project);

// {"text", "file", "limit", "instructionsFile"} for the editor.
Result<nlohmann::ordered_json> get_memory(std::string_view scope, const std::optional<std::string>& path,
                                          const DataFolder& data);

// Stores the edited text; the number of notes kept that the file gained since `base`.
Result<std::size_t> set_memory(std::string_view scope, const std::optional<std::string>& path, std::string_view text,
                               const std::optional<std::string>& base, const DataFolder& data);

}  // namespace brind::knowledge
