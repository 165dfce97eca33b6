#include "commands/docs_commands.hpp"

#include "commands/attachment_commands.hpp"
#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "commands/pickers.hpp"
#include "commands/save_as_commands.hpp"
#include "docs/slide_deck_writer.hpp"
#include "docs/spreadsheet_writer.hpp"
#include "docs/word_writer.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {
namespace {

using Value = nlohmann::ordered_json;

struct SaveMarkdownArgs {
    std::string markdown;
    std::string suggested_name;
    static constexpr auto fields = std::tuple{field("markdown", &SaveMarkdownArgs::markdown),
                                              field("suggestedName", &SaveMarkdownArgs::suggested_name)};
};

// The one body of the three commands: the job owns its copies of the text and the name.
Result<Value> save_markdown_export_as(const CommandContext& ctx, const SaveMarkdownArgs& args, std::string_view title,
                                      MarkdownWriter writer) {
    return settle_from_blocking_job(
        ctx, [app = ctx.services().app, markdown = args.markdown, name = args.suggested_name,
              title = std::string(title), writer]() -> Result<Value> {
            auto path = run_markdown_export_job(app, markdown, name, title, writer);
            // The page shows the context line alone ("save {path}"), not the system's reason.
            if (!path) return fail(path.error().message());
            return *path ? Value(state::path_display_text(**path)) : Value(nullptr);
        });
}

}  // namespace

Result<std::optional<std::string>> run_markdown_export_job(shell::App* app, std::string_view markdown,
                                                           std::string_view suggested_name, std::string_view title,
                                                           MarkdownWriter writer) {
    const std::string bytes = TRY(writer(markdown));
    return pick_save_path(app, bytes, suggested_name, title);
}

void register_docs_commands(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("docs");
    r.add<SaveMarkdownArgs>("save_xlsx_as", [](const CommandContext& ctx, const SaveMarkdownArgs& a) {
        return save_markdown_export_as(ctx, a, "Save as Excel spreadsheet", docs::markdown_to_xlsx);
    });
    r.add<SaveMarkdownArgs>("save_pptx_as", [](const CommandContext& ctx, const SaveMarkdownArgs& a) {
        return save_markdown_export_as(ctx, a, "Save as PowerPoint slides", docs::markdown_to_pptx);
    });
    r.add<SaveMarkdownArgs>("save_word_as", [](const CommandContext& ctx, const SaveMarkdownArgs& a) {
        return save_markdown_export_as(ctx, a, "Save as Word document", docs::markdown_to_docx);
    });
    add_attachment_commands(r);
    add_save_as_commands(r);
}

}  // namespace brind::commands
