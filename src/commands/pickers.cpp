#include "commands/pickers.hpp"

#include "commands/deferred.hpp"
#include "commands/commands_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/one_shot.hpp"
#include "docs/attachments.hpp"
#include "platform/files.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state/paths.hpp"
#include "state/project_paths.hpp"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>

namespace brind::commands {
namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* k_not_ready = "the file chooser is not ready yet";
constexpr const char* k_no_answer = "the file chooser closed without an answer";
constexpr const char* k_attach_title = "Attach files";
constexpr const char* k_folder_title = "Choose a folder";

// The answer travels over a one-shot channel, whose sending end is dropped (closing it)
// when the main-thread task is discarded or GTK releases the response handler's data.
using SendEnd = OneShotSender<ChooserAnswer>;

// --- The dialog (main thread) --------------------------------------------------------

struct ResponseData {
    std::unique_ptr<SendEnd> send;
    GtkFileChooserNative* kept = nullptr;  // our reference, taken out when the answer is sent
};

void free_response_data(gpointer data, GClosure*) {
    auto* d = static_cast<ResponseData*>(data);
    if (d->kept) g_object_unref(d->kept);
    delete d;
}

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* d = static_cast<ResponseData*>(data);
    ChooserAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = names; it; it = it->next)
            if (it->data) answer.push_back(static_cast<const char*>(it->data));
        g_slist_free_full(names, g_free);
    }
    if (d->send) d->send->send(std::move(answer));
    // Releasing our reference may finalise the dialog and with it this handler's data, so
    // the data is not touched after the unref.
    GtkFileChooserNative* kept = std::exchange(d->kept, nullptr);
    gtk_native_dialog_destroy(dialog);
    if (kept) g_object_unref(kept);
}

// HOME when it is set and valid UTF-8, else the root folder.
std::string chooser_home_folder() {
    const char* home = std::getenv("HOME");
    if (home && text::is_valid_utf8(home)) return home;
    return "/";
}

void show_native_chooser(shell::App* app, const ChooserMode& mode, const std::string& title,
                         std::unique_ptr<SendEnd> send) {
    GtkWindow* parent = app ? app->gtk_window_of("main") : nullptr;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    switch (mode.kind) {
    case ChooserMode::Kind::folder:
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Choose";
        break;
    case ChooserMode::Kind::save:
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
        break;
    case ChooserMode::Kind::open:
        break;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, accept, "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const std::string home = chooser_home_folder();
    // A folder GTK refuses to open in leaves the dialog in its own default folder.
    switch (mode.kind) {
    case ChooserMode::Kind::open:
        gtk_file_chooser_set_current_folder(chooser, home.c_str());
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
        break;
    case ChooserMode::Kind::save:
        gtk_file_chooser_set_current_folder(chooser, home.c_str());
        gtk_file_chooser_set_current_name(chooser, mode.text.c_str());
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        break;
    case ChooserMode::Kind::folder:
        gtk_file_chooser_set_current_folder(chooser, mode.text.c_str());
        break;
    }
    auto* data = new ResponseData{std::move(send), GTK_FILE_CHOOSER_NATIVE(g_object_ref(dialog))};
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_chooser_response), data, free_response_data,
                          GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);  // the handler's reference keeps it until it is answered
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// --- The commands --------------------------------------------------------------------
// Each one shows its dialog from a blocking job that settles the reply when the user
// answers: a dialog may stay open for hours, and no worker of the command pool waits for it.

Result<ordered_json> pick_file_paths_cmd(const CommandContext& ctx, const NoArgs&) {
    return settle_from_blocking_job(ctx, [app = ctx.services().app]() -> Result<ordered_json> {
        auto answer = TRY(run_attach_files_chooser(app));
        ordered_json out = ordered_json::array();
        for (const auto& path : answer) out.push_back(state::path_display_text(trimmed(path)));
        return out;
    });
}

Result<ordered_json> pick_file_path_cmd(const CommandContext& ctx, const NoArgs&) {
    return settle_from_blocking_job(ctx, [app = ctx.services().app]() -> Result<ordered_json> {
        auto answer = TRY(run_attach_files_chooser(app));
        if (answer.empty()) return ordered_json(nullptr);
        return ordered_json(state::path_display_text(trimmed(answer.front())));
    });
}

