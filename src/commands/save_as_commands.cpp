#include "commands/save_as_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/pickers.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace brind::commands {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* k_save_image_title = "Save image";
constexpr const char* k_default_image_name = "screenshot.png";

struct SaveTextArgs {
    std::string text;
    std::string suggested_name;
    std::string title;
    static constexpr auto fields = std::tuple{field("text", &SaveTextArgs::text),
                                              field("suggestedName", &SaveTextArgs::suggested_name),
                                              field("title", &SaveTextArgs::title)};
};

struct SaveImageArgs {
    std::string source;
    std::optional<std::string> suggested_name;
    static constexpr auto fields = std::tuple{field("source", &SaveImageArgs::source),
                                              field("suggestedName", &SaveImageArgs::suggested_name)};
};

struct CopyImageArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &CopyImageArgs::path)};
};

// The answer of a save: the path as the page shows it, or null when cancelled.
ordered_json saved_path_value(const std::optional<std::string>& path) {
    return path ? ordered_json(state::path_display_text(*path)) : ordered_json(nullptr);
}

// The page shows the context line alone ("save {path}"), not the system's reason.
Error context_line(const Error& error) { return Error(error.message()); }

Result<fs::path> readable_source(const CommandContext& ctx, std::string_view input) {
    auto state = TRY(app_state(ctx));
    auto resolved = state::resolve_readable_path(*state, input);
    if (!resolved) return fail(context_line(resolved.error()));
    return *resolved;
}

// The proposed name: the trimmed suggestion when it holds anything, else the source's own
// name, else a generic one.
std::string image_save_name(const std::optional<std::string>& suggestion, const fs::path& source) {
    if (suggestion) {
        std::string_view trimmed = text::trim(*suggestion);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (auto name = state::last_plain_name(source.native())) return text::lossy_utf8(*name);
    return k_default_image_name;
}

// Saves a copy of `source` where the user chooses. The source is read whole before the target
// is written, and the target is replaced atomically, so choosing the source itself as target
// keeps its bytes.
Result<std::optional<std::string>> save_image_copy(shell::App* app, const fs::path& source, const std::string& name) {
    auto answer = TRY(run_native_chooser(app, ChooserMode::save(name), k_save_image_title));
    if (answer.empty() || answer.front().empty()) return std::nullopt;
    const std::string& target = answer.front();
    auto bytes = files::read_file(source);
    if (!bytes) return fail("save " + target);
    TRY(write_saved_file(target, *bytes));
    return target;
}

Result<ordered_json> save_text_as_cmd(const CommandContext& ctx, const SaveTextArgs& a) {
    return settle_from_blocking_job(ctx, [app = ctx.services().app, a]() -> Result<ordered_json> {
        auto path = pick_save_path(app, a.text, a.suggested_name, a.title);
        if (!path) return fail(context_line(path.error()));
        return saved_path_value(*path);
    });
}

Result<ordered_json> save_image_as_cmd(const CommandContext& ctx, const SaveImageArgs& a) {
    fs::path source = TRY(readable_source(ctx, a.source));
    std::string name = image_save_name(a.suggested_name, source);
    return settle_from_blocking_job(ctx, [app = ctx.services().app, source = std::move(source),
                                          name = std::move(name)]() -> Result<ordered_json> {
        auto path = save_image_copy(app, source, name);
        if (!path) return fail(context_line(path.error()));
        return saved_path_value(*path);
    });
}

Result<ordered_json> copy_image_to_clipboard_cmd(const CommandContext& ctx, const CopyImageArgs& a) {
    fs::path path = TRY(readable_source(ctx, a.path));
    return settle_from_blocking_job(ctx, [path = std::move(path)]() -> Result<ordered_json> {
        auto copied = copy_image_file(path, {.wayland = wayland_session()});
        if (!copied) return fail(context_line(copied.error()));
        return ordered_json(nullptr);
    });
}

}  // namespace

std::string clipboard_image_type(const fs::path& path) {
    return text::ascii_lower(files::path_text(path)).ends_with(".png") ? "image/png" : "image/jpeg";
}

ImageCopyTool image_copy_tool(const fs::path& path, bool wayland) {
    const std::string type = clipboard_image_type(path);
    if (wayland) return {"wl-copy", "wl-clipboard", {"wl-copy", "--type", type}};
    return {"xclip", "xclip", {"xclip", "-selection", "clipboard", "-t", type, "-i"}};
}

bool wayland_session() { return std::getenv("WAYLAND_DISPLAY") != nullptr; }

Result<void> copy_image_file(const fs::path& path, const ImageCopyOptions& options) {
    const ImageCopyTool tool = image_copy_tool(path, options.wayland);
    auto picture = files::read_file(path);
    if (!picture) return fail("open " + files::path_text(path));

    process::SpawnOptions spawn;
    spawn.argv = tool.argv;
    spawn.env_set = options.env_set;
    spawn.in = process::SpawnOptions::Stdio::pipe;
    // The tool serves the clipboard from a copy of itself that stays behind; it keeps the
    // program's own output streams, as a tool started from a terminal would.
    spawn.out = spawn.err = process::SpawnOptions::Stdio::inherit;
    // At the deadline the tool's whole group is stopped.
    auto ran = process::run(std::move(spawn), options.deadline, nullptr, process::k_default_max_output_bytes, *picture);
    if (!ran) {
        const Error* cause = ran.error().cause();
        if (cause && cause->message() == os_error_text(ENOENT))
            return fail("copying an image needs " + tool.program + " - install it with `sudo apt install " +
                        tool.package + "`");
        return fail(Error("copy image", std::move(ran).error()));
    }
    if (ran->timed_out || !ran->status.success()) return fail(tool.program + " could not copy the image");
    return {};
}

void add_save_as_commands(Dispatcher::Registrar& r) {
    r.add<SaveTextArgs>("save_text_as", save_text_as_cmd);
    r.add<SaveImageArgs>("save_image_as", save_image_as_cmd);
    r.add<CopyImageArgs>("copy_image_to_clipboard", copy_image_to_clipboard_cmd);
}

}  // namespace brind::commands
