#pragma once
// The document commands of the page. The docs module sits below the dispatcher, so its
// handlers are attached from here under the module's own name; they save an answer's
// Markdown as an Excel, PowerPoint or Word file where the user chooses; the commands that move
// files into and out of a chat stand beside them.

#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brind::shell {
class App;
}

namespace brind::commands {

class Dispatcher;

// Markdown to the bytes of a file, or the writer's error.
using MarkdownWriter = Result<std::string> (*)(std::string_view markdown);

// The save job: converts first (a failure ends it before any dialog shows), then asks where
// to save and writes there. The path, or nothing when the user cancelled. Blocks.
Result<std::optional<std::string>> run_markdown_export_job(shell::App* app, std::string_view markdown,
                                                           std::string_view suggested_name, std::string_view title,
                                                           MarkdownWriter writer);

// Attaches save_xlsx_as, save_pptx_as and save_word_as, the attachment commands
// (attachment_commands.hpp) and the save and clipboard-copy commands (save_as_commands.hpp).
void register_docs_commands(Dispatcher& dispatcher);

}  // namespace brind::commands
