#include "media/media_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"
#include "media/media_client.hpp"
#include "media/object_selection.hpp"
#include "media/picture_edit.hpp"
#include "media/picture_previews.hpp"
#include "media/studio_catalogue.hpp"
#include "media/transcription.hpp"
#include "platform/files.hpp"
#include "state/project_paths.hpp"

namespace brind::media {

namespace {

using commands::CommandContext;
using commands::field;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_media_module = "media";
constexpr std::string_view k_default_select_tool = "sam2";

struct PicturePathArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &PicturePathArgs::path)};
};
struct EraseArgs {
    std::string path;
    std::string mask;
    static constexpr auto fields = std::tuple{field("path", &EraseArgs::path), field("mask", &EraseArgs::mask)};
};
struct EditArgs {
    std::string path;
    std::string mask;
    std::string prompt;
    static constexpr auto fields =
        std::tuple{field("path", &EditArgs::path), field("mask", &EditArgs::mask), field("prompt", &EditArgs::prompt)};
};
struct SelectArgs {
    std::string path;
    std::vector<SelectPoint> points;
    std::optional<std::string> tool;
    std::optional<std::string> text;
    static constexpr auto fields = std::tuple{field("path", &SelectArgs::path), field("points", &SelectArgs::points),
                                              field("tool", &SelectArgs::tool), field("text", &SelectArgs::text)};
};
struct TranscribeArgs {
    std::string base64;
    std::string mime;
    static constexpr auto fields =
        std::tuple{field("base64", &TranscribeArgs::base64), field("mime", &TranscribeArgs::mime)};
};
struct PickArgs {
    std::optional<std::string> id;
    static constexpr auto fields = std::tuple{field("id", &PickArgs::id)};
};
struct NoArgs {};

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

// Work that reaches the media function, as a blocking job given the process's media service.
template <typename Work>
Result<Value> settle_media_job(const CommandContext& ctx, Work work) {
    auto service = ctx.services().media;
    if (!service) return fail(std::string(commands::k_not_set_up_text));
    return commands::settle_from_blocking_job(ctx, [service, work]() -> Result<Value> { return work(*service); });
}

// A picture the page names, resolved as every picture command resolves it, then `work` on it.
template <typename Work>
Result<Value> settle_media_picture(const CommandContext& ctx, std::string path, Work work) {
    return settle_media_job(ctx, [services = ctx.shared_services, path = std::move(path), work](const MediaService& media) -> Result<Value> {
        const auto resolved = state::resolve_readable_path(*services->state, path);
        if (!resolved) return fail(resolved.error().message());
        return work(media, *resolved);
    });
}

void register_picture_edits(commands::Dispatcher::Registrar& r) {
    r.add<EraseArgs>("image_erase", [](const CommandContext& ctx, const EraseArgs& a) -> Result<Value> {
        return settle_media_picture(ctx, a.path, [mask = a.mask](const MediaService& m, const std::filesystem::path& p) -> Result<Value> {
            return Value(files::path_text(TRY(erase_selected_object(m, p, mask))));
        });
    });
    r.add<EditArgs>("image_edit", [](const CommandContext& ctx, const EditArgs& a) -> Result<Value> {
        return settle_media_picture(ctx, a.path, [mask = a.mask, prompt = a.prompt](const MediaService& m, const std::filesystem::path& p) -> Result<Value> {
            const EditResult edited = TRY(edit_picture(m, p, mask, prompt));
            Value out;
            out["path"] = files::path_text(edited.path);
            out["whole"] = edited.whole;
            return out;
        });
    });
    r.add<SelectArgs>("image_select", [](const CommandContext& ctx, const SelectArgs& a) -> Result<Value> {
        return settle_media_picture(
            ctx, a.path,
            [points = a.points, tool = a.tool.value_or(std::string(k_default_select_tool)),
             text = a.text.value_or("")](const MediaService& m, const std::filesystem::path& p) -> Result<Value> {
                return Value(TRY(run_object_selection(m, p, points, tool, text)));
            });
    });
    r.add<TranscribeArgs>("transcribe_audio", [](const CommandContext& ctx, const TranscribeArgs& a) -> Result<Value> {
        return settle_media_job(ctx, [base64 = a.base64, mime = a.mime](const MediaService& m) -> Result<Value> {
            return Value(TRY(run_transcription(m, base64, mime)));
        });
    });
}

// The page learns that live dictation is not offered here and records on its own.
void register_speech(commands::Dispatcher::Registrar& r) {
    r.add<NoArgs>("speech_start", [](const CommandContext&, const NoArgs&) -> Result<Value> { return fail("unavailable"); });
    r.add<NoArgs>("speech_stop", [](const CommandContext&, const NoArgs&) -> Result<Value> { return Value(nullptr); });
    r.add<NoArgs>("speech_cancel", [](const CommandContext&, const NoArgs&) -> Result<Value> { return Value(nullptr); });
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
    register_picture_edits(r);
    register_speech(r);
    r.add<NoArgs>("studio_models", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        // An empty list without a media service: there is no catalogue to show.
        if (!ctx.services().media) return Value::array();
        return studio_model_rows(*ctx.services().media);
    });
    r.add<PickArgs>("pick_studio_model", [](const CommandContext&, const PickArgs& a) -> Result<Value> {
        pick_studio_model(a.id);
        return Value(nullptr);
    });
}

}  // namespace brind::media
