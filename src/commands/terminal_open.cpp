#include "commands/terminal_open.hpp"

#include <algorithm>
#include <cstdlib>

#include "commands/dispatcher.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"

namespace brind::commands {
namespace {

namespace fs = std::filesystem;

struct TermOpenArgs {
    std::string shell;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> handoff;
    static constexpr auto fields = std::tuple{field("shell", &TermOpenArgs::shell), field("cols", &TermOpenArgs::cols),
                                              field("rows", &TermOpenArgs::rows),
                                              field("handoff", &TermOpenArgs::handoff)};
};

// Writes the note whole or not at all, readable by the user alone, in a folder that git is
// told to leave out, so the chat never lands in a commit or a copy of the project.
Result<std::string> save_handoff_note(const fs::path& working, std::string_view chat, std::uint64_t now_ms) {
    const fs::path folder = working / ".brindlemarsh" / "handoff";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not save the chat for the CLI: " + ec.message());
    const fs::path ignore = folder / ".gitignore";
    if (!fs::exists(ignore, ec))
        if (auto written = files::write_file_atomically(ignore, "*\n"); !written)
            return fail("could not save the chat for the CLI: " + written.error().long_form());
    const std::string name = "chat-" + std::to_string(now_ms) + ".md";
    if (auto written =
            files::write_file_atomically(folder / name, last_bytes_at_boundary(chat, k_handoff_note_bytes), 0600);
        !written)
        return fail("could not save the chat for the CLI: " + written.error().long_form());
    return name;
}

}  // namespace

std::string_view last_bytes_at_boundary(std::string_view text, std::size_t keep) {
    if (text.size() <= keep) return text;
    std::size_t cut = text.size() - keep;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    return text.substr(cut);
}

pty::Size clamp_terminal_size(std::uint16_t cols, std::uint16_t rows) {
    return pty::Size{std::clamp<std::uint16_t>(rows, 2, 300), std::clamp<std::uint16_t>(cols, 10, 500)};
}

Result<std::uint32_t> open_terminal(TerminalHost& host, const TermOpenRequest& request, std::uint64_t now_ms) {
    std::unique_ptr<TerminalPlace> place = TRY(host.reserve());
    std::optional<fs::path> project;
    std::error_code ec;
    if (request.project && fs::is_directory(*request.project, ec)) project = request.project;
    pty::Command command = TRY(host.command_for(request.kind, project));
    std::optional<fs::path> working = project;
    if (!working)
        if (const char* home = std::getenv("HOME")) working = fs::path(home);
    if (request.handoff && !text::trim(*request.handoff).empty()) {
        if (!working) return fail("no folder to hand the chat over in");
        const std::string name = TRY(save_handoff_note(*working, *request.handoff, now_ms));
        command.args.emplace_back(request.kind == "devin" ? "--" : "--prompt");
        command.args.push_back("Continue the task from my BRINDLEMARSH chat. The conversation so far is saved in "
                               ".brindlemarsh/handoff/" +
                               name + " - read it first, then carry on where it left off.");
    }
    if (working) command.cwd = working;
    return host.start(std::move(place), std::move(command), clamp_terminal_size(request.cols, request.rows));
}

void register_terminal_open_handler(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("commands");
    r.add<TermOpenArgs>("term_open", [](const CommandContext& ctx, const TermOpenArgs& a) -> Result<nlohmann::ordered_json> {
        if (!ctx.services().terminals) return fail(not_available_text("term_open"));
        TermOpenRequest request{a.shell, a.cols, a.rows, a.handoff, std::nullopt};
        if (ctx.services().state) request.project = ctx.services().state->project->path();
        return nlohmann::ordered_json(TRY(open_terminal(*ctx.services().terminals, request, runtime::clock().wall_ms())));
    });
}

}  // namespace brind::commands
