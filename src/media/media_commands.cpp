#include "media/media_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "media/picture_previews.hpp"
#include "state/project_paths.hpp"

namespace brind::media {

namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_media_module = "media";

struct PicturePathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &PicturePathArgs::path)};
};

// Reading and decoding may take a while for a large photo: they run on the blocking pool,
// never on a command worker.
template <typename Make>
Result<Value> settle_picture(const CommandContext& ctx, std::string path, Make make) {
    return commands::settle_from_blocking_job(ctx, [services = ctx.shared_services, path = std::move(path), make]() -> Result<Value> {
        const auto resolved = state::resolve_readable_path(*services->state, path);
        if (!resolved) return fail(resolved.error().message());
        return Value(TRY(make(*resolved)));
    });
}

}  // namespace

void register_media_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_media_module);
    r.add<PicturePathArgs>("read_image_preview", [](const CommandContext& ctx, const PicturePathArgs& a) -> Result<Value> {
        return settle_picture(ctx, a.path, image_preview_data_url);
    });
    r.add<PicturePathArgs>("read_image_data_url", [](const CommandContext& ctx, const PicturePathArgs& a) -> Result<Value> {
        return settle_picture(ctx, a.path, image_data_url);
    });
}

}  // namespace brind::media