Result<ordered_json> pick_files_cmd(const CommandContext& ctx, const NoArgs&) {
    // The folder is worked out before the dialog opens, so a project switched while the
    // dialog is shown does not change where the files go.
    fs::path folder = TRY(state::attachments_dir(*TRY(app_state(ctx)), ctx.services().data_dir));
    return settle_from_blocking_job(ctx, [app = ctx.services().app, folder = std::move(folder)]() -> Result<ordered_json> {
        return attach_chosen_files(folder, TRY(run_attach_files_chooser(app)));
    });
}

struct PickFolderArgs {
    std::optional<std::string> title;
    std::optional<std::string> start;
    static constexpr auto fields = std::tuple{field("title", &PickFolderArgs::title),
                                              field("start", &PickFolderArgs::start)};
};

Result<ordered_json> pick_folder_cmd(const CommandContext& ctx, const PickFolderArgs& args) {
    const std::string title = args.title.value_or(std::string(k_folder_title));
    const std::optional<std::string> start = args.start ? std::optional(trimmed(*args.start)) : std::nullopt;
    return settle_from_blocking_job(ctx, [app = ctx.services().app, title, start]() -> Result<ordered_json> {
        std::string folder = chooser_home_folder();
        std::error_code ec;
        if (start && !start->empty() && fs::is_directory(*start, ec)) folder = *start;
        auto answer = TRY(run_native_chooser(app, ChooserMode::folder(folder), title));
        if (answer.empty()) return ordered_json(nullptr);
        std::string path = trimmed(answer.front());
        while (!path.empty() && path.back() == '/') path.pop_back();
        if (path.empty()) path = "/";
        return ordered_json(state::path_display_text(path));
    });
}

}  // namespace

ordered_json attach_chosen_files(const fs::path& folder, const ChooserAnswer& answer) {
    ordered_json out = ordered_json::array();
    for (const auto& path : answer) {
        auto attachment = docs::import_attachment_file(folder, fs::path(trimmed(path)));
        if (attachment)
            out.push_back(std::move(*attachment));
        else
            std::cerr << "attachment skipped: " << attachment.error().message() << '\n';
    }
    return out;
}

Result<ChooserAnswer> run_native_chooser(shell::App* app, const ChooserMode& mode, std::string_view title) {
    if (!app) return fail(k_not_ready);
    // The answer can only arrive through the main loop, so waiting there would never end.
    if (shell::is_main_thread()) return fail("the file chooser cannot wait on the main thread");
    auto [sender, receiver] = one_shot_channel<ChooserAnswer>();
    auto send = std::make_shared<std::unique_ptr<SendEnd>>(std::make_unique<SendEnd>(std::move(sender)));
    shell::run_on_main([app, mode, title = std::string(title), send]() mutable {
        show_native_chooser(app, mode, title, std::move(*send));
    });
    // The task's copy of `send` is the only one from here on: dropping it unrun closes the channel.
    send.reset();
    auto answer = receiver.receive();
    if (!answer) return fail(k_no_answer);
    return std::move(*answer);
}

Result<ChooserAnswer> run_attach_files_chooser(shell::App* app) {
    return run_native_chooser(app, ChooserMode::open(), k_attach_title);
}

std::string suggested_save_name(std::string_view suggestion) {
    auto name = state::last_plain_name(suggestion);
    return name ? text::lossy_utf8(*name) : "export.txt";
}

Result<std::optional<std::string>> pick_save_path(shell::App* app, std::string_view bytes,
                                                  std::string_view suggested_name, std::string_view title) {
    auto answer = TRY(run_native_chooser(app, ChooserMode::save(suggested_save_name(suggested_name)), title));
    if (answer.empty() || answer.front().empty()) return std::nullopt;
    const std::string path = answer.front();
    TRY(write_saved_file(path, bytes));
    return path;
}

Result<void> write_saved_file(const std::string& path, std::string_view bytes) {
    // Replacing a symbolic link's target, not the link itself, as writing through it would.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) target = resolved;
    }
    TRY_CTX(files::write_file_atomically(target, bytes), "save " + path);
    return {};
}

void register_picker_handlers(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_module);
    r.add<NoArgs>("pick_files", pick_files_cmd);
    r.add<NoArgs>("pick_file_path", pick_file_path_cmd);
    r.add<NoArgs>("pick_file_paths", pick_file_paths_cmd);
    r.add<PickFolderArgs>("pick_folder", pick_folder_cmd);
}

}  // namespace brind::commands
