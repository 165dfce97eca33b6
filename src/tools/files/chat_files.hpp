#pragma once
// The three tools that let a chat look at the user's own files: list_folder (one folder),
// find_files (the everyday folders, or one named folder, searched by file name) and
// read_document (a PDF, Word, Excel, PowerPoint or text file as text, page by page, or PDF pages
// as pictures). Paths are taken from the user's home folder, never from a project, and every
// path passes the chat guard before it is touched.

#include "docs/pdf_reader.hpp"
#include "tools/call/tool_handlers.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::tools {

inline constexpr std::size_t k_listed_entries = 200;
inline constexpr std::size_t k_found_matches = 50;
inline constexpr std::size_t k_chat_search_depth = 6;
inline constexpr std::chrono::seconds k_search_budget{5};

// What the chat guard says of paths: the home folder that "~" and relative paths start from,
// and the class of a protected place ("keys and secrets"...) a path lies in, or nothing.
struct ChatFileGuard {
    std::filesystem::path home;
    std::function<std::optional<std::string>(std::string_view path)> block_reason;
};

struct ChatFileServices {
    // Built for each call (the places it guards can change between calls).
    std::function<ChatFileGuard()> guard;
    docs::PdfChildRunner pdf;
    // Where page views are rendered; empty: the PDF page folder.
    std::filesystem::path page_folder;
    // The everyday folders searched when no folder is named, in order; empty: the user's
    // desktop, documents, download and pictures folders (XDG), else Desktop, Documents,
    // Downloads and Pictures in the home folder.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& home)> everyday_folders;
};

// list_folder, read_document, and for any other name find_files.
ToolResult tool_chat_files(const ChatFileServices& services, const ToolContext& ctx, std::string_view name,
                           const nlohmann::json& args);

// The everyday folders of the user whose home is `home`.
std::vector<std::filesystem::path> everyday_user_folders(const std::filesystem::path& home);

}  // namespace brind::tools
