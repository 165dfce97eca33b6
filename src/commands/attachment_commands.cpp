#include "commands/attachment_commands.hpp"

#include "commands/deferred.hpp"
#include "commands/one_shot.hpp"
#include "commands/pickers.hpp"
#include "docs/attachments.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "state/project_paths.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace brind::commands {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* k_pasted_image_name = "image.png";

// PNG bytes, or nothing when the clipboard had no picture.
using ClipboardPicture = std::optional<std::string>;
using PictureSender = OneShotSender<ClipboardPicture>;

// Only the context line goes to the page ("copy {source} -> {target}"), not the system's
// reason beneath it.
Result<ordered_json> context_line_only(Result<ordered_json> result) {
    if (!result) return fail(result.error().message());
    return result;
}

// GTK's answer, on the main thread: the picture encoded as PNG with gdk-pixbuf's defaults.
void on_clipboard_image(GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
    std::unique_ptr<PictureSender> send(static_cast<PictureSender*>(data));
    if (!pixbuf) {
        send->send(std::nullopt);
        return;
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_bufferv(pixbuf, &buffer, &size, "png", nullptr, nullptr, &error)) {
        if (error) g_error_free(error);
        send->send(std::nullopt);
        return;
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    send->send(std::move(bytes));
}

struct AttachFilesArgs {
    std::vector<std::string> paths;
    static constexpr auto fields = std::tuple{field("paths", &AttachFilesArgs::paths)};
};

struct SaveAttachmentArgs {
    std::string name;
    std::string data_base64;
    static constexpr auto fields = std::tuple{field("name", &SaveAttachmentArgs::name),
                                              field("dataBase64", &SaveAttachmentArgs::data_base64)};
};

// The attachments folder as the services see it, for a job to store into.
struct StoreTarget {
    std::shared_ptr<state::AppState> state;
    std::optional<fs::path> data_dir;
    Result<fs::path> folder() const { return state::attachments_dir(*state, data_dir); }
};

Result<StoreTarget> store_target(const CommandContext& ctx) {
    return StoreTarget{TRY(app_state(ctx)), ctx.services().data_dir};
}

Result<ordered_json> attach_files_cmd(const CommandContext& ctx, const AttachFilesArgs& args) {
    return settle_from_blocking_job(ctx, [target = TRY(store_target(ctx)), paths = args.paths]() -> Result<ordered_json> {
        const fs::path folder = TRY(target.folder());
        ordered_json attached = attach_chosen_files(folder, paths);
        if (attached.empty()) return fail("none of those files could be attached");
        return attached;
    });
}

Result<ordered_json> save_attachment_cmd(const CommandContext& ctx, const SaveAttachmentArgs& args) {
    return settle_from_blocking_job(ctx, [target = TRY(store_target(ctx)), name = args.name,
                                          data = args.data_base64]() -> Result<ordered_json> {
        const fs::path folder = TRY(target.folder());
        const std::string bytes = docs::decode_base64(without_data_url_head(data));
        if (bytes.empty()) return fail("the pasted data was empty");
        return context_line_only(docs::store_attachment_bytes(folder, name, bytes));
    });
}

Result<ordered_json> paste_clipboard_image_cmd(const CommandContext& ctx, const NoArgs&) {
    return settle_from_blocking_job(ctx, [target = TRY(store_target(ctx))]() -> Result<ordered_json> {
        auto png = TRY(read_clipboard_png());
        if (!png) return ordered_json(nullptr);
        const fs::path folder = TRY(target.folder());
        return context_line_only(docs::store_attachment_bytes(folder, k_pasted_image_name, *png));
    });
}

}  // namespace

std::string_view without_data_url_head(std::string_view text) {
    std::string_view rest = text::trim(text);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return text;
    const std::string head = text::ascii_lower(rest.substr(0, comma));
    if (!head.starts_with("data:") || !head.ends_with(";base64")) return text;
    return rest.substr(comma + 1);
}

Result<std::optional<std::string>> read_clipboard_png(std::chrono::milliseconds deadline) {
    auto [sender, receiver] = one_shot_channel<ClipboardPicture>();
    auto send = std::make_shared<std::unique_ptr<PictureSender>>(std::make_unique<PictureSender>(std::move(sender)));
    const auto give_up_at = std::chrono::steady_clock::now() + deadline;
    shell::run_on_main([send] {
        GtkClipboard* clipboard = gtk_clipboard_get(gdk_atom_intern("CLIPBOARD", FALSE));
        // GTK always calls back, with no picture when there is none; the callback owns the end.
        gtk_clipboard_request_image(clipboard, on_clipboard_image, send->release());
    });
    // The task's copy is the only one from here on: a task dropped unrun closes the channel.
    send.reset();
    auto answer = receiver.receive_until(give_up_at);
    if (!answer) return fail("the clipboard did not answer");
    return std::move(*answer);
}

void add_attachment_commands(Dispatcher::Registrar& r) {
    r.add<AttachFilesArgs>("attach_files", attach_files_cmd);
    r.add<SaveAttachmentArgs>("save_attachment", save_attachment_cmd);
    // The page gets no file paths from the clipboard on this desktop, whatever it holds.
    r.add<NoArgs>("clipboard_paths",
                  [](const CommandContext&, const NoArgs&) -> Result<ordered_json> { return ordered_json::array(); });
    r.add<NoArgs>("paste_clipboard_image", paste_clipboard_image_cmd);
}

}  // namespace brind::commands
