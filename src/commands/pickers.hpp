#pragma once
// The desktop's native file and folder choosers. A chooser is shown on the main thread,
// parented to window "main" when it exists, and answered over a channel to the thread that
// waits for it; that thread is always one of the blocking pool's, never the main thread,
// which has to stay free to deliver the answer.

#include "platform/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::shell {
class App;
}

namespace brind::commands {

class Dispatcher;

// What a chooser is for: it decides the dialog's action, its accept label ("_Choose",
// "_Save", "_Open") and the folder it opens in. No chooser has file filters.
struct ChooserMode {
    enum class Kind { folder, save, open };
    Kind kind = Kind::open;
    // Folder: the folder the dialog opens in. Save: the proposed file name (may be empty).
    // Open: unused (it opens in the home folder and lets several files be selected).
    std::string text;

    static ChooserMode folder(std::string start) { return {Kind::folder, std::move(start)}; }
    static ChooserMode save(std::string suggested_name) { return {Kind::save, std::move(suggested_name)}; }
    static ChooserMode open() { return {Kind::open, {}}; }
};

// The chosen paths in the order GTK reports them, as the file system names them (a name
// need not be valid UTF-8: pass a path through state::path_display_text before it goes to
// the page); empty when the user cancelled or closed the dialog.
using ChooserAnswer = std::vector<std::string>;

// Shows one chooser of `app` (which finds window "main" for it; the commands pass their
// services' application) and blocks until the user answers it. Never call it on the main
// thread (that is refused with an error). Errors: "the file chooser is not ready yet" (no
// application), "the file chooser closed without an answer".
Result<ChooserAnswer> run_native_chooser(shell::App* app, const ChooserMode& mode, std::string_view title);

// The dialog that the attach-files commands share: Open mode titled "Attach files".
Result<ChooserAnswer> run_attach_files_chooser(shell::App* app);

// The file name a save dialog proposes for `suggestion`: its last component when that is
// a plain name (invalid UTF-8 replaced), else "export.txt" (empty, "/", ".", "..").
std::string suggested_save_name(std::string_view suggestion);

// Asks where to save and writes `bytes` there. The path written, nothing when the user
// cancelled (no file is touched), or "save {path}" over the OS error. The write is atomic:
// a file being replaced keeps its old content until the new content is complete, and a
// failed write leaves it as it was. Blocks; call it from a blocking job.
Result<std::optional<std::string>> pick_save_path(shell::App* app, std::string_view bytes,
                                                  std::string_view suggested_name, std::string_view title);

// Writes `bytes` where a save dialog answered `path`, as pick_save_path does: whole and
// atomically, through a symbolic link to the file it names. Error "save {path}" over the OS
// error.
Result<void> write_saved_file(const std::string& path, std::string_view bytes);

// What pick_files does with the chosen files: each one (white space trimmed) is imported
// into `folder` and its Attachment record listed in order; a file that cannot be imported is
// left out with the line "attachment skipped: {e}" on standard error.
nlohmann::ordered_json attach_chosen_files(const std::filesystem::path& folder, const ChooserAnswer& answer);

// Attaches pick_files, pick_file_path, pick_file_paths and pick_folder.
void register_picker_handlers(Dispatcher& dispatcher);

}  // namespace brind::commands
