#include "settings/window_look_commands.hpp"

#include "commands/dispatcher.hpp"
#include "docs/attachments.hpp"
#include "platform/text.hpp"
#include "shell/file_scope.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>

namespace brind::settings {
namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_module = "settings";
constexpr std::string_view k_looks[] = {"fable", "astra"};

struct PaintTitleBarArgs {
    std::string background;
    std::string text;
    bool dark = false;
    static constexpr auto fields = std::tuple{field("background", &PaintTitleBarArgs::background),
                                              field("text", &PaintTitleBarArgs::text),
                                              field("dark", &PaintTitleBarArgs::dark)};
};
struct SetCuLookArgs {
    std::string look;
    static constexpr auto fields = std::tuple{field("look", &SetCuLookArgs::look)};
};
struct AllowMediaArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &AllowMediaArgs::path)};
};

bool is_media_kind(std::string_view kind) { return kind == "image" || kind == "video" || kind == "audio"; }

}  // namespace

std::string cu_look_named(std::string_view text) {
    std::string_view look = text::trim(text);
    for (std::string_view known : k_looks)
        if (look == known) return std::string(look);
    return {};
}

Result<void> allow_media(shell::FileScope& scope, std::string_view path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The file is judged by what the path resolves to, never by the name of a link to it.
    fs::path real = fs::canonical(fs::path(std::string(text::trim(path))), ec);
    struct stat st{};
    if (ec || stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(k_file_gone_text));
    if (!is_media_kind(docs::attachment_kind_for_extension(real))) return fail(std::string(k_not_media_text));
    TRY(scope.allow_file(real));
    return {};
}

void register_window_look_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    // GTK draws the title bar in the desktop's own theme: the page's colours change nothing.
    r.add<PaintTitleBarArgs>("paint_title_bar",
                             [](const CommandContext&, const PaintTitleBarArgs&) -> Result<Value> { return Value(nullptr); });
    r.add<SetCuLookArgs>("set_cu_look", [](const CommandContext& ctx, const SetCuLookArgs& a) -> Result<Value> {
        ctx.services().cu_look->replace(cu_look_named(a.look));
        return Value(nullptr);
    });
    r.add<AllowMediaArgs>("allow_media", [](const CommandContext& ctx, const AllowMediaArgs& a) -> Result<Value> {
        if (!ctx.services().file_scope) return fail("local files cannot be shown without a window");
        TRY(allow_media(*ctx.services().file_scope, a.path));
        return Value(nullptr);
    });
}

}  // namespace brind::settings
