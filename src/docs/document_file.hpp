#pragma once
// A document file brought into memory under the 50 MB cap, with the sentences the model sees.

#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace brind::docs {

inline constexpr std::size_t k_max_document_bytes = 52'428'800;

// The file's bytes; "I couldn't read that file ({os error}).", "That isn't a file." or
// "That file is over 50 MB, too big to read.". Links are followed.
Result<std::string> load_document_file(const std::filesystem::path& path);

}  // namespace brind::docs
